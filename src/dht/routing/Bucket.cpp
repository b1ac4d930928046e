/*
 * Files contacts by ID prefix: a bucket at depth d sends an ID to the child picked by bit d, so
 * adding and removing first walk down to one leaf. Splitting and merging put the moved contacts
 * through the adding rule again, which drops some where a leaf is full. The true number of
 * contacts is therefore what total() counts. Queries hand out pointers into the leaves, not
 * copies.
 */
#include "dht/routing/Bucket.h"

#include <string>

#include "dht/routing/Node.h"

Bucket::Bucket(int32_t capacity, int32_t depth, Bucket* parent)
    : capacity_(capacity), depth_(depth), parent_(parent)
{
}

Bucket::~Bucket() = default;

void Bucket::setOwn(const Hash128& ownId)
{
    own_ = true;
    ownId_ = ownId;
}

Bucket* Bucket::leafFor(const Hash128& id)
{
    Bucket* bucket = this;
    while (!bucket->isLeaf()) bucket = bucket->child_[id.getBit(static_cast<uint32_t>(bucket->depth_))].get();
    return bucket;
}

bool Bucket::add(const Node& node)
{
    Bucket* leaf = leafFor(node.id);
    // Only the address is refreshed; the failures already counted against the contact stay.
    if (Node* known = leaf->nodes_.findById(node.id)) {
        known->ip = node.ip;
        known->port = node.port;
        return false;
    }
    // Other full leaves fall through to addHere. At kMaxDepth no ID bit is left to tell contacts
    // apart, so the own leaf stops splitting too.
    if (leaf->count() >= leaf->capacity_ && leaf->own_ && leaf->depth_ < kMaxDepth) {
        leaf->nodes_.addCopy(&node, false);
        leaf->split();
        return true;
    }
    return leaf->addHere(node);
}

bool Bucket::addHere(const Node& node)
{
    if (Node* known = nodes_.findById(node.id)) {
        known->ip = node.ip;
        known->port = node.port;
        return false;
    }
    if (count() < capacity_) {
        nodes_.addCopy(&node, false);
        return true;
    }
    // Full: the contact with the most failures (the last of equals) makes
    // room for a newcomer with fewer.
    Node* worst = nullptr;
    for (Node* candidate : nodes_)
        if (!worst || candidate->failures >= worst->failures) worst = candidate;
    // With failures 1, 3, 3 a newcomer with 2 replaces the last 3, and a newcomer with 3 is
    // dropped. The count stays the same either way, hence false.
    if (worst && worst->failures > node.failures) {
        nodes_.release(worst);
        delete worst;
        nodes_.addCopy(&node, false);
    }
    return false;
}

void Bucket::split()
{
    for (int bit = 0; bit < 2; ++bit) child_[bit] = std::make_unique<Bucket>(capacity_, depth_ + 1, this);
    own_ = false;
    child_[ownId_.getBit(static_cast<uint32_t>(depth_))]->setOwn(ownId_);
    // Every contact descends again, following the whole adding rule below.
    NodeList moving;
    while (!nodes_.empty()) {
        Node* node = nodes_.at(0);
        nodes_.release(node);
        moving.append(node);
    }
    // If they all fall on the own side, that child fills up and splits in turn.
    for (Node* node : moving) add(*node);
}

bool Bucket::remove(const Hash128& id)
{
    Bucket* leaf = leafFor(id);
    if (!leaf->nodes_.removeById(id)) return false;
    // The merge destroys leaf, so nothing may touch it afterwards.
    if (leaf->own_ && leaf->count() <= 3 && leaf->parent_) leaf->parent_->merge();
    return true;
}

void Bucket::merge()
{
    for (int bit = 0; bit < 2; ++bit) {
        Bucket* child = child_[bit].get();
        if (!child) continue;
        if (!child->isLeaf()) child->merge();
        // Not add: while child 0 is being emptied this bucket is not yet a leaf, and add would
        // send the contacts back down.
        for (Node* node : child->nodes_) addHere(*node);
        if (child->own_) ownId_ = child->ownId_;
        child_[bit].reset();
    }
    own_ = true;
    // Must come last, because the parent's merge deletes this bucket.
    if (count() < 4 && parent_) parent_->merge();
}

int32_t Bucket::findClosest(const Hash128& target, int32_t n, std::vector<Node*>& out)
{
    if (n <= 0) return 0;
    if (!isLeaf()) {
        const int near = target.getBit(static_cast<uint32_t>(depth_));
        int32_t found = child_[near]->findClosest(target, n, out);
        // With n = 5 and 3 contacts on the near side, the far side is asked for 2.
        if (found < n) found += child_[near ^ 1]->findClosest(target, n - found, out);
        return found;
    }
    if (count() > n) {
        nodes_.sortByDistance(target);
        for (int32_t i = 0; i < n; ++i) out.push_back(nodes_.at(static_cast<uint32_t>(i)));
        return n;
    }
    for (Node* node : nodes_) out.push_back(node);
    return count();
}

void Bucket::collectAll(std::vector<Node*>& out) const
{
    if (child_[1]) child_[1]->collectAll(out);
    if (child_[0]) child_[0]->collectAll(out);
    for (Node* node : nodes_) out.push_back(node);
}

int32_t Bucket::total() const
{
    int32_t sum = count();
    if (child_[0]) sum += child_[0]->total();
    if (child_[1]) sum += child_[1]->total();
    return sum;
}

void Bucket::dumpTree(std::vector<std::string>& lines) const
{
    std::string indent;
    for (int32_t i = 0; i < depth_; ++i) indent += "==";
    // Inner buckets hold no contacts, so they print like an empty leaf. An own leaf at depth 2
    // with 7 contacts prints "====7*".
    if (nodes_.empty())
        lines.push_back(indent + "/\\");
    else if (own_)
        lines.push_back(indent + std::to_string(count()) + "*");
    else
        lines.push_back(indent + std::to_string(count()));
    if (!isLeaf()) {
        lines.push_back(indent + "(0)");
        child_[0]->dumpTree(lines);
        lines.push_back(indent + "(1)");
        child_[1]->dumpTree(lines);
    }
}
