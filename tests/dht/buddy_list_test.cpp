// The buddy side over datagrams and TCP: requests to be a buddy, call-back
// requests relayed down a buddy's connection, the tester's side of the
// firewall test, and the bounds that keep floods from growing the lists.
#include "dht/reach/BuddyList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BuddyTestKit.h"
#include "LineCapture.h"
#include "ProtocolTestNode.h"
#include "dht/node/FlockOpcodes.h"

using namespace dhttest;
using namespace buddytest;

namespace {

const uint32_t kClientIp = ipOf(20, 0, 0, 7);
const uint16_t kClientUdp = 6007;
const uint16_t kClientTcp = 7777;
// The far end of the client's TCP connection, kept different from its door port 7777 and its
// datagram port 6007, so that an expected frame shows which of the three ports was used.
const uint16_t kClientSocketPort = 40000;
const uint32_t kAskerIp = ipOf(30, 0, 0, 1);
const uint16_t kAskerUdp = 3001;

// A BuddyList wired into a ProtocolNode: requests go in as datagrams through from(), connections
// are announced by calling the list directly, and what comes out is read from the node's endpoint
// and from each FrameConnection. Both records are emptied when read, so a test drains what its
// set-up caused before it checks the next answer.
class BuddyFixture : public ::testing::Test {
protected:
    BuddyFixture() : buddies(node.context, &service)
    {
        // ProtocolNode registers the server's handlers only; the buddy opcodes reach this list
        // because it adds its own to the same dispatch.
        buddies.registerHandlers(*node.dispatch);
        node.context.buddies = &buddies;
    }
    // A test may already have announced the removal of one of these connections, so this can be
    // the second call for it and must then change nothing. Connections that a test keeps as locals
    // are gone before this runs, so the test itself has to announce their removal.
    ~BuddyFixture() override
    {
        // The buddies let go of their connections before these go.
        for (auto& connection : connections) buddies.onConnectionRemoved(connection.get());
        node.context.buddies = nullptr;
    }

    // Delivers one datagram with the protocol byte and opcode in front of the payload. Handling is
    // done when this returns, so the answers can be read straight away with datagrams().
    void from(uint32_t ip, uint16_t port, uint8_t opcode, const std::string& payload)
    {
        node.deliver(std::string("\xE3") + char(opcode) + payload, ip, port);
    }
    // Drops the destination of each datagram and empties the endpoint's record. A test that cares
    // where an answer went has to use node.take() instead.
    std::vector<std::string> datagrams()
    {
        std::vector<std::string> out;
        for (const Sent& sent : node.take()) out.push_back(sent.bytes);
        return out;
    }
    // The expected form of a sent datagram. It starts with 0xE3 because RecordingEndpoint puts
    // that byte before each body it records, so whole strings can be compared.
    static std::string dgram(uint8_t opcode, const std::string& payload = "")
    {
        return std::string("\xE3") + char(opcode) + payload;
    }
    // A kind-1 buddy for the ID, connected.
    FrameConnection& connectedBuddy(const Hash128& id)
    {
        // The request comes first, so the ID is already a buddy when its connection is announced;
        // the answer to it is thrown away.
        from(kClientIp, kClientUdp, flock_op::kAskBuddy, u16(2) + record(Node(id, kClientIp, kClientUdp, 0)));
        node.take();
        // Held by pointer so that the connection stays in place when the vector grows: the
        // returned reference remains good after another call, as the buddy count test needs.
        connections.push_back(std::make_unique<FrameConnection>(user(id, kClientIp, kClientTcp), kClientIp,
                                                                kClientSocketPort));
        // This makes the list send a 'c' frame, which is left unread on the connection. A test
        // that counts later frames has to take() it first.
        buddies.onConnectionAdded(connections.back().get());
        return *connections.back();
    }

