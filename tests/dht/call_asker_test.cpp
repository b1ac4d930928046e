// The call asker: which peers it asks for, the bytes it sends to their
// buddies (24 over UDP when open, 'o' over TCP when firewalled), and how an
// entry ends: called back, relayed and timed out, refused, unanswered, or
// given up -- which the waiting download source hears as a connect-failed
// event that carries only the peer's ID.
#include "dht/reach/CallAsker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BuddyTestKit.h"
#include "ProtocolTestNode.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"

using namespace dhttest;
using namespace buddytest;

namespace {

// Drives one CallAsker through its public calls and watches what comes out: datagrams through
// sent(), TCP connects in service.connects, the entries still waiting, and the connect-failed
// events in the log. Buddy answers are fed in as raw UDP datagrams or as direct calls, and time
// passes only through stepAsker(). The tests that loop over a table keep the same asker, so each
// case has to end its entry and drain the queues before the next one starts.
const Hash128 kPeer = idOf(0x51, 0x01);
const uint32_t kBuddyIp = ipOf(20, 0, 0, 2);
const uint16_t kBuddyUdp = 6002;
const uint16_t kBuddyTcp = 7002;

// The tests write the two fields directly, so the address can change between cases while the asker
// keeps the pointer it got when it was built. Both at 0 stand for an own address nobody has
// reported yet.
class Reported : public ReportedAddressSource {
public:
    uint32_t reportedIp() const override { return ip; }
    uint16_t reportedPort() const override { return port; }
    uint32_t ip = 0;
    uint16_t port = 0;
};

class CallAskerFixture : public ::testing::Test {
protected:
    CallAskerFixture() : asker(node.context, &service, &reported) { service.addListener(&log); }
    // The log is declared after the service and so dies first; unregistering it here keeps the
    // service from holding a dead listener.
    ~CallAskerFixture() override { service.removeListener(&log); }

    // A firewalled peer known by its locator: ID, buddy address, buddy TCP port.
    static UserMeta firewalledPeer()
    {
        // Address 0 leaves the peer no direct address. Its port field then carries the buddy's TCP
        // port, 7002, while setBuddy() carries the UDP port, 6002; mixing up the two would send
        // the request to the wrong port.
        UserMeta peer = user(kPeer, 0, kBuddyTcp);
        peer.setBuddy(kBuddyIp, kBuddyUdp);
        return peer;
    }
    // Empties the queue as well, which is why some tests call it and ignore the result.
    std::vector<Sent> sent() { return node.take(); }
    void reply(uint8_t opcode, const Hash128& id = kPeer)
    {
        // Comes from the same address and UDP port the request went to. reply(26), for example,
        // delivers E3 1A followed by the 16 bytes of the ID.
        node.deliver(std::string("\xE3") + char(opcode) + raw(id), kBuddyIp, kBuddyUdp);
    }
    // The connect-failed events for the peer since the last call.
    int givenUp()
    {
        int n = 0;
        for (const UserMeta& event : log.events)
            if (event.userId() == kPeer && event.address() == 0 && event.port() == 0) ++n;
        // Clearing makes a second call count only newer events; the "told once" check depends on
        // it.
        log.events.clear();
        return n;
    }
    void stepAsker(int32_t ms)
    {
        // The node goes first, so the asker's task runs when the node has already moved on by the
        // same time.
        node.step(ms);
        asker.doTask(ms);
    }

