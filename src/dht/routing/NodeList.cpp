/*
 * Keeps DHT contacts as raw pointers that the list deletes itself, and moves them to and from a
 * contact file. Through addOrUpdate() a new contact enters as a fresh copy, while one whose ID is
 * already present is overwritten in place, so pointers handed out earlier stay valid until that
 * node is removed, truncated or cleared. Loading reads the file into memory and passes it to the
 * stream parser, which filters each record before appending it.
 */
#include "dht/routing/NodeList.h"

#include <algorithm>
#include <memory>

#include "core/strings/XMLStringTable.h"
#include "dht/node/FlockContext.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/routing/Node.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/file/i4_safe_file.h"
#include "i4min/memory/i4_byte_order.h"
#include "net/PersistedBlacklist.h"

namespace {

// The largest contact file read: far more contacts than any list keeps.
constexpr int64_t kMaxContactFile = 16 * 1024 * 1024;

const char* stringOf(const char* key, const char* defaultText)
{
    return stringTable().lookupCStr(key, defaultText);
}

}  // namespace

NodeList::~NodeList()
{
    clear();
}

// Duplicates are not looked for, and a pointer added twice would be deleted twice, so the caller
// must pass a node that no list owns yet.
void NodeList::append(Node* node)
{
    if (node) nodes_.push_back(node);
}

void NodeList::prepend(Node* node)
{
    if (node) nodes_.insert(nodes_.begin(), node);
}

// Just the four record fields are copied, so a NodeWithParents comes in as a plain Node and the
// caller keeps its own object.
Node* NodeList::addCopy(const Node* node, bool front)
{
    if (!node) return nullptr;
    Node* copy = new Node(node->id, node->ip, node->port, node->failures);
    if (front)
        prepend(copy);
    else
        append(copy);
    return copy;
}

Node* NodeList::addOrUpdate(const Node& node)
{
    if (Node* known = findById(node.id)) {
        known->assign(node);
        return known;
    }
    return addCopy(&node, false);
}

// A known node is updated where it stands and does not move to the front.
Node* NodeList::addOrUpdateFront(const Node& node)
{
    if (Node* known = findById(node.id)) {
        known->assign(node);
        return known;
    }
    return addCopy(&node, true);
}

Node* NodeList::findById(const Hash128& id) const
{
    for (Node* node : nodes_)
        if (node->id == id) return node;
    return nullptr;
}

Node* NodeList::findByAddress(uint32_t ip, uint32_t port) const
{
    for (Node* node : nodes_)
        if (node->hasAddress(ip, port)) return node;
    return nullptr;
}

bool NodeList::release(Node* node)
{
    // Compares pointers, not IDs; after success the caller has to delete the node.
    auto it = std::find(nodes_.begin(), nodes_.end(), node);
    if (it == nodes_.end()) return false;
    nodes_.erase(it);
    return true;
}

bool NodeList::removeById(const Hash128& id)
{
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        if ((*it)->id == id) {
            // The id argument may belong to this very node, so nothing reads it after the delete.
            delete *it;
            nodes_.erase(it);
            return true;
        }
    }
    return false;
}

void NodeList::truncate(uint32_t n)
{
    while (nodes_.size() > n) {
        delete nodes_.back();
        nodes_.pop_back();
    }
}

void NodeList::clear()
{
    for (Node* node : nodes_) delete node;
    nodes_.clear();
}

// The leading :: picks the free function below; the bare name would find this member instead.
void NodeList::sortByDistance(const Hash128& target)
{
    ::sortByDistance(nodes_, target);
}

void NodeList::sortByFailures()
{
    std::stable_sort(nodes_.begin(), nodes_.end(),
                     [](const Node* a, const Node* b) { return a->failures < b->failures; });
}

// With a target byte of 0x10, first bytes 0x11 and 0x30 lie at distances 0x01 and 0x20, so 0x11
// comes first.
void sortByDistance(std::vector<Node*>& nodes, const Hash128& target)
{
    std::stable_sort(nodes.begin(), nodes.end(),
                     [&target](const Node* a, const Node* b) { return isNearer(target, a->id, b->id); });
}

bool NodeList::save(const char* path, uint32_t max, const FlockContext& context) const
{
    // Three nodes with a max of 200 give n = 3 and a file of 4 + 3 * 23 = 73 bytes.
    const uint32_t n = std::min<uint32_t>(count(), max);
    // The whole file in memory first, then one write through the safe file.
    std::vector<uint8_t> bytes(4 + static_cast<size_t>(n) * Node::kRecordSize);
    i4_store_le32(bytes.data(), n);
    for (uint32_t i = 0; i < n; ++i) nodes_[i]->toBytes(&bytes[4 + static_cast<size_t>(i) * Node::kRecordSize]);

    i4_safe_file file(path, I4_WRITE | I4_TRUNCATE);
    if (!file.isOpen()) return false;
    if (file.write(bytes.data(), static_cast<int64_t>(bytes.size())) != static_cast<int64_t>(bytes.size()))
        file.discard();
    if (!file.close()) {
        flockPrintLine(context, "%s", stringOf("errorSavingNodeList", "error saving NodeList"));
        return false;
    }
    return true;
}

bool NodeList::load(const char* path, const FlockContext& context)
{
    i4_file* file = path ? i4_open(path, I4_READ) : nullptr;
    if (!file) return !empty();
    // Read the whole file (bounded) and parse it from memory.
    std::vector<uint8_t> bytes;
    bool readError = false;
    try {
        int64_t size = file->size();
        if (size > kMaxContactFile) size = kMaxContactFile;
        if (size < 0) size = 0;
        bytes.resize(static_cast<size_t>(size));
        if (size > 0) file->readAll(bytes.data(), size);
    } catch (const i4_err&) {
        readError = true;
    }
    delete file;
    if (readError) {
        flockPrintLine(context, "%s", stringOf("errorLoadingNodeList", "error loading NodeList"));
        return false;
    }
    i4_ram_file_class stream(bytes.data(), static_cast<int64_t>(bytes.size()), 0);
    return loadFrom(stream, context);
}

Node* readAllowedNode(i4_file& stream)
{
    auto node = std::make_unique<Node>();
    // A short record throws here and the unique_ptr frees the new node; a refused record has been
    // read in full, so the stream stands at the next one.
    node->fromNetwork(stream);
    if (node->port == flock_op::kRefusedPort || !theBlacklist.isAllowed(node->ip)) return nullptr;
    return node.release();
}

bool NodeList::loadFrom(i4_file& stream, const FlockContext& context)
{
    try {
        uint32_t n = stream.read_32();
        // The count just bounds the loop: with n = 5 and 50 bytes left, two records (46 bytes) are
        // read, the third throws, and the nodes appended so far stay.
        for (uint32_t i = 0; i < n; ++i)
            if (Node* node = readAllowedNode(stream)) append(node);
    } catch (const i4_err&) {
        flockPrintLine(context, "%s", stringOf("errorLoadingNodeList", "error loading NodeList"));
        return false;
    }
    return !empty();
}
