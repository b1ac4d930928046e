// The reply server's pending replies on a stepped clock: matching by
// address, listeners that want more, time-outs told once, failures at the
// end of life.
#include "dht/rpc/FlockReplyServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProtocolTestNode.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/requests/HelloRequester.h"
#include "dht/rpc/ReplyListener.h"
#include "dht/requests/SearchRequester.h"
#include "dht/directory/ServiceSearch.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"

using namespace dhttest;

namespace {

class ScriptedListener : public ReplyListener {
public:
    explicit ScriptedListener(int answer) : answer(answer) {}
    int onReply(Node& node, UDPMessage& message) override
    {
        replies.push_back(node.id);
        firstByte.push_back(message.stream->read_8());  // moves the stream
        return answer;
    }
    int onTimeout(Node& node) override
    {
        timeouts.push_back(node.id);
        return 0;
    }
    int answer;
    std::vector<Hash128> replies;
    std::vector<uint8_t> firstByte;
    std::vector<Hash128> timeouts;
};

const uint8_t kAsk[] = {flock_op::kFindNodes, 1};

}  // namespace

TEST(FlockReplyServer, SendsAndMatchesAnswersByAddressOnly)
{
    ProtocolNode node;
    const Node asked(idOf(0x11), ipOf(60, 0, 0, 1), 700, 0);
    ScriptedListener listener(ReplyListener::kDone);
    node.replies->sendAndExpect(kAsk, sizeof kAsk, 10000, asked, &listener);
    ASSERT_EQ(1u, node.endpoint.sent.size());
    EXPECT_EQ(std::string("\xE3\x0E\x01", 3), node.endpoint.sent[0].bytes);
    EXPECT_EQ(asked.ip, node.endpoint.sent[0].ip);

    node.deliver(std::string("\xE3\x0D", 2) + "x", asked.ip, 701);  // another port
    node.deliver(std::string("\xE3\x0D", 2) + "x", ipOf(60, 0, 0, 2), 700);
    EXPECT_TRUE(listener.replies.empty());
    EXPECT_FALSE(node.server->budget().isVerified(asked.ip, 700));

    node.deliver(std::string("\xE3\x0D", 2) + "x", asked.ip, 700);
    ASSERT_EQ(1u, listener.replies.size());
    EXPECT_EQ(asked.id, listener.replies[0]);
    EXPECT_EQ(0u, node.replies->pending());
    EXPECT_TRUE(node.server->budget().isVerified(asked.ip, 700));
}

TEST(FlockReplyServer, ANotMineAnswerGoesOnToTheNextEntryAtTheSameStreamPosition)
{
    ProtocolNode node;
    const Node asked(idOf(0x11), ipOf(60, 0, 0, 1), 700, 0);
    ScriptedListener first(ReplyListener::kNotMine), second(ReplyListener::kDone), third(ReplyListener::kDone);
    node.replies->sendAndExpect(kAsk, sizeof kAsk, 10000, asked, &first);
    node.replies->sendAndExpect(kAsk, sizeof kAsk, 10000, asked, &second);
    node.replies->sendAndExpect(kAsk, sizeof kAsk, 10000, asked, &third);
    node.deliver(std::string("\xE3\x0F", 2) + "AB", asked);
    EXPECT_EQ(std::vector<uint8_t>{'A'}, first.firstByte);
    EXPECT_EQ(std::vector<uint8_t>{'A'}, second.firstByte);
    EXPECT_TRUE(third.replies.empty());
    EXPECT_EQ(2u, node.replies->pending());
}

