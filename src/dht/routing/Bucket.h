#pragma once
// One node of the routing table's binary tree over the 128-bit ID space: a
// leaf holds up to `capacity` contacts; an inner bucket has two children and
// no contacts. Only the leaf whose range holds the own ID (the own leaf)
// splits, so the tree is a spine along the own ID with one sibling leaf per
// level.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ids/Hash128.h"
#include "dht/routing/NodeList.h"

class Node;

class Bucket {
public:
    // The deepest a bucket can be: one level per ID bit.
    static constexpr int32_t kMaxDepth = 128;

    Bucket(int32_t capacity, int32_t depth, Bucket* parent);
    Bucket(const Bucket&) = delete;
    Bucket& operator=(const Bucket&) = delete;
    ~Bucket();

    bool isLeaf() const { return !child_[0]; }
    bool isOwn() const { return own_; }
    int32_t depth() const { return depth_; }
    int32_t capacity() const { return capacity_; }
    // Contacts held by this bucket itself (0 for an inner bucket).
    int32_t count() const { return static_cast<int32_t>(nodes_.count()); }
    Bucket* parent() const { return parent_; }
    Bucket* child(int bit) const { return child_[bit & 1].get(); }
    const NodeList& nodes() const { return nodes_; }

    // Marks this bucket as the own leaf for ownId.
    void setOwn(const Hash128& ownId);

    // The leaf whose range holds id, from this bucket down.
    Bucket* leafFor(const Hash128& id);

    // Adds a copy of node at its leaf below this bucket (the adding rule,
    // splitting the own leaf when it overflows). Answers whether the set of
    // contacts grew (false for a known ID, a dropped or replacing newcomer).
    bool add(const Node& node);
    // Removes and deletes the contact with that ID at its leaf, merging
    // toward the root while the own leaf holds 3 or fewer contacts. False
    // (and no change) when there is no such contact.
    bool remove(const Hash128& id);

    // Appends up to n contacts close to target; returns how many.
    int32_t findClosest(const Hash128& target, int32_t n, std::vector<Node*>& out);
    // Every contact: child 1's subtree, child 0's subtree, own contacts.
    void collectAll(std::vector<Node*>& out) const;
    int32_t total() const;

    // The tree listing of dump: one line per bucket.
    void dumpTree(std::vector<std::string>& lines) const;

private:
    // Steps 1 to 3 of the adding rule on this bucket's own list.
    bool addHere(const Node& node);
    void split();
    void merge();

    int32_t capacity_;
    int32_t depth_;
    Bucket* parent_;
    std::unique_ptr<Bucket> child_[2];
    bool own_ = false;
    Hash128 ownId_;
    NodeList nodes_;
};