    // The order matters: buddies is built from the node's context and the service, so both come
    // before it and outlive it.
    ProtocolNode node;
    ScriptedService service;
    BuddyList buddies;
    std::vector<std::unique_ptr<FrameConnection>> connections;
};

// The rows run in order against one list, so the counts build up: the third row brings it to 1,
// the fourth repeats that ID and leaves it at 1, and the fifth adds ID 0x35 for 2. Moving a row
// changes the counts expected after it.
TEST_F(BuddyFixture, BuddyRequestsAreAnsweredWithTheDoorAndKeptOnce)
{
    const Hash128 id = idOf(0x33);
    const std::string nodeRecord = record(Node(id, kClientIp, kClientUdp, 0));
    struct Case {
        const char* what;
        uint32_t ip;
        uint8_t opcode;
        std::string payload;
        // Empty means that the node must stay silent, which differs from a refusal: opcode 23 is
        // an answer.
        std::string answer;
        size_t buddiesAfter;
    };
    // A full 21 carries 16 + 4 + 2 + 1 = 23 bytes after the opcode. The last row stops after 20,
    // so it must neither be answered nor add ID 0x36.
    const Case cases[] = {
        {"36 version 3 is refused", kClientIp, 36, u16(3) + nodeRecord, dgram(23), 0},
        {"36 from a private address is refused", ipOf(10, 0, 0, 9), 36, u16(2) + nodeRecord, dgram(23), 0},
        {"36 version 2 is accepted", kClientIp, 36, u16(2) + nodeRecord, dgram(22, u16(4662)), 1},
        {"a second 36 adds no buddy", kClientIp, 36, u16(1) + nodeRecord, dgram(22, u16(4662)), 1},
        {"21 adds a short buddy", kClientIp, 21, raw(idOf(0x35)) + u32(5) + u16(6) + u8(7), dgram(22, u16(4662)), 2},
        {"a second 21 adds none", kClientIp, 21, raw(idOf(0x35)) + u32(5) + u16(6) + u8(7), dgram(22, u16(4662)), 2},
        {"21 cut short is dropped", kClientIp, 21, raw(idOf(0x36)) + u32(5), "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        from(c.ip, kClientUdp, c.opcode, c.payload);
        const auto sent = datagrams();
        if (c.answer.empty()) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(1u, sent.size());
            EXPECT_EQ(c.answer, sent[0]);
        }
        EXPECT_EQ(c.buddiesAfter, buddies.buddyCount());
    }
    ASSERT_TRUE(buddies.findBuddy(id));
    EXPECT_EQ(Buddy::kAskedByNode, buddies.findBuddy(id)->kind);
    EXPECT_EQ(kClientIp, buddies.findBuddy(id)->address);
    EXPECT_EQ(Buddy::kAskedShort, buddies.findBuddy(idOf(0x35))->kind);
    // The request came from kClientIp, yet the short form leaves the address at 0: it is not
    // filled in from the sender.
    EXPECT_EQ(0u, buddies.findBuddy(idOf(0x35))->address);
}

// Follows one buddy from connecting to leaving. The same asker tries each way to have the client
// call back, and each step checks both ends: the answer to the asker and the frame to the client.
TEST_F(BuddyFixture, ConnectedBuddyHearsItsAddressAndRelaysCallRequests)
{
    const Hash128 id = idOf(0x33);
    FrameConnection& client = connectedBuddy(id);
    EXPECT_EQ(1, client.uses) << "held in use, so that it never closes as idle";
    // The client is told the address and port its connection comes from, so 40000 is expected and
    // not its door port 7777.
    EXPECT_EQ(std::vector<std::string>{frameOf("c" + u32(kClientIp) + u16(kClientSocketPort))}, client.take());
    // The request's record held only the datagram port 6007; the door port becomes known from the
    // peer data of the connection.
    EXPECT_EQ(uint32_t(kClientTcp), buddies.findBuddy(id)->tcpPort);

    struct Case {
        const char* what;
        uint8_t opcode;
        std::string payload;
        std::string answer;  // datagram to the asker
        std::string relayed; // frame to the client
    };
    // The length decides how a 24 is read: 16 + 2 = 18 bytes is the short form, 16 + 4 + 2 + 1 + 2
    // = 25 the long one, and 19 is dropped. In the long form the port is the last two bytes, 5555;
    // the 9, 8 and 7 before it are not relayed, and the address sent on is the sender's own. A 37
    // with port 0 introduces both sides by datagram port: the asker gets 6007 in a 38 and the
    // client gets 3001 with flag 1.
    const Case cases[] = {
        {"24, short form", 24, raw(id) + u16(4662), dgram(25, raw(id)), frameOf("Z" + u32(kAskerIp) + u16(4662))},
        {"24, long form", 24, raw(id) + u32(9) + u16(8) + u8(7) + u16(5555), dgram(25, raw(id)),
         frameOf("Z" + u32(kAskerIp) + u16(5555))},
        {"24 of another length", 24, raw(id) + u16(4662) + u8(0), "", ""},
        {"24 for an unknown client", 24, raw(idOf(0x99)) + u16(4662), dgram(26, raw(idOf(0x99))), ""},
        {"37 with a port", 37, raw(id) + u16(5000), dgram(25, raw(id)),
         frameOf("Z" + u32(kAskerIp) + u16(5000) + u8(0))},
        {"37 without a port", 37, raw(id) + u16(0), dgram(38, raw(id) + u32(kClientIp) + u16(kClientUdp)),
         frameOf("Z" + u32(kAskerIp) + u16(kAskerUdp) + u8(1))},
        {"37 for an unknown client", 37, raw(idOf(0x99)) + u16(5000), dgram(26, raw(idOf(0x99))), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        from(kAskerIp, kAskerUdp, c.opcode, c.payload);
        const auto sent = datagrams();
        // Taken for each row, also where nothing is expected, so that a stray frame fails its own
        // row and does not spill into the next.
        const auto frames = client.take();
        EXPECT_EQ(c.answer.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.answer}, sent);
        EXPECT_EQ(c.relayed.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.relayed}, frames);
    }