TEST(FlockReplyServer, TimeOutsLifeAndFailuresOnASteppedClock)
{
    struct Case {
        const char* what;
        int answerWith;        // -1: never answered
        int32_t answerAtMs;
        int32_t timeoutToldAtMs;  // -1: never
        bool failureCounted;
    } cases[] = {
        {"never answered", -1, 0, 10001, true},
        {"answered in time", ReplyListener::kDone, 9999, -1, false},
        {"answered late, within its life", ReplyListener::kDone, 30000, 10001, false},
        {"wants more, then silent", ReplyListener::kMore, 5000, 25000, true},  // 20000 ms after the answer (before that ms ticked)
    };
    for (const Case& c : cases) {
        ProtocolNode node;
        const Node asked(idOf(0x11), ipOf(60, 0, 0, 1), 700, 0);
        node.contacts->add(asked);
        ScriptedListener listener(c.answerWith);
        node.replies->sendAndExpect(kAsk, sizeof kAsk, 10000, asked, &listener);
        int32_t toldAt = -1;
        for (int32_t ms = 1; ms <= 70000; ++ms) {
            if (c.answerWith >= 0 && ms == c.answerAtMs) node.deliver(std::string("\xE3\x0D", 2) + "x", asked);
            node.replies->doTask(1);
            if (toldAt < 0 && !listener.timeouts.empty()) toldAt = ms;
        }
        EXPECT_EQ(c.timeoutToldAtMs, toldAt) << c.what;
        EXPECT_LE(listener.timeouts.size(), 1u) << c.what;
        std::vector<Node*> all;
        node.contacts->collectAll(all);
        ASSERT_EQ(1u, all.size()) << c.what;
        EXPECT_EQ(c.failureCounted ? 1u : 0u, all[0]->failures) << c.what;
        EXPECT_EQ(0u, node.replies->pending()) << c.what;
    }
}

TEST(FlockReplyServer, ACancelledListenerIsNeverCalledAndItsEntriesGoQuietly)
{
    ProtocolNode node;
    const Node asked(idOf(0x11), ipOf(60, 0, 0, 1), 700, 0);
    node.contacts->add(asked);
    ScriptedListener listener(ReplyListener::kDone);
    node.replies->sendAndExpect(kAsk, sizeof kAsk, 10000, asked, &listener);
    node.replies->sendAndExpect(kAsk, sizeof kAsk, 10000, asked, &listener);
    node.replies->cancelListener(&listener);
    EXPECT_EQ(2u, node.replies->pending());
    node.deliver(std::string("\xE3\x0D", 2), asked);  // removes both listener-less entries
    EXPECT_EQ(0u, node.replies->pending());
    node.replies->doTask(70000);
    EXPECT_TRUE(listener.replies.empty());
    EXPECT_TRUE(listener.timeouts.empty());
}

// A reply that makes its listener read past the datagram drops that datagram
// only: the entries that end afterwards are dropped as before, and the
// pending list shrinks back as the requests end.
TEST(FlockReplyServer, AReplyCutShortLeavesTheCleanUpRunning)
{
    ProtocolNode node;
    const Node asked(idOf(0x11), ipOf(60, 0, 0, 1), 700, 0);
    const Hash128 target = idOf(0x44);
    auto* search = new SearchRequester(node.context, asked, ServiceSearch(target), nullptr);
    search->start();
    ASSERT_EQ(1u, node.replies->held());

    // A listener that raises as it reads, as any reader of a short reply.
    struct Raising : ReplyListener {
        int onReply(Node&, UDPMessage&) override { throw i4_err("read past the datagram"); }
        int onTimeout(Node&) override { return 0; }
    } raising;
    const Node other(idOf(0x12), ipOf(60, 0, 0, 2), 700, 0);
    node.replies->sendAndExpect(kAsk, sizeof kAsk, 10000, other, &raising);
    node.deliver(std::string("\xE3\x0F", 2) + "x", other);

    // 21 bytes: a search end for the pending search, cut after one byte of
    // its count.
    const std::string cut = std::string("\xE3\x12", 2) + raw(target) + u16(0) + u8(0);
    ASSERT_EQ(21u, cut.size());
    node.deliver(cut, asked);
    EXPECT_EQ(1u, node.requesters->live()) << "the search waits on";

    // Hellos to twenty nodes, each answered: their entries go at once.
    auto* hello = new HelloRequester(node.context, 20);
    hello->start();
    for (uint8_t i = 1; i <= 20; ++i) {
        const Node n(idOf(0x20, i), ipOf(61, 0, 0, i), 800, 0);
        hello->onDestination(n);
        node.deliver(std::string("\xE3\x0D", 2), n);
    }
    EXPECT_EQ(2u, node.replies->held()) << "the search's entry and the raising listener's";

    // The whole end closes the search; the raising listener's entry lives
    // out its life.
    node.deliver(std::string("\xE3\x12", 2) + raw(target) + u16(0) + u16(0), asked);
    node.step(1);
    EXPECT_EQ(0u, node.requesters->live());
    EXPECT_EQ(1u, node.replies->held());
    node.step(FlockReplyServer::kLifeMs);
    EXPECT_EQ(0u, node.replies->held());
    EXPECT_EQ(0u, node.requesters->size());
}
