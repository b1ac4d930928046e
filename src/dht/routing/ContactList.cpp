/*
 * Wraps the bucket tree for the rest of the node: it filters what may enter, charges failures to
 * stored contacts and estimates the network's size from the own leaf. Each add and each successful
 * removal recounts the tree into count_, because splits and merges can lose contacts along the
 * way. Failures are counted on the table's own copy of a contact, found by ID.
 */
#include "dht/routing/ContactList.h"

#include <cstdlib>
#include <string>

#include "dht/routing/Bucket.h"
#include "dht/node/FlockContext.h"
#include "dht/routing/Node.h"
#include "net/IPv4.h"

ContactList::ContactList(FlockContext& context, int32_t capacity)
    : context_(context), root_(std::make_unique<Bucket>(capacity, 0, nullptr))
{
    // The tree keeps its own copy of the ID while ownLeaf reads the context's, so context.ownId
    // must be set before this and stay unchanged.
    root_->setOwn(context.ownId);
}

ContactList::~ContactList() = default;

bool ContactList::add(const Node& node)
{
    if (!isRoutableIp(node.ip) || node.id.isNull()) return false;
    // A split re-adds the contacts of the own leaf and may drop one where
    // they crowd a foreign leaf: the count is what the tree holds.
    root_->add(node);
    // If 21 contacts of a splitting leaf all fall on the foreign side, that leaf keeps 20: the
    // total does not grow and the answer is false.
    const uint32_t before = count_;
    count_ = static_cast<uint32_t>(root_->total());
    return count_ > before;
}

bool ContactList::remove(const Hash128& id)
{
    if (!root_->remove(id)) return false;
    count_ = static_cast<uint32_t>(root_->total());
    return true;
}

bool ContactList::noteFailure(const Node& node)
{
    Bucket* leaf = root_->leafFor(node.id);
    Node* contact = leaf->nodes().findById(node.id);
    if (!contact) return false;
    if (++contact->failures < kMaxFailures) return false;
    return remove(node.id);
}

int32_t ContactList::findClosest(const Hash128& target, int32_t n, std::vector<Node*>& out)
{
    return root_->findClosest(target, n, out);
}

void ContactList::collectAll(std::vector<Node*>& out) const
{
    root_->collectAll(out);
}

Node* ContactList::randomContact() const
{
    std::vector<Node*> all;
    collectAll(all);
    // Also keeps the modulo below from dividing by zero.
    if (all.empty()) return nullptr;
    return all[static_cast<size_t>(std::rand()) % all.size()];
}

const Bucket* ContactList::ownLeaf() const
{
    return root_->leafFor(context_.ownId);
}

uint32_t ContactList::estimateUsers() const
{
    const Bucket* leaf = ownLeaf();
    if (!leaf) {
        flockPrintError(context_, "NULL bucket?\n");
        return 0;
    }
    const int32_t depth = leaf->depth();
    const uint64_t count = static_cast<uint64_t>(leaf->count());
    // Tested before the depth, so an empty own leaf gives 0 however deep it is.
    if (count == 0) return 0;
    // A deep own leaf (nodes crowding the own ID) must not overflow.
    if (depth >= 32) return UINT32_MAX;
    // Depth 3 with 12 contacts gives 12 × 8 = 96. The 64-bit shift leaves room to notice a result
    // past 32 bits.
    const uint64_t users = count << depth;
    return users > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(users);
}

uint32_t ContactList::estimateNetworkUsers() const
{
    // Past 2^32 / 4.375 the product would not fit the result.
    const double users = estimateUsers() * kUserFactor;
    // An estimate of 96 becomes 96 × 4.375 = 420.
    return users >= double(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(users);
}

void ContactList::dumpBuckets(bool masterMode, uint32_t refresherNodes) const
{
    std::vector<Node*> listed;
    if (masterMode)
        collectAll(listed);
    else
        for (Node* node : ownLeaf()->nodes()) listed.push_back(node);
    flockPrintLine(context_, "%d (%d) contacts", static_cast<int>(listed.size()), static_cast<int>(refresherNodes));
    for (const Node* node : listed) flockPrintLine(context_, "%s", node->print().c_str());
}

void ContactList::dump() const
{
    std::vector<std::string> lines;
    root_->dumpTree(lines);
    flockPrintLine(context_, "%s", "*******************");
    for (const std::string& line : lines) flockPrintLine(context_, "%s", line.c_str());
    flockPrintLine(context_, "%s", "*******************");
}
