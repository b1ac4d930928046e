// The explorer: iterative lookups with at most three requests outstanding,
// destinations strictly nearest first, failure reports to the parents.
#include <gtest/gtest.h>

#include <algorithm>

#include "RoutingTestKit.h"
#include "dht/routing/DestCallback.h"
#include "dht/routing/NodeWithParents.h"
#include "i4min/file/i4_ram_file.h"

using namespace dhttest;

namespace {

const Hash128 kTarget = idOf(0x40);

class Listener : public DestCallback {
public:
    Listener(int32_t wanted, const Hash128& target = kTarget) : wanted_(wanted), target_(target) {}
    const Hash128& getTarget() const override { return target_; }
    int32_t nodesWanted() const override { return wanted_; }
    void onDestination(const Node& node) override { destinations.push_back(node.id); }
    void noMoreDestinations() override { ++exhausted; }
    std::vector<Hash128> destinations;
    int exhausted = 0;

private:
    int32_t wanted_;
    Hash128 target_;
};

// Contact i: distance to kTarget grows with i (first byte 0x40 ^ i).
Node near(uint32_t i)
{
    Hash128 id = idOf(uint8_t(0x40 ^ i), 1);
    return Node(id, hostIp(i), 4200 + i, 0);
}

struct ExplorerNode : RoutingNode {
    ExplorerNode() : RoutingNode(idOf(0xC0)) {}
    void fill(uint32_t n)
    {
        for (uint32_t i = 1; i <= n; ++i) contacts->add(near(i));
    }
    // The 14s sent since the last call, by destination.
    std::vector<Hash128> asked()
    {
        std::vector<Hash128> out;
        for (const Sent& s : take()) {
            if (s.opcode() != 14) continue;
            for (uint32_t i = 0; i < 64; ++i)
                if (near(i).hasAddress(s.ip, s.port)) out.push_back(near(i).id);
        }
        return out;
    }
    // An answer 15 from contact i naming the given nodes.
    void answer(uint32_t i, const std::vector<Node>& named = {}, const Hash128& target = kTarget)
    {
        std::string bytes = u8(0xE3) + u8(15) + raw(target) + u8(uint32_t(named.size()));
        for (const Node& n : named) bytes += record(n);
        deliver(bytes, near(i));
    }
    Explorer& explorer() { return *explorers.find(kTarget); }
};

}  // namespace

TEST(Explorer, StartsFromTenContactsOrTheWantedCount)
{
    const struct {
        int32_t wanted;
        uint32_t candidates;
    } cases[] = {{2, 10}, {10, 10}, {20, 20}};
    for (const auto& c : cases) {
        ExplorerNode node;
        node.fill(40);
        Listener listener(c.wanted);
        node.explorers.explore(&listener);
        EXPECT_EQ(node.explorer().candidateCount(), c.candidates) << c.wanted;
        EXPECT_EQ(node.explorer().wanted(), c.wanted);
        node.explorers.leave(&listener);
        EXPECT_EQ(node.explorers.size(), 0u);
    }
}

TEST(Explorer, AsksAtMostThreeAndTheNearestFirst)
{
    ExplorerNode node;
    node.fill(10);
    Listener listener(2);
    node.explorers.explore(&listener);
    EXPECT_EQ(node.asked(), (std::vector<Hash128>{near(1).id, near(2).id, near(3).id}));
    // The fourth is asked only when one of the three resolves.
    node.step(5000);
    EXPECT_TRUE(node.asked().empty());
    node.answer(3);
    EXPECT_EQ(node.asked(), (std::vector<Hash128>{near(4).id}));
    EXPECT_EQ(node.explorer().waiting(), 3);
    node.step(5001);  // 10,001 ms after the first three were asked
    // 1 and 2 failed: 3 is now the nearest that answered.
    EXPECT_EQ(listener.destinations, (std::vector<Hash128>{near(3).id}));
    EXPECT_EQ(node.asked(), (std::vector<Hash128>{near(5).id, near(6).id}));
    node.explorers.leave(&listener);
}

TEST(Explorer, HandsOutDestinationsStrictlyNearestFirst)
{
    ExplorerNode node;
    node.fill(3);
    Listener listener(2);
    node.explorers.explore(&listener);
    node.take();
    // The second nearest answers first: it waits behind the nearest.
    node.answer(2);
    EXPECT_TRUE(listener.destinations.empty());
    node.answer(1);
    EXPECT_EQ(listener.destinations, (std::vector<Hash128>{near(1).id, near(2).id}));

    // A second listener for the same target gets them at once.
    Listener late(2);
    node.explorers.explore(&late);
    EXPECT_EQ(late.destinations, listener.destinations);
    EXPECT_EQ(node.explorers.size(), 1u);
    node.explorers.leave(&listener);
    node.explorers.leave(&late);
}

