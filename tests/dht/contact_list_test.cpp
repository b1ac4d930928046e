// The bucket tree and the contact list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "RoutingTestKit.h"
#include "dht/routing/Bucket.h"
#include "dht/routing/ContactList.h"
#include "net/IPv4.h"

using namespace dhttest;

namespace {

// An ID whose first byte is `first` and whose last two bytes number it.
Hash128 numbered(uint8_t first, uint32_t n)
{
    Hash128 id;
    id[0] = first;
    id[14] = uint8_t(n >> 8);
    id[15] = uint8_t(n);
    id[7] = 0x5A;  // never all zero
    return id;
}

Node contact(const Hash128& id, uint32_t i, uint32_t failures = 0)
{
    return Node(id, hostIp(i), 4000 + i, failures);
}

struct Table {
    explicit Table(const Hash128& own)
    {
        context.ownId = own;
        context.report = &report;
        list = std::make_unique<ContactList>(context);
    }
    FlockContext context;
    CaptureReport report;
    std::unique_ptr<ContactList> list;

    int depthOfOwnLeaf() const { return list->ownLeaf()->depth(); }
    uint32_t collected() const
    {
        std::vector<Node*> all;
        list->collectAll(all);
        return uint32_t(all.size());
    }
};

}  // namespace

TEST(ContactList, RefusesUnroutableAddressesAndTheZeroId)
{
    Table t(idOf(0x00));
    const struct {
        uint32_t ip;
        bool added;
    } cases[] = {
        {ipOf(10, 1, 2, 3), false},   {ipOf(192, 168, 0, 1), false}, {ipOf(172, 16, 5, 5), false},
        {ipOf(172, 31, 5, 5), false}, {ipOf(169, 254, 1, 1), false}, {0x00FFFFFF, false},
        {ipOf(172, 32, 0, 1), true},  {ipOf(8, 8, 8, 8), true},
    };
    uint32_t n = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(t.list->add(Node(numbered(0x40, n++), c.ip, 4000, 0)), c.added) << ipToString(c.ip);
    }
    EXPECT_FALSE(t.list->add(Node(Hash128(), ipOf(8, 8, 8, 9), 4000, 0)));
    EXPECT_EQ(t.list->count(), 2u);
}

