// Reads a search tree (SearchNode::fromNetwork), as a DHT search request
// carries it. The bytes after the tree, when there are any, are read as the
// record the tree is matched against (Meta::fromNetwork, as a peer sends
// one); otherwise, or when they do not read, a fixed record stands in. A
// tree that reads is matched, written back (netSize must give the bytes
// written, and the bytes must read again to the same text form and the same
// verdict on the record) and split for its keyword.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/records/Meta.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "i4min/file/i4_ram_file.h"
#include "share/search/Search.h"
#include "share/search/SearchNode.h"

namespace {

const Meta& sample() {
    static Meta* meta = [] {
        auto* m = new Meta();
        m->addTag(MetaTag::makeTag(TAG_STRING, "\x01", "The Beatles - Yesterday.mp3"));
        const int32_t size = 3'000'000;
        m->addTag(MetaTag::makeTag(TAG_INT, "\x02", &size));
        m->addTag(MetaTag::makeTag(TAG_STRING, "Artist", "The Beatles"));
        return m;
    }();
    return *meta;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    i4_ram_file_class in(bytes.data(), static_cast<int64_t>(size), 0);
    std::unique_ptr<SearchNode> tree(SearchNode::fromNetwork(&in));
    if (!tree) return 0;
    Meta sent;
    const bool hasRecord = in.tell() < in.size() && sent.fromNetwork(&in);
    const Meta& record = hasRecord ? sent : sample();
    const bool verdict = tree->match(&record);
    (void)tree->cost();
    std::string text;
    tree->print(text);

    i4SelfCleaningRamFile out(0, 256);
    if (!tree->toNetwork(&out)) std::abort();
    if (static_cast<uint64_t>(out.size()) != tree->netSize()) std::abort();
    out.seek(0);
    std::unique_ptr<SearchNode> back(SearchNode::fromNetwork(&out));
    if (!back) std::abort();
    std::string again;
    back->print(again);
    if (again != text) std::abort();
    if (back->match(&record) != verdict) std::abort();

    Search search;
    search.setRoot(tree.release());
    (void)search.getText();
    if (search.root() == nullptr) std::abort();
    (void)search.match(&record);
    return 0;
}