TEST(Explorer, NamedNodesBecomeCandidatesAndAFailedOneIsReportedToEachParent)
{
    ExplorerNode node;
    node.fill(3);
    Listener listener(1);
    node.explorers.explore(&listener);
    node.take();
    // All three name a node nearer than themselves.
    const Node named(idOf(0x40, 9), hostIp(60), 4260, 0);
    for (uint32_t i = 1; i <= 3; ++i) node.answer(i, {named});
    ASSERT_TRUE(listener.destinations.empty());
    const std::vector<Sent> sent = node.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode(), 14);
    EXPECT_EQ(sent[0].ip, named.ip);
    EXPECT_EQ(node.explorer().candidate(0).parents.count(), 3u);

    node.step(10001);
    std::vector<Sent> reports;
    for (const Sent& s : node.take())
        if (s.opcode() == 33) reports.push_back(s);
    ASSERT_EQ(reports.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(near(i + 1).hasAddress(reports[i].ip, reports[i].port));
        EXPECT_EQ(reports[i].bytes.substr(2), record(named));
    }
    // With the named node failed, the nearest that answered is handed out.
    EXPECT_EQ(listener.destinations, (std::vector<Hash128>{near(1).id}));
    node.explorers.leave(&listener);
}

TEST(Explorer, RefusesForeignTargetsAndCountsTheDatagramCannotHold)
{
    ExplorerNode node;
    node.fill(1);
    Listener listener(1);
    node.explorers.explore(&listener);
    Node asked = near(1);
    const struct {
        const char* name;
        std::string payload;  // after the opcode
    } cases[] = {
        {"other target", raw(idOf(0x41)) + u8(0)},
        {"count beyond the records", raw(kTarget) + u8(2) + record(near(5))},
        {"count of 255 with none", raw(kTarget) + u8(255)},
        {"no count", raw(kTarget)},
        {"short target", raw(kTarget).substr(0, 8)},
    };
    for (const auto& c : cases) {
        std::string bytes = c.payload;
        i4_ram_file_class stream(bytes.data(), int64_t(bytes.size()), 0);
        UDPMessage message;
        message.opcode = 15;
        message.stream = &stream;
        message.length = uint32_t(bytes.size());
        EXPECT_EQ(node.explorer().onReply(asked, message), 0) << c.name;
        EXPECT_EQ(stream.tell(), 0) << c.name;
        EXPECT_EQ(node.explorer().candidateCount(), 1u) << c.name;
    }
    node.explorers.leave(&listener);
}

TEST(Explorer, SaysWhenNothingMoreCanCome)
{
    ExplorerNode node;
    node.fill(2);
    Listener listener(5);
    node.explorers.explore(&listener);
    node.answer(1);
    EXPECT_EQ(listener.exhausted, 0);
    node.step(10001);  // contact 2 never answers
    EXPECT_GE(listener.exhausted, 1);
    EXPECT_EQ(listener.destinations, (std::vector<Hash128>{near(1).id}));
    // A listener joining the finished lookup hears it at once.
    Listener late(1);
    node.explorers.explore(&late);
    EXPECT_EQ(late.destinations, listener.destinations);
    EXPECT_EQ(late.exhausted, 1);
    node.explorers.leave(&listener);
    node.explorers.leave(&late);
}

TEST(Explorer, SkipsBlackListedContactsAndLivesWhileItHasListeners)
{
    ExplorerNode node;
    node.fill(3);
    const Node black = near(1);
    node.blackList.addCopy(&black, false);
    Listener a(1), b(1);
    node.explorers.explore(&a);
    node.explorers.explore(&b);
    EXPECT_EQ(node.explorer().candidateCount(), 2u);
    node.explorers.leave(&a);
    EXPECT_EQ(node.explorers.size(), 1u);
    node.explorers.leave(&b);
    EXPECT_EQ(node.explorers.size(), 0u);
    // A late answer for the deleted explorer's request finds no listener.
    node.answer(2);
}

// A listener that leaves when handed its destination (a requester that has
// all it wanted): the explorer is deleted only after its step ends.
TEST(Explorer, AListenerMayLeaveFromItsCallback)
{
    ExplorerNode node;
    node.fill(3);
    struct Leaving : Listener {
        Leaving(ExplorerList& list) : Listener(1), list_(list) {}
        void onDestination(const Node& node) override
        {
            Listener::onDestination(node);
            list_.leave(this);
        }
        ExplorerList& list_;
    } leaving(node.explorers);
    node.explorers.explore(&leaving);
    node.answer(1);
    EXPECT_EQ(leaving.destinations.size(), 1u);
    EXPECT_EQ(node.explorers.size(), 0u);
    node.answer(2);
    node.answer(3);
}
