/*
 * Builds DHT search requests from a keyword or an id and moves them to and from their wire form.
 * The keyword is lower-cased before it is hashed, so spellings that differ only in the case
 * toLower folds give one target. toNetwork, fromNetwork and networkSize share one field layout and
 * must change together.
 */
#include "dht/directory/ServiceSearch.h"

#include <string>

#include "core/hash/MD4.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "share/search/SearchNode.h"

ServiceSearch::ServiceSearch() = default;

ServiceSearch::ServiceSearch(const char* keyword)
{
    i4_str text(keyword ? keyword : "");
    text.toLower();
    setText(text.c_str());
    target = md4HashString(text.c_str());
}

ServiceSearch::ServiceSearch(const Hash128& id) : target(id) {}

ServiceSearch::ServiceSearch(const ServiceSearch& other)
    : Search(other), target(other.target), start(other.start), count(other.count)
{
    setText(other.textView().c_str());
}

ServiceSearch* ServiceSearch::copyOf(const ServiceSearch* other)
{
    if (other == nullptr) throw i4_err("null ss");
    return new ServiceSearch(*other);
}

bool ServiceSearch::toNetwork(i4_file* file)
{
    if (file == nullptr) return false;
    if (target.write(file) != int64_t(Hash128::kSize)) return false;
    if (root() != nullptr) {
        // A failed write returns false but leaves the bytes already written in the file.
        if (file->write_8(1) != 1 || !root()->toNetwork(file)) return false;
    } else if (file->write_8(0) != 1) {
        return false;
    }
    return file->write_16(start) == 2 && file->write_16(count) == 2;
}

bool ServiceSearch::fromNetwork(i4_file* file)
{
    if (file == nullptr) return false;
    try {
        Hash128 id;
        if (id.read(file) != int64_t(Hash128::kSize)) return false;
        const uint8_t present = file->read_8();
        if (present > 1) return false;
        SearchNode* tree = nullptr;
        if (present == 1) {
            tree = SearchNode::fromNetwork(file);
            if (tree == nullptr) return false;
        }
        uint16_t first = 0;
        uint16_t wanted = 0;
        // Nothing else holds the tree yet, so a read that raises here must free it before the
        // outer handler turns the error into false.
        try {
            first = file->read_16();
            wanted = file->read_16();
        } catch (const i4_err&) {
            delete tree;
            throw;
        }
        setText("");
        setRoot(tree);
        target = id;
        start = first;
        count = wanted;
        return true;
    } catch (const i4_err&) {
        return false;
    }
}

uint64_t ServiceSearch::networkSize()
{
    // The 21 fixed bytes are 16 + 1 + 2 + 2 and include the presence byte, so an expression adds
    // just its own size.
    return kFixedSize + (root() ? root()->netSize() : 0);
}