    // Over TCP: 'o' relays as 'Z' with the version as flag and answers 'p'
    // with the client's datagram port (version 2) or its TCP port.
    FrameConnection asker(user(idOf(0x44), 1, 5151), kAskerIp, 45000);
    buddies.relayCallRequest(&asker, id, 0, 0, 1);
    EXPECT_EQ(std::vector<std::string>{frameOf("Z" + u32(kAskerIp) + u16(5151) + u8(1))}, client.take())
        << "address 0: the asker's socket address (its record holds a low ID) and its door port";
    EXPECT_EQ(std::vector<std::string>{frameOf("p" + raw(id) + u32(kClientIp) + u16(kClientTcp))}, asker.take());
    buddies.relayCallRequest(&asker, id, ipOf(40, 1, 1, 1), 6000, 2);
    EXPECT_EQ(std::vector<std::string>{frameOf("Z" + u32(ipOf(40, 1, 1, 1)) + u16(6000) + u8(2))}, client.take());
    EXPECT_EQ(std::vector<std::string>{frameOf("p" + raw(id) + u32(kClientIp) + u16(kClientUdp))}, asker.take());
    buddies.relayCallRequest(&asker, idOf(0x99), 0, 0, 1);
    EXPECT_EQ(std::vector<std::string>{frameOf("q" + raw(idOf(0x99)))}, asker.take());

    // The client leaves: the buddy goes with its reference.
    buddies.onConnectionRemoved(&client);
    // Both counts have to be back at 0, or the list would still hold a connection that its owner
    // is about to destroy.
    EXPECT_EQ(0, client.uses);
    EXPECT_EQ(0, client.holds);
    EXPECT_EQ(0u, buddies.buddyCount());
    // The same request was answered with 25 while the client was connected; now its ID is as
    // unknown as one that never asked.
    from(kAskerIp, kAskerUdp, 24, raw(id) + u16(4662));
    EXPECT_EQ(std::vector<std::string>{dgram(26, raw(id))}, datagrams());
}

