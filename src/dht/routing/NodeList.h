#pragma once
// A list of DHT nodes that owns them (its destructor and clear() delete every
// node), and the contact file "contact.dat": u32 count n, then n node records
// back to back, nothing else.
//
// Lists that only borrow nodes (results of routing-table queries) are plain
// std::vector<Node*>.
#include <cstdint>
#include <vector>

class Hash128;
class Node;
class i4_file;
struct FlockContext;

class NodeList {
public:
    NodeList() = default;
    NodeList(const NodeList&) = delete;
    NodeList& operator=(const NodeList&) = delete;
    ~NodeList();

    uint32_t count() const { return static_cast<uint32_t>(nodes_.size()); }
    bool empty() const { return nodes_.empty(); }
    Node* at(uint32_t i) const { return i < nodes_.size() ? nodes_[i] : nullptr; }
    std::vector<Node*>::const_iterator begin() const { return nodes_.begin(); }
    std::vector<Node*>::const_iterator end() const { return nodes_.end(); }

    // Take ownership of node (null is ignored).
    void append(Node* node);
    void prepend(Node* node);
    // A new Node copying ID, IP, port and failures, prepended when front is
    // set, else appended; returns the copy (null for a null node).
    Node* addCopy(const Node* node, bool front);
    // The first node with the same ID takes node's ID, IP, port and failures;
    // with none, a copy is appended (addOrUpdate) or prepended
    // (addOrUpdateFront). Returns the node in the list.
    Node* addOrUpdate(const Node& node);
    Node* addOrUpdateFront(const Node& node);

    Node* findById(const Hash128& id) const;
    Node* findByAddress(uint32_t ip, uint32_t port) const;
    // Unlinks node without deleting it; false when it is not in the list.
    bool release(Node* node);
    // Deletes and removes the first node with that ID; false when none.
    bool removeById(const Hash128& id);
    // Deletes and removes every node after the first n.
    void truncate(uint32_t n);
    void clear();

    // Nearest to target first (XOR distance, from the most significant bit
    // of byte 0); equal IDs keep their order.
    void sortByDistance(const Hash128& target);
    // Ascending failure count; equal counts keep their order.
    void sortByFailures();

    // Writes min(count, max) records in list order through a temporary file
    // renamed over path, so the previous file stays whole until the new one
    // is complete. False when the file cannot be written ("error saving
    // NodeList" shows on a write error).
    bool save(const char* path, uint32_t max, const FlockContext& context) const;
    // Appends the records of the contact file at path, leaving out nodes with
    // UDP port 4672 and nodes whose IP the IP blacklist refuses. True when the
    // list then holds at least one node. A missing file gives false without a
    // message; a short or damaged one shows "error loading NodeList" and
    // gives false, keeping the nodes read before the damage.
    bool load(const char* path, const FlockContext& context);
    // The same over a stream holding the file's bytes.
    bool loadFrom(i4_file& stream, const FlockContext& context);

private:
    std::vector<Node*> nodes_;
};

// Reads one node record from stream (throws i4_err when it is cut short);
// null for a node with UDP port 4672 or an IP the IP blacklist refuses.
Node* readAllowedNode(i4_file& stream);

// Sorts borrowed nodes nearest to target first (stable).
void sortByDistance(std::vector<Node*>& nodes, const Hash128& target);
