// The contact refresher: estimate pushes, publicizing, and the re-checks of
// contacts dropped for failures, on a stepped clock.
#include <gtest/gtest.h>

#include "RoutingTestKit.h"
#include "dht/routing/ContactRefresher.h"
#include "i4min/error/i4_error.h"

using namespace dhttest;

namespace {

constexpr int32_t kStep = 100;

struct RefresherNode : RoutingNode {
    // Steps the refresher and the reply server together.
    void run(int64_t ms)
    {
        for (int64_t t = 0; t < ms; t += kStep) {
            now += kStep;
            clock.advance(kStep);
            refresher->doTask(kStep);
            replies->doTask(kStep);
        }
    }
    int64_t now = 0;
};

Node peer(uint32_t i, uint32_t failures)
{
    return Node(idOf(uint8_t(0x10 + i), uint8_t(i)), hostIp(i), 4100 + i, failures);
}

// Drops a contact: it is in the table with 4 failures; the failure reported
// carries `reported` failures.
void dropContact(RefresherNode& node, const Node& contact, uint32_t reported)
{
    Node known = contact;
    known.failures = 4;
    node.contacts->add(known);
    Node failed = contact;
    failed.failures = reported;
    node.refresher->onContactFailed(failed);
}

}  // namespace

TEST(ContactRefresher, EstimatePushesComeAtAGrowingIntervalUpTo360Seconds)
{
    RefresherNode node;
    std::vector<int64_t> at;
    node.refresher->pushEstimates = [&] { at.push_back(node.now); };
    node.run(3000000);
    ASSERT_GE(at.size(), 12u);
    int64_t previous = 0;
    for (size_t i = 0; i < at.size(); ++i) {
        const int64_t interval = std::min<int64_t>(5000 + 6000 * int64_t(i), 360000);
        EXPECT_EQ(at[i] - previous, interval + kStep) << "push " << i;
        previous = at[i];
    }
}

TEST(ContactRefresher, PublicizesTenMinutesAfterStartThenEveryTwenty)
{
    RefresherNode node;
    std::vector<int64_t> at;
    node.refresher->publicizeSelf = [&] { at.push_back(node.now); };
    node.run(3000000);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(at[0], 600000 + kStep);
    EXPECT_EQ(at[1] - at[0], 1200000 + kStep);
}

TEST(ContactRefresher, ADroppedContactIsCheckedAt45And80SecondsThenGivenUp)
{
    RefresherNode node;
    const Node c = peer(1, 0);
    dropContact(node, c, 3);
    EXPECT_EQ(node.contacts->count(), 0u);
    EXPECT_TRUE(node.refresher->isUnderCheck(c.id));
    node.take();

    struct Step {
        int64_t ms;            // run this long
        size_t checks;         // opcode 12 datagrams sent meanwhile
    } steps[] = {
        {45000, 0},            // 45,000 ms: the timer is not yet below zero
        {100, 1},              // just over: the first check
        {35000, 0},            // reply time-out of the check: 35,000 ms
        {80000 + 100, 1},      // the second check, 80,000 ms after (4 failures)
        {35000 + 100, 0},      // time-out: the fifth failure, given up
    };
    for (const Step& s : steps) {
        node.run(s.ms);
        size_t checks = 0;
        for (const Sent& sent : node.take()) {
            if (sent.opcode() != 12) continue;
            ++checks;
            EXPECT_EQ(sent.ip, c.ip);
            EXPECT_EQ(sent.port, c.port);
            EXPECT_EQ(sent.bytes.substr(2), record(FlockServer::ownNode(node.context)));
        }
        EXPECT_EQ(checks, s.checks) << "after " << node.now << " ms";
    }
    EXPECT_FALSE(node.refresher->isUnderCheck(c.id));
    EXPECT_EQ(node.refresher->queuedChecks(), 0u);
    // Given up: others may name it again.
    node.refresher->addContact(c);
    EXPECT_EQ(node.contacts->count(), 1u);
}

TEST(ContactRefresher, AContactUnderCheckIsNotReAddedByOthers)
{
    RefresherNode node;
    const Node c = peer(2, 0);
    dropContact(node, c, 1);
    node.refresher->addContact(c);
    EXPECT_EQ(node.contacts->count(), 0u);
    // Named in an answer 15 of a lookup, or greeting with 12: still out.
    node.deliver(u8(0xE3) + u8(12) + record(c), c);
    EXPECT_EQ(node.contacts->count(), 0u);
    // A further failure report while under check changes nothing.
    node.refresher->onContactFailed(c);
    EXPECT_EQ(node.refresher->nodeCount(), 2u);
}

TEST(ContactRefresher, AnyReplyFromTheCheckedAddressBringsTheContactBack)
{
    const std::vector<std::string> answers = {
        u8(0xE3) + u8(13),
        u8(0xE3) + u8(15) + raw(idOf(1)) + u8(0),
        u8(0xE3) + u8(20) + raw(idOf(1)) + u8(3),
    };
    for (const std::string& answer : answers) {
        RefresherNode node;
        const Node c = peer(3, 0);
        dropContact(node, c, 1);
        node.run(5000 + kStep);  // 1 × 1 × 5000 ms
        ASSERT_EQ(node.refresher->queuedChecks(), 0u);
        node.deliver(answer, c);
        EXPECT_FALSE(node.refresher->isUnderCheck(c.id)) << int(answer[1]);
        std::vector<Node*> all;
        node.contacts->collectAll(all);
        ASSERT_EQ(all.size(), 1u) << int(answer[1]);
        EXPECT_EQ(all[0]->failures, 0u);
    }
}

TEST(ContactRefresher, AcceptNodeDropsPort4672)
{
    RefresherNode node;
    const Node refused(idOf(0x22), hostIp(7), 4672, 0);
    const Node taken(idOf(0x23), hostIp(8), 4673, 0);
    const std::string bytes = record(refused) + record(taken);
    i4_ram_file_class stream(const_cast<char*>(bytes.data()), int64_t(bytes.size()), 0);
    EXPECT_EQ(acceptNodeRecord(node.context, stream), nullptr);
    std::unique_ptr<Node> kept(acceptNodeRecord(node.context, stream));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->id, taken.id);
    EXPECT_EQ(node.contacts->count(), 1u);
    EXPECT_THROW(acceptNodeRecord(node.context, stream), i4_err);
}