    ProtocolNode node;
    ScriptedService service;
    Reported reported;
    EventLog log;
    // Declared last because its constructor takes addresses of the members above, which must also
    // outlive it.
    CallAsker asker;
};

TEST_F(CallAskerFixture, AsksOnlyForPeersThatCannotBeReachedDirectly)
{
    struct Case {
        const char* what;
        uint32_t ip;
        uint16_t port;
        bool withBuddy;
        bool withId;
        bool asked;
    };
    // A small address alone does not make a peer unreachable: 1 with port 4662 is asked for, 3
    // with the same port is not. The last two rows differ only in the ID, without which there is
    // nothing to search for.
    const Case cases[] = {
        {"low ID 1 with port 4662 and a buddy", 1, 4662, true, true, true},
        {"address 0 with a buddy", 0, kBuddyTcp, true, true, true},
        {"a routable address", ipOf(30, 1, 1, 1), 4662, true, true, false},
        {"address 3 with a port is an address", 3, 4662, true, true, false},
        {"no buddy and no ID", 1, 0, false, false, false},
        {"no buddy but an ID: searched", 1, 0, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UserMeta peer = user(c.withId ? kPeer : Hash128(), c.ip, c.port);
        if (c.withBuddy) peer.setBuddy(kBuddyIp, kBuddyUdp);
        EXPECT_EQ(c.asked, asker.askFor(&peer));
        // Walks a copy of the list, so entries may leave the asker while the loop runs.
        for (const auto& entry : std::vector<std::shared_ptr<AskedNode>>(asker.asked())) {
            // The event carries a zero ID, so only the buddy's address and TCP port can tie it to
            // the entry.
            UserMeta gone = user(Hash128(), entry->buddyIp, uint16_t(entry->tcpPort));
            asker.onConnectionEvent(&gone);
        }
        sent();
    }
    EXPECT_FALSE(asker.askFor(nullptr));
}

TEST_F(CallAskerFixture, OpenNodeAsksTheBuddyOnceOverUdp)
{
    UserMeta peer = firewalledPeer();
    ASSERT_TRUE(asker.askFor(&peer));
    auto out = sent();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(kBuddyIp, out[0].ip);
    EXPECT_EQ(kBuddyUdp, out[0].port);
    // 20 bytes: E3, 0x18 (24), the 16 bytes of the ID and two for the port.
    EXPECT_EQ(std::string("\xE3\x18") + raw(kPeer) + u16(4662), out[0].bytes);
    // Still true although nothing is sent: the result says that the peer is being asked for, not
    // that a request went out.
    ASSERT_TRUE(asker.askFor(&peer));
    EXPECT_TRUE(sent().empty()) << "the same peer through the same buddy is asked once";
    EXPECT_EQ(1u, asker.askedCount());
    EXPECT_TRUE(service.connects.empty());
}

TEST_F(CallAskerFixture, EveryWayAnEntryEnds)
{
    enum Ending { kRelayedThenSilent, kRefused, kUnanswered, kCalledBack };
    struct Case {
        const char* what;
        Ending ending;
        int givenUp;  // no contacts: the retry's search fails at once
    };
    const Case cases[] = {
        {"25, then no call-back within the life", kRelayedThenSilent, 1},
        {"26", kRefused, 1},
        {"no answer within the reply time-out", kUnanswered, 1},
        {"the peer calls back", kCalledBack, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UserMeta peer = firewalledPeer();
        ASSERT_TRUE(asker.askFor(&peer));
        sent();
        FrameConnection back(user(kPeer, ipOf(20, 0, 0, 9), 4662), ipOf(20, 0, 0, 9), 40000);
        switch (c.ending) {
        case kRelayedThenSilent:
            reply(25);
            // The two limits differ by a millisecond in how they end: the life is over once
            // exactly kLifeMs have passed, while an unanswered entry survives exactly
            // kReplyTimeoutMs and goes one later.
            stepAsker(CallAsker::kLifeMs - 1);
            EXPECT_EQ(1u, asker.askedCount()) << "25 keeps the entry past the reply time-out";
            stepAsker(1);
            break;
        case kRefused: reply(26); break;
        case kUnanswered:
            stepAsker(CallAsker::kReplyTimeoutMs);
            EXPECT_EQ(1u, asker.askedCount());
            stepAsker(1);
            break;
        case kCalledBack: asker.onConnectionAdded(&back); break;
        }
        EXPECT_EQ(0u, asker.askedCount());
        EXPECT_EQ(c.givenUp, givenUp());
        // Another whole life passes, so that a late second event would show up.
        stepAsker(CallAsker::kLifeMs);
        EXPECT_EQ(0, givenUp()) << "told once";
        sent();
    }
}

TEST_F(CallAskerFixture, BuddyFoundBySearchIsGivenUpOnItsFirstFailure)
{
    Service entry;
    entry.serviceId = kPeer;
    uint32_t value = kBuddyIp;
    entry.setOrAddTag("ip", &value, TAG_INT);
    value = kBuddyUdp;
    entry.setOrAddTag("port", &value, TAG_INT);
    value = kBuddyTcp;
    entry.setOrAddTag("tcpp", &value, TAG_INT);
    // No askFor() came before: the search result alone creates the entry and sends the request.
    asker.onResult(entry);
    auto out = sent();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(std::string("\xE3\x18") + raw(kPeer) + u16(4662), out[0].bytes);
    ASSERT_EQ(1u, asker.askedCount());
    EXPECT_TRUE(asker.asked()[0]->fromSearch);
    reply(26);
    EXPECT_EQ(0u, asker.askedCount());
    EXPECT_EQ(1, givenUp());

    Service noAddress;
    noAddress.serviceId = kPeer;
    // Without address tags there is nowhere to send to, so no entry is made.
    asker.onResult(noAddress);
    EXPECT_EQ(0u, asker.askedCount());
    EXPECT_TRUE(sent().empty());
}

TEST_F(CallAskerFixture, FirewalledNodeAsksOverTcpAndHoldsTheBuddyConnectionWhileNeeded)
{
    // Set after the fixture has built the asker, which therefore has to look at the firewall state
    // when it is asked.
    node.context.firewall = FirewallState::firewalled;
    struct Case {
        const char* what;
        uint32_t reportedIp;
        uint16_t reportedPort;
        uint32_t localPort;  // passed to the buddy connect
    };
    const Case cases[] = {
        {"own address unknown", 0, 0, 4662},
        {"own address reported by the own buddy", ipOf(30, 0, 0, 5), 35000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reported.ip = c.reportedIp;
        reported.port = c.reportedPort;
        // Leaves only this case's connects in the list, so that index 0 is the buddy and index 1
        // the peer.
        service.connects.clear();
        UserMeta peer = firewalledPeer();
        ASSERT_TRUE(asker.askFor(&peer));
        EXPECT_TRUE(sent().empty());
        ASSERT_EQ(1u, service.connects.size());
        EXPECT_EQ(kBuddyIp, service.connects[0].ip);
        EXPECT_EQ(kBuddyTcp, service.connects[0].port);
        EXPECT_EQ(c.localPort, service.connects[0].localPort);

        // The user ID 0x60 is not the peer's; the asker knows the buddy by address and TCP port.
        FrameConnection toBuddy(user(idOf(0x60), kBuddyIp, kBuddyTcp), kBuddyIp, kBuddyTcp);
        asker.onConnectionAdded(&toBuddy);
        EXPECT_EQ(1, toBuddy.holds);
        // The payload is 24 bytes: 'o', 16 of ID, 4 of address, 2 of port and a final 1. With the
        // own address unknown, the address and port go out as zeros.
        EXPECT_EQ(std::vector<std::string>{frameOf("o" + raw(kPeer) + u32(c.reportedIp) + u16(c.reportedPort) +
                                                   u8(1))},
                  toBuddy.take());

        // 'p' from another connection counts for nothing.
        FrameConnection other(user(idOf(0x61), ipOf(20, 0, 0, 8), 7008), ipOf(20, 0, 0, 8), 7008);
        asker.onBuddyAnswer(&other, kPeer, ipOf(20, 0, 0, 9), 4663);
        // A 'q' counts only over the connection that carried the request, so the entry stays.
        asker.onNodeGone(&other, kPeer);
        EXPECT_EQ(1u, service.connects.size());
        EXPECT_EQ(1u, asker.askedCount());
        // 'p': the peer's own address is tried as well.
        asker.onBuddyAnswer(&toBuddy, kPeer, ipOf(20, 0, 0, 9), 4663);
        ASSERT_EQ(2u, service.connects.size());
        EXPECT_EQ(ipOf(20, 0, 0, 9), service.connects[1].ip);
        EXPECT_EQ(4663, service.connects[1].port);
        // A 'p' naming a low ID connects nowhere.
        asker.onBuddyAnswer(&toBuddy, kPeer, 5, 4663);
        EXPECT_EQ(2u, service.connects.size());

        if (c.reportedIp == 0) {
            // 'q' over the buddy connection: given up (no contacts to search).
            asker.onNodeGone(&toBuddy, kPeer);
        } else {
            // The buddy connection may end once the request is passed on;
            // the entry waits for the call-back until its life ends.
            asker.onConnectionRemoved(&toBuddy);
            EXPECT_EQ(0, toBuddy.holds);
            EXPECT_EQ(1u, asker.askedCount());
            stepAsker(CallAsker::kLifeMs);
        }
        EXPECT_EQ(0u, asker.askedCount());
        // Whichever way the entry ended, the one hold taken above has been given back, and only
        // once.
        EXPECT_EQ(0, toBuddy.holds);
        EXPECT_EQ(1, givenUp());
    }

    // A buddy that cannot be connected to: retried through a search, which
    // without contacts gives up.
    service.nextStatus = kConnectRefused;
    UserMeta peer = firewalledPeer();
    // The refusal is handled inside the call: askFor() returns true, yet the entry is already gone
    // and the event sent.
    EXPECT_TRUE(asker.askFor(&peer));
    EXPECT_EQ(0u, asker.askedCount());
    EXPECT_EQ(1, givenUp());
}

TEST_F(CallAskerFixture, ABuddyConnectionLostBeforeItPassedTheRequestOnRetries)
{
    node.context.firewall = FirewallState::firewalled;
    UserMeta peer = firewalledPeer();
    ASSERT_TRUE(asker.askFor(&peer));
    FrameConnection toBuddy(user(idOf(0x60), kBuddyIp, kBuddyTcp), kBuddyIp, kBuddyTcp);
    asker.onConnectionAdded(&toBuddy);
    ASSERT_EQ(1, toBuddy.holds);
    // No 'p' has arrived yet, unlike in the test above, where the entry outlives its buddy
    // connection. Here the asker cannot count on a call-back, so it turns to the search, which
    // fails for want of contacts.
    asker.onConnectionRemoved(&toBuddy);
    EXPECT_EQ(0, toBuddy.holds);
    EXPECT_EQ(0u, asker.askedCount());
    EXPECT_EQ(1, givenUp());
}

TEST_F(CallAskerFixture, AskedListIsBounded)
{
    for (uint32_t i = 0; i < 1000; ++i) {
        UserMeta peer = user(idOf(uint8_t(i), uint8_t(i >> 8)), 1, 4662);
        peer.setBuddy(ipOf(20, 1, uint8_t(i >> 8), uint8_t(i)), 5000);
        asker.askFor(&peer);
        // Checked after every call, so even a brief overshoot fails. Whether a full list turns
        // away the newcomer or drops an older entry is left open.
        ASSERT_LE(asker.askedCount(), CallAsker::kMaxAsked);
    }
    EXPECT_EQ(CallAsker::kMaxAsked, asker.askedCount());
}

}  // namespace