TEST(ContactList, OnlyTheOwnLeafSplits)
{
    // Own ID 0x00..; 21 contacts that share its first bit: twenty fill the
    // root, the 21st splits it, all land in the own child, which holds more
    // than 20 and splits again (0x40..0x50 leave for its foreign sibling).
    Table t(idOf(0x00));
    for (uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(t.list->add(contact(numbered(uint8_t(i * 4), i), i)));
    EXPECT_EQ(t.depthOfOwnLeaf(), 0);
    ASSERT_TRUE(t.list->add(contact(numbered(80, 20), 20)));
    EXPECT_EQ(t.depthOfOwnLeaf(), 2);
    EXPECT_EQ(t.list->ownLeaf()->count(), 16);
    EXPECT_EQ(t.list->count(), 21u);
    EXPECT_EQ(t.collected(), 21u);

    // The far half (bit 0 set) is a leaf that never splits: 20 fit, more are
    // dropped while nobody has more failures than the newcomer.
    for (uint32_t i = 0; i < 30; ++i) t.list->add(contact(numbered(0x90, i), 100 + i, 1));
    std::vector<Node*> all;
    t.list->collectAll(all);
    const auto inFarHalf = std::count_if(all.begin(), all.end(), [](Node* n) { return n->id[0] & 0x80; });
    EXPECT_EQ(inFarHalf, 20);
    EXPECT_EQ(t.list->count(), 41u);
}

TEST(ContactList, ASplitThatCrowdsAForeignLeafCountsOnlyWhatItKeeps)
{
    // All 21 differ from the own ID first at bit 3: the splits push them
    // together into one foreign leaf, which keeps 20.
    Table t(idOf(0x00));
    for (uint32_t i = 0; i < 21; ++i) t.list->add(contact(numbered(0x10, i), i));
    EXPECT_EQ(t.list->count(), 20u);
    EXPECT_EQ(t.collected(), 20u);
}

TEST(ContactList, AFullForeignLeafReplacesOnlyAContactWithMoreFailures)
{
    struct Case {
        uint32_t worst;        // failures of the worst contact
        uint32_t newcomer;     // failures of the newcomer
        bool replaced;
    } cases[] = {{2, 1, true}, {1, 1, false}, {5, 0, true}, {0, 0, false}};
    for (const Case& c : cases) {
        Table t(idOf(0x00));
        // Split the root first so the 0x80 half is a foreign leaf.
        for (uint32_t i = 0; i < 21; ++i) t.list->add(contact(numbered(uint8_t(i * 4), i), i));
        for (uint32_t i = 0; i < 20; ++i) t.list->add(contact(numbered(0x90, i), 100 + i, i == 7 ? c.worst : 0));
        const Hash128 newcomer = numbered(0xA0, 1);
        t.list->add(contact(newcomer, 200, c.newcomer));
        std::vector<Node*> all;
        t.list->collectAll(all);
        const bool hasNew = std::any_of(all.begin(), all.end(), [&](Node* n) { return n->id == newcomer; });
        const bool hasWorst = std::any_of(all.begin(), all.end(), [](Node* n) { return n->id == numbered(0x90, 7); });
        EXPECT_EQ(hasNew, c.replaced) << c.worst << "/" << c.newcomer;
        EXPECT_EQ(hasWorst, !c.replaced) << c.worst << "/" << c.newcomer;
        EXPECT_EQ(t.list->count(), 41u);
    }
}

TEST(ContactList, ReAddingAKnownIdTakesTheAddressAndKeepsTheFailures)
{
    Table t(idOf(0x00));
    t.list->add(contact(numbered(0x10, 1), 1, 3));
    EXPECT_FALSE(t.list->add(Node(numbered(0x10, 1), ipOf(8, 8, 4, 4), 9999, 0)));
    std::vector<Node*> all;
    t.list->collectAll(all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->ip, ipOf(8, 8, 4, 4));
    EXPECT_EQ(all[0]->port, 9999u);
    EXPECT_EQ(all[0]->failures, 3u);
    EXPECT_EQ(t.list->count(), 1u);
}

TEST(ContactList, TheFifthFailureRemovesTheContact)
{
    Table t(idOf(0x00));
    const Node c = contact(numbered(0x10, 1), 1, 0);
    t.list->add(c);
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(t.list->noteFailure(c)) << i;
    EXPECT_TRUE(t.list->noteFailure(c));
    EXPECT_EQ(t.list->count(), 0u);
    EXPECT_FALSE(t.list->noteFailure(c));  // unknown now
    EXPECT_FALSE(t.list->remove(c.id));
    EXPECT_EQ(t.list->count(), 0u);  // no drift below zero
}

TEST(ContactList, RemovalsMergeTowardTheRootWhileTheOwnLeafHoldsThreeOrFewer)
{
    Table t(idOf(0x00));
    // 0x00.. side: 21 contacts split the own leaf deeper than the root.
    std::vector<Hash128> near;
    for (uint32_t i = 0; i < 21; ++i) near.push_back(numbered(uint8_t(i * 4), i));
    for (uint32_t i = 0; i < 21; ++i) t.list->add(contact(near[i], i));
    for (uint32_t i = 0; i < 5; ++i) t.list->add(contact(numbered(0xC0, i), 50 + i));
    ASSERT_GE(t.depthOfOwnLeaf(), 1);
    // Remove from the own leaf until it is down to its last contacts.
    uint32_t expected = t.list->count();
    for (const Hash128& id : near) {
        if (t.depthOfOwnLeaf() == 0) break;
        ASSERT_TRUE(t.list->remove(id));
        --expected;
        EXPECT_EQ(t.list->count(), expected);
        EXPECT_EQ(t.collected(), expected);
        // Never an own leaf below the root holding 3 or fewer after a removal.
        if (t.depthOfOwnLeaf() > 0) {
            EXPECT_GT(t.list->ownLeaf()->count(), 3);
        }
    }
    EXPECT_EQ(t.depthOfOwnLeaf(), 0);
    EXPECT_TRUE(t.list->root().isLeaf());
    EXPECT_TRUE(t.list->root().isOwn());
}

TEST(ContactList, CountFollowsRealAddsAndRemovesOnly)
{
    // Random adds, re-adds, failures and removals (also of absent IDs); the
    // count always equals what the tree holds.
    std::srand(99);
    Table t(idOf(0x37, 0x11));
    std::set<uint32_t> maybe;
    for (int step = 0; step < 4000; ++step) {
        const uint32_t n = uint32_t(std::rand()) % 300;
        const Hash128 id = numbered(uint8_t(n * 7), n);
        switch (std::rand() % 4) {
        case 0:
        case 1: t.list->add(contact(id, n, uint32_t(std::rand()) % 3)); break;
        case 2: t.list->remove(id); break;
        default: t.list->noteFailure(contact(id, n)); break;
        }
        ASSERT_EQ(t.list->count(), t.collected()) << "step " << step;
    }
}

TEST(ContactList, FindClosestHandsOutTheNearestOfEachBucket)
{
    Table t(idOf(0x00));
    for (uint32_t i = 0; i < 100; ++i) {
        Hash128 id;
        id.randomize();
        t.list->add(contact(id, i));
    }
    std::vector<Node*> all;
    t.list->collectAll(all);
    std::vector<Node*> everything;
    EXPECT_EQ(t.list->findClosest(idOf(0x55), 1000, everything), int32_t(all.size()));

    for (int k = 0; k < 20; ++k) {
        Hash128 target;
        target.randomize();
        std::vector<Node*> found;
        ASSERT_EQ(t.list->findClosest(target, 10, found), 10);
        // The nearest contact of the whole table is always among them.
        Node* nearest = *std::min_element(all.begin(), all.end(), [&](Node* a, Node* b) {
            return isNearer(target, a->id, b->id);
        });
        EXPECT_NE(std::find(found.begin(), found.end(), nearest), found.end());
    }
}

TEST(ContactList, EstimatesUsersFromTheOwnLeaf)
{
    Table t(idOf(0x00));
    EXPECT_EQ(t.list->estimateUsers(), 0u);
    for (uint32_t i = 0; i < 15; ++i) t.list->add(contact(numbered(uint8_t(0x80 + i), i), i));
    EXPECT_EQ(t.list->estimateUsers(), 15u);  // depth 0
    // Twenty on the far side and six on the own side: the root splits once.
    for (uint32_t i = 0; i < 6; ++i) t.list->add(contact(numbered(uint8_t(0x10 + i * 8), 100 + i), 100 + i));
    ASSERT_EQ(t.depthOfOwnLeaf(), 1);
    EXPECT_EQ(t.list->estimateUsers(), uint32_t(2 * t.list->ownLeaf()->count()));
}

TEST(ContactList, RandomContactDrawsFromTheWholeTable)
{
    Table t(idOf(0x00));
    EXPECT_EQ(t.list->randomContact(), nullptr);
    for (uint32_t i = 0; i < 30; ++i) t.list->add(contact(numbered(uint8_t(i * 8), i), i));
    std::set<Node*> seen;
    for (int i = 0; i < 2000; ++i) seen.insert(t.list->randomContact());
    EXPECT_EQ(seen.size(), size_t(t.list->count()));
}

TEST(ContactList, DumpsTheTreeAndTheContacts)
{
    Table t(idOf(0x00));
    for (uint32_t i = 0; i < 21; ++i) t.list->add(contact(numbered(uint8_t(i * 4), i), i));
    t.list->dump();
    ASSERT_GE(t.report.lines.size(), 5u);
    EXPECT_EQ(t.report.lines.front(), "*******************");
    EXPECT_EQ(t.report.lines.back(), "*******************");
    EXPECT_EQ(t.report.lines[1], "/\\");          // the root, an inner bucket
    EXPECT_EQ(t.report.lines[2], "(0)");
    EXPECT_NE(std::find(t.report.lines.begin(), t.report.lines.end(), "(1)"), t.report.lines.end());
    EXPECT_NE(std::find(t.report.lines.begin(), t.report.lines.end(), "==(1)"), t.report.lines.end());

    t.report.lines.clear();
    t.list->dumpBuckets(false, 4);
    const uint32_t own = uint32_t(t.list->ownLeaf()->count());
    ASSERT_EQ(t.report.lines.size(), own + 1);
    EXPECT_EQ(t.report.lines[0], std::to_string(own) + " (4) contacts");
    t.report.lines.clear();
    t.list->dumpBuckets(true, 0);
    EXPECT_EQ(t.report.lines[0], "21 (0) contacts");
    EXPECT_EQ(t.report.lines.size(), 22u);
}