// Opcode 34 asks how many nodes this node is buddy of: 35 answers the
// buddies it holds, as they come and go.
TEST_F(BuddyFixture, TheBuddyCountAnswerCountsTheBuddiesServed)
{
    // Sends a 34 and reads the count from the answer: protocol byte, opcode 35 and four bytes,
    // lowest first, so 03 00 00 00 gives 3. Anything else, also a second datagram left over from
    // earlier, gives -1, which no real count can equal. The top byte is widened to unsigned before
    // its shift so that a large count stays positive.
    auto count = [&] {
        from(kAskerIp, kAskerUdp, 34, "");
        const auto sent = datagrams();
        return sent.size() == 1 && sent[0].size() == 6 && uint8_t(sent[0][1]) == 35
                   ? int64_t(uint8_t(sent[0][2]) | uint8_t(sent[0][3]) << 8 | uint8_t(sent[0][4]) << 16 |
                             uint32_t(uint8_t(sent[0][5])) << 24)
                   : -1;
    };
    EXPECT_EQ(0, count());
    FrameConnection& first = connectedBuddy(idOf(0x41));
    connectedBuddy(idOf(0x42));
    from(kClientIp, kClientUdp, 21, raw(idOf(0x43)) + u32(5) + u16(6) + u8(7));  // never connects
    // Removes the 22 that answered the request; left there, count() would see two datagrams and
    // return -1.
    node.take();
    // The buddy that only asked counts as much as the two that connected.
    EXPECT_EQ(3, count());
    buddies.onConnectionRemoved(&first);
    EXPECT_EQ(2, count());
}

TEST_F(BuddyFixture, TheListingNamesAConnectedBuddyAndGivesTheIdOfOneNotYetConnected)
{
    FrameConnection& client = connectedBuddy(idOf(0x41));
    // The name is set after the connection was announced, so the listing has to read it from the
    // peer when it prints and not from a copy made earlier.
    client.peer.setName("near one");
    const uint32_t waiting = kClientIp + 1;
    from(waiting, kClientUdp, flock_op::kAskBuddy, u16(2) + record(Node(idOf(0x42), waiting, kClientUdp, 0)));
    node.take();
    // Made after the set-up, so that only the lines of dump() are caught, and it gives the former
    // UI back when the test ends.
    LineCapture ui;
    buddies.dump();
    EXPECT_EQ((std::vector<std::string>{"Buddies:", "near one", idOf(0x42).toHexString()}), ui.take());
}

// The reverse of connectedBuddy(): here the connection exists before the request, so it is the
// request that has to join the two.
TEST_F(BuddyFixture, ClientConnectedBeforeItAsksIsTheBuddyAtOnce)
{
    // It connected to test this node's door, then asked to be relayed.
    const Hash128 id = idOf(0x37);
    FrameConnection client(user(id, kClientIp, kClientTcp), kClientIp, kClientSocketPort);
    service.addConnection(&client);
    buddies.onConnectionAdded(&client);
    // No buddy has this ID yet, so the client is not told its address.
    EXPECT_TRUE(client.take().empty());
    from(kClientIp, kClientUdp, flock_op::kAskBuddy, u16(2) + record(Node(id, kClientIp, kClientUdp, 0)));
    EXPECT_EQ(std::vector<std::string>{dgram(22, u16(4662))}, datagrams());
    // The request alone brings on the 'c' frame and the use count that onConnectionAdded() brings
    // on when the client asks first.
    EXPECT_EQ(std::vector<std::string>{frameOf("c" + u32(kClientIp) + u16(kClientSocketPort))}, client.take());
    EXPECT_EQ(1, client.uses);
    from(kAskerIp, kAskerUdp, 24, raw(id) + u16(4662));
    EXPECT_EQ(std::vector<std::string>{dgram(25, raw(id))}, datagrams());
    EXPECT_EQ(std::vector<std::string>{frameOf("Z" + u32(kAskerIp) + u16(4662))}, client.take());
    // The client is a local of this test, so both the service and the list have to let go of it
    // before the test returns.
    service.removeConnection(&client);
    buddies.onConnectionRemoved(&client);
    EXPECT_EQ(0, client.uses);
}

