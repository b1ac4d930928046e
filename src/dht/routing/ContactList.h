#pragma once
// The routing table of a DHT node: the bucket tree (capacity per leaf 20 in
// the client) rooted at a bucket marked as the own leaf. It keeps copies of
// the contacts it is given; results of its queries are borrowed pointers,
// valid until the table next changes.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ids/Hash128.h"

class Bucket;
class Node;
struct FlockContext;

class ContactList {
public:
    static constexpr int32_t kBucketSize = 20;
    // Failures at which a contact is dropped.
    static constexpr uint32_t kMaxFailures = 5;
    // Users of the network for each one the own leaf makes out.
    static constexpr double kUserFactor = 4.375;

    ContactList(FlockContext& context, int32_t capacity = kBucketSize);
    ContactList(const ContactList&) = delete;
    ContactList& operator=(const ContactList&) = delete;
    virtual ~ContactList();

    // Refuses unroutable addresses and the all-zero ID; otherwise adds (or
    // updates the address of) the contact. True when a contact was added.
    bool add(const Node& node);
    // Removes the contact with that ID; false when there is none.
    bool remove(const Hash128& id);
    // One more failure for the contact with node's ID; at the fifth the
    // contact is removed and the answer is true.
    bool noteFailure(const Node& node);

    // Appends up to n contacts close to target (grouped by bucket, not
    // sorted across buckets); returns how many.
    int32_t findClosest(const Hash128& target, int32_t n, std::vector<Node*>& out);
    void collectAll(std::vector<Node*>& out) const;
    uint32_t count() const { return count_; }
    // A contact drawn at random (rand()), or null when the table is empty.
    Node* randomContact() const;
    // 2^(own leaf's depth) × the own leaf's count, held to 32 bits.
    uint32_t estimateUsers() const;
    // The users of the whole network: estimateUsers() × kUserFactor,
    // truncated and held to 32 bits.
    uint32_t estimateNetworkUsers() const;

    // Console listing of the contacts (all in master mode, else the own
    // leaf's) with a header counting them and the refresher's nodes.
    void dumpBuckets(bool masterMode, uint32_t refresherNodes) const;
    // Console listing of the tree.
    void dump() const;

    // The own leaf (for tests and the estimate).
    const Bucket* ownLeaf() const;
    const Bucket& root() const { return *root_; }

private:
    FlockContext& context_;
    std::unique_ptr<Bucket> root_;
    uint32_t count_ = 0;
};