// Looks at which role a connection is kept for. The role must come with the buddy whatever the
// order of asking and connecting, and must go again when the connection is removed.
TEST_F(BuddyFixture, OnlyTheConnectionOfABuddyServedIsKeptForThatRoleAndOnlyWhileItIs)
{
    // Connected after asking, or before: kept while it is a buddy.
    FrameConnection& later = connectedBuddy(idOf(0x41));
    EXPECT_TRUE(later.keptFor(KeptRole::ServedBuddy));
    FrameConnection earlier(user(idOf(0x42), kClientIp, kClientTcp), kClientIp, kClientSocketPort + 1);
    service.addConnection(&earlier);
    buddies.onConnectionAdded(&earlier);
    EXPECT_FALSE(earlier.keptFor(KeptRole::ServedBuddy)) << "not asked yet";
    from(kClientIp, kClientUdp, flock_op::kAskBuddy, u16(2) + record(Node(idOf(0x42), kClientIp, kClientUdp, 0)));
    EXPECT_TRUE(earlier.keptFor(KeptRole::ServedBuddy));
    // A peer that never asked, or asked under another ID, is kept for nothing.
    FrameConnection stranger(user(idOf(0x43), kClientIp, kClientTcp), kClientIp, kClientSocketPort + 2);
    buddies.onConnectionAdded(&stranger);
    // Checks each of these roles, so a stranger put under a wrong one is noticed as well.
    for (KeptRole role : {KeptRole::ServedBuddy, KeptRole::OwnBuddy, KeptRole::FriendChat})
        EXPECT_FALSE(stranger.keptFor(role));
    // Gone, it is let go (once: a second let-go would stop the test).
    service.removeConnection(&earlier);
    buddies.onConnectionRemoved(&earlier);
    EXPECT_FALSE(earlier.keptFor(KeptRole::ServedBuddy));
    EXPECT_EQ(0, earlier.uses);
    buddies.onConnectionRemoved(&later);
    EXPECT_FALSE(later.keptFor(KeptRole::ServedBuddy));
}

// A buddy added by the short form 21 has no address or datagram port on record, even once it is
// connected, and the answers have to allow for that.
TEST_F(BuddyFixture, ShortBuddyHearsNoAddressAndCannotBeCalledOnItsDatagramPort)
{
    const Hash128 id = idOf(0x35);
    from(kClientIp, kClientUdp, 21, raw(id) + u32(0) + u16(0) + u8(0));
    node.take();
    FrameConnection client(user(id, kClientIp, kClientTcp), kClientIp, kClientSocketPort);
    buddies.onConnectionAdded(&client);
    // Unlike a buddy that asked with 36, this one gets no 'c' frame when it connects.
    EXPECT_TRUE(client.take().empty());
    from(kAskerIp, kAskerUdp, 37, raw(id) + u16(0));
    // Port 0 asks for the client's datagram address, which is not known here, so the asker gets
    // the same 26 as for an unknown client and nothing is relayed.
    EXPECT_EQ(std::vector<std::string>{dgram(26, raw(id))}, datagrams());
    EXPECT_TRUE(client.take().empty());
    buddies.onConnectionRemoved(&client);
}

// Each row asks this node to test a door and then plays out one outcome of the connect. The 28
// comes first each time; then 29 means reached, 30 means not reached, and silence means that the
// outcome proves neither.
TEST_F(BuddyFixture, TesterAnswersByTheOutcomeOfItsConnect)
{
    const uint32_t tested = ipOf(20, 0, 0, 9);
    const uint16_t udp = 5009;
    const uint16_t door = 7000;
    // What happens once the request is in: the two names ending in Before set up a connection that
    // the service already has, the others are events announced afterwards.
    enum Then { kConnected, kConnectFailed, kIncomingOnly, kNothing, kMadeBefore, kIncomingBefore };
    struct Case {
        const char* what;
        int status;
        uint16_t door;
        Then then;
        std::vector<std::string> after;  // datagrams after 28
        std::vector<std::string> frames;
        size_t connects;
    };
    // The rows set a failed connect apart from one that says nothing of the door. A refusal or
    // door port 0 gives 30, while having no room, or a connection that came from the tested node,
    // gives no verdict at all. For port 0 no connect may even be tried, hence the count of 0.
    const Case cases[] = {
        {"connect made", kConnectPending, door, kConnected, {dgram(29)}, {frameOf("d" + u32(tested))}, 1},
        {"connect failed", kConnectPending, door, kConnectFailed, {dgram(30)}, {}, 1},
        {"refused at once", kConnectRefused, door, kNothing, {dgram(30)}, {}, 1},
        {"connected already to the door by this node", kConnectExists, door, kMadeBefore, {dgram(29)},
         {frameOf("d" + u32(tested))}, 1},
        {"connected already by the tested node says nothing", kConnectExists, door, kIncomingBefore, {}, {}, 1},
        {"no room says nothing", kConnectNoRoom, door, kNothing, {}, {}, 1},
        {"door port 0 cannot be reached", kConnectPending, 0, kNothing, {dgram(30)}, {}, 0},
        {"the tested node connecting here proves nothing", kConnectPending, door, kIncomingOnly, {}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service.connects.clear();
        // The two differ only in the far port: 7000 is the tested door, so that connection proves
        // it open, while 41000 is a port the tested node used to connect out.
        FrameConnection made(user(idOf(0x50), tested, door), tested, door);
        FrameConnection incoming(user(idOf(0x50), tested, door), tested, 41000);
        service.nextStatus = c.status;
        service.existing = c.then == kMadeBefore ? &made : c.then == kIncomingBefore ? &incoming : nullptr;
        // A verified sender is tested at once. Without this the request would first bring a hello,
        // and the 28 would not be the first datagram.
        node.server->budget().markVerified(tested, udp);
        from(tested, udp, 27, u16(c.door));
        std::vector<std::string> sent = datagrams();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(dgram(28, u32(tested)), sent[0]);
        // Only the verdict is left to compare. It may already be here, as for a connect refused at
        // once, or it may follow the event below, so both batches go into one list.
        sent.erase(sent.begin());
        ASSERT_EQ(c.connects, service.connects.size());
        if (c.connects) {
            EXPECT_EQ(tested, service.connects[0].ip);
            EXPECT_EQ(c.door, service.connects[0].port);
        }
        if (c.then == kConnected) buddies.onConnectionAdded(&made);
        if (c.then == kIncomingOnly) buddies.onConnectionAdded(&incoming);
        if (c.then == kConnectFailed) {
            // The failed peer carries no ID from the test, since none was learnt; address and door
            // are what tie it to the request.
            UserMeta failed = user(Hash128(), tested, door);
            buddies.onConnectionEvent(&failed);
        }
        for (const std::string& d : datagrams()) sent.push_back(d);
        EXPECT_EQ(c.after, sent);
        EXPECT_EQ(c.frames, made.take());
        EXPECT_TRUE(incoming.take().empty());
        // The incoming connection neither passes nor fails the test, so it is the one outcome here
        // that leaves it waiting.
        EXPECT_EQ(c.then == kIncomingOnly ? 1u : 0u, buddies.pendingTests());
        // The next case starts clean: the test left open here ends unanswered.
        node.clock.advance(BuddyList::kTestLifeMs);
        // Door port 0 starts no test of its own, so once the lifetime has passed the count after
        // this request has to be 0.
        from(tested, udp, 27, u16(0));
        node.take();
        EXPECT_EQ(0u, buddies.pendingTests());
        // All rows use the same address, so the gap kept between tests of one address is passed
        // too, and no row depends on the one before.
        node.clock.advance(PendingTests::kAddressGapMs);
    }
}

// Two floods, one after the other: buddy requests from many addresses, then firewall tests from
// many ports of one address. Limits are checked inside the loops, so going over one even for a
// moment fails.
TEST_F(BuddyFixture, FloodsOfRequestsKeepBothListsBoundedAndHonestPeersServed)
{
    const Hash128 honest = idOf(0x33);
    FrameConnection& client = connectedBuddy(honest);
    client.take();
    for (uint32_t i = 0; i < 10000; ++i) {
        Hash128 id = idOf(uint8_t(i), uint8_t(i >> 8));
        // Keeps the made-up IDs apart from the honest one: for i = 0x33 the first byte is 0x33 and
        // the last 0, which would otherwise be exactly idOf(0x33).
        id[7] = 0xEE;
        // Different for each i: the last one, 9999, gives 50.39.15.1. A limit per address would
        // therefore not be what holds the list down.
        const uint32_t ip = ipOf(50, uint8_t(i >> 8), uint8_t(i), 1);
        if (i % 2) from(ip, uint16_t(1000 + i), 21, raw(id) + u32(0) + u16(0) + u8(0));
        else from(ip, uint16_t(1000 + i), 36, u16(2) + record(Node(id, ip, 1000 + i, 0)));
        ASSERT_LE(buddies.buddyCount(), BuddyList::kMaxBuddies);
    }
    node.take();
    ASSERT_TRUE(buddies.findBuddy(honest)) << "a connected buddy is never pushed out";
    from(kAskerIp, kAskerUdp, 24, raw(honest) + u16(4662));
    EXPECT_EQ(std::vector<std::string>{dgram(25, raw(honest))}, datagrams());
    // The connection was emptied before the flood, so this one frame is the relayed request and
    // the flood itself sent the client nothing.
    EXPECT_EQ(1u, client.take().size());

    // Firewall tests from every port of one address, for doors that never
    // connect: one test, one hello to verify the sender, one 28.
    service.nextStatus = kConnectPending;
    for (uint32_t i = 0; i < 10000; ++i) {
        // Both the sender's port and the door change each time, so the single pending test shows
        // that requests are counted by address alone.
        from(ipOf(60, 0, 0, 1), uint16_t(2000 + i), 27, u16(uint16_t(3000 + i)));
        ASSERT_LE(buddies.pendingTests(), 1u);
    }
    std::vector<Sent> sent = node.take();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(flock_op::kHello, sent[0].opcode());
    EXPECT_EQ(dgram(28, u32(ipOf(60, 0, 0, 1))), sent[1].bytes);
    EXPECT_TRUE(service.connects.empty()) << "no connect before the sender is verified";
    buddies.onConnectionRemoved(&client);
}

// Goes through the limits on outgoing connects in turn: how many at once, one at a time for each
// address, and none before the sender has answered a hello.
TEST_F(BuddyFixture, TestConnectsAreFewAndGoOnlyToVerifiedSenders)
{
    service.nextStatus = kConnectPending;
    // Verified senders on many addresses: kMaxPendingTests connects at once.
    for (uint8_t i = 1; i <= 20; ++i) {
        node.server->budget().markVerified(ipOf(61, 0, 0, i), 2000);
        from(ipOf(61, 0, 0, i), 2000, 27, u16(3000));
    }
    // Twenty addresses asked, and exactly the limit was tried: the rest are turned away and not
    // queued as further pending tests.
    EXPECT_EQ(BuddyList::kMaxPendingTests, service.connects.size());
    EXPECT_EQ(BuddyList::kMaxPendingTests, buddies.pendingTests());
    // Failed connects end their tests (30 each); a verified address that
    // asks again is tested again, one test at a time.
    for (const ScriptedService::Connect& c : std::vector<ScriptedService::Connect>(service.connects)) {
        UserMeta failed = user(Hash128(), c.ip, c.port);
        buddies.onConnectionEvent(&failed);
    }
    EXPECT_EQ(0u, buddies.pendingTests());
    node.take();
    service.connects.clear();
    from(ipOf(61, 0, 0, 1), 2000, 27, u16(3001));
    from(ipOf(61, 0, 0, 1), 2000, 27, u16(3002));
    from(ipOf(61, 0, 0, 9), 2000, 27, u16(3000));
    // Three requests, two connects: the one for door 3002 came while the test of 3001 for the same
    // address was still open.
    ASSERT_EQ(2u, service.connects.size());
    EXPECT_EQ(ipOf(61, 0, 0, 1), service.connects[0].ip);
    EXPECT_EQ(3001u, service.connects[0].port);
    EXPECT_EQ(ipOf(61, 0, 0, 9), service.connects[1].ip);

    // An unverified sender is sent a hello; its test starts when it is
    // answered, and is dropped unsaid when it is not.
    node.take();
    service.connects.clear();
    const uint32_t honest = ipOf(62, 0, 0, 1), forged = ipOf(62, 0, 0, 2);
    // Lets the two tests just started run out, so that the single pending test expected further
    // down can only be the honest sender's.
    node.clock.advance(BuddyList::kTestLifeMs);
    from(honest, 2000, 27, u16(3000));
    from(forged, 2000, 27, u16(3000));
    std::vector<Sent> sent = node.take();
    // Two datagrams for each sender, the hello and then the 28, which is why the hellos are at 0
    // and 2.
    ASSERT_EQ(4u, sent.size());
    EXPECT_EQ(flock_op::kHello, sent[0].opcode());
    EXPECT_EQ(flock_op::kHello, sent[2].opcode());
    EXPECT_TRUE(service.connects.empty());
    // Comes from the address and port the hello went to. The connect is made while this answer is
    // handled, with no clock step needed.
    from(honest, 2000, flock_op::kHelloAnswer, "");
    ASSERT_EQ(1u, service.connects.size());
    EXPECT_EQ(honest, service.connects[0].ip);
    // step() and not clock.advance(), because the timeout is noticed by the tasks that step()
    // runs; the extra millisecond puts the time past the limit and not just on it.
    node.step(PendingTests::kVerifyTimeoutMs + 1);
    EXPECT_EQ(1u, buddies.pendingTests()) << "the forged sender's test is gone";
    EXPECT_EQ(1u, service.connects.size());
    EXPECT_TRUE(node.take().empty());
    // The forged address is sent no further hello until its gap is over.
    from(forged, 2001, 27, u16(3000));
    // Port 2001 has not been used before, so the silence shows that the gap holds for the address
    // and not for each port.
    EXPECT_TRUE(node.take().empty());
    node.clock.advance(PendingTests::kAddressGapMs);
    from(forged, 2001, 27, u16(3000));
    sent = node.take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(flock_op::kHello, sent[0].opcode());
}

// 'o' floods over TCP: a request for a client that is not here is answered
// 'q' and leaves nothing behind; the client's own requests keep being relayed.
TEST_F(BuddyFixture, FloodOfTcpCallRequestsLeavesNothingBehind)
{
    const Hash128 honest = idOf(0x33);
    FrameConnection& client = connectedBuddy(honest);
    client.take();
    FrameConnection asker(user(idOf(0x44), 1, 5151), kAskerIp, 45000);
    for (uint32_t i = 0; i < 10000; ++i) {
        Hash128 stranger = idOf(uint8_t(i), uint8_t(i >> 8));
        // As in the datagram flood, this byte keeps i = 0x33 from producing the honest client's
        // own ID.
        stranger[7] = 0xEE;
        buddies.relayCallRequest(&asker, stranger, ipOf(50, uint8_t(i >> 8), uint8_t(i), 1), uint16_t(1000 + i), 1);
    }
    // One 'q' for each request: the flood is answered in full, and it is only what would stay
    // behind that has to be nothing.
    EXPECT_EQ(10000u, asker.take().size());
    EXPECT_TRUE(client.take().empty()) << "nothing relayed for strangers";
    EXPECT_EQ(1u, buddies.buddyCount());
    // The asker is a local here, so a reference kept by the list would outlive it.
    EXPECT_EQ(0, asker.holds) << "no reference kept on the asker";
    buddies.relayCallRequest(&asker, honest, ipOf(40, 1, 1, 1), 6000, 1);
    EXPECT_EQ(std::vector<std::string>{frameOf("Z" + u32(ipOf(40, 1, 1, 1)) + u16(6000) + u8(1))}, client.take());
    // The request has version 1, so the answer names the client's door port 7777 and not its
    // datagram port.
    EXPECT_EQ(std::vector<std::string>{frameOf("p" + raw(honest) + u32(kClientIp) + u16(kClientTcp))}, asker.take());
    buddies.onConnectionRemoved(&client);
}

}  // namespace
