// Which call-back requests ('Z') a firewalled client obeys: only those that
// come over its buddy connection, name an address a peer can have, and were
// not obeyed for the same address and port lately. And the own address told
// by a peer ('k'): a low ID is no address and restarts nothing.
#include "dht/FlockGateway.h"

#include <gtest/gtest.h>

#include <string>

#include "BuddyTestKit.h"
#include "ProtocolTestNode.h"
#include "core/records/TagIdTable.h"
#include "dht/reach/FlockConMessageHandler.h"
#include "net/peer/PeerOpcodes.h"
#include "i4min/file/i4_ram_file.h"
#include "net/ConnectionOptions.h"
#include "net/PersistedBlacklist.h"

using namespace dhttest;
using namespace buddytest;

namespace {

// Runs a real FlockGateway and its firewall task on a recording endpoint and a clock moved by
// hand. withBuddy() walks the firewall task to a connected buddy, after which requests go straight
// to mayCallBack() or arrive as TCP messages through a FlockConMessageHandler. The own address,
// the blacklist and the connection service are global, so the tests put them back when they are
// done.
const uint32_t kBuddyIp = ipOf(20, 0, 0, 2);
const uint16_t kBuddyUdp = 6002;
const uint16_t kBuddyTcp = 7002;

class GateFixture : public ::testing::Test {
protected:
    GateFixture() : gateway(nullptr, nullptr)
    {
        initSpecialTagTable();
        // The gateway is built with null arguments; its context gets the endpoint, the clock and
        // the ID before any test uses it.
        gateway.context().endpoint = &endpoint;
        gateway.context().clock = &clock;
        gateway.context().ownId = idOf(0x77);
        theConnectionOptions().you().setPort(4711);
        theConnectionOptions().you().setAddress(0);
    }
    ~GateFixture() override
    {
        // The connection is the last member and dies before the gateway, so the firewall task has
        // to let go of it first. This also runs when no buddy ever connected.
        gateway.firewall().onConnectionRemoved(&buddyConnection);
        theConnectionOptions().you().setAddress(0);
    }

    // Firewalled, with the tester as buddy, connected.
    void withBuddy()
    {
        FirewallTask& firewall = gateway.firewall();
        firewall.retest();
        const Node tester(idOf(0x10), kBuddyIp, kBuddyUdp, 0);
        firewall.decide(FirewallTask::kFirewalled, &tester);
        const std::string payload = u16(kBuddyTcp);
        i4_ram_file_class stream(const_cast<char*>(payload.data()), int64_t(payload.size()), 0);
        const i4_tcpip_address sender(kBuddyIp, kBuddyUdp);
        UDPMessage accepted;
        accepted.opcode = 22;
        accepted.stream = &stream;
        accepted.sender = &sender;
        accepted.length = 2;
        firewall.onMessage(accepted);
        firewall.onConnectionAdded(&buddyConnection);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(&buddyConnection, firewall.buddyConnection());
    }
    void tcp(uint8_t opcode, const std::string& payload)
    {
        FlockConMessageHandler handler(gateway);
        i4_ram_file_class stream(const_cast<char*>(payload.data()), int64_t(payload.size()), 0);
        // No sender is passed, so this suits only messages handled without one.
        handler.handleMessage(nullptr, opcode, &stream);
    }

    // Endpoint and clock come before the gateway, whose context points to them, and so outlive it.
    RecordingEndpoint endpoint;
    SteppedFlockClock clock;
    FlockGateway gateway;
    FrameConnection buddyConnection{user(idOf(0x60), kBuddyIp, kBuddyTcp), kBuddyIp, kBuddyTcp};
};

TEST_F(GateFixture, CallBacksAreObeyedOnlyFromTheBuddyTowardsPeerAddressesOnceAMinute)
{
    const uint32_t asker = ipOf(30, 1, 1, 1);
    EXPECT_FALSE(gateway.mayCallBack(&buddyConnection, asker, 4662)) << "no buddy yet";
    withBuddy();
    EXPECT_EQ(1, buddyConnection.holds);
    EXPECT_EQ(1u, theConnectionOptions().you().address()) << "the own record holds the low ID the hello announces";
    FrameConnection stranger(user(idOf(0x61), ipOf(20, 0, 0, 3), 7003), ipOf(20, 0, 0, 3), 7003);
    struct Case {
        const char* what;
        ConnectionInterface* from;
        uint32_t ip;
        uint16_t port;
        bool obeyed;
    };
    // The rows share one gateway and the clock stands still, so their order counts. The first two
    // are refused for the same address and port that the buddy row then gets through: a refusal
    // starts no quiet time. "The same again" has to follow the obeyed row.
    const Case cases[] = {
        {"from a peer that is not the buddy", &stranger, asker, 4662, false},
        {"no connection", nullptr, asker, 4662, false},
        {"a low ID", &buddyConnection, 0x00FFFFFF, 4662, false},
        {"10/8", &buddyConnection, ipOf(10, 1, 2, 3), 4662, false},
        {"192.168/16", &buddyConnection, ipOf(192, 168, 1, 1), 4662, false},
        {"172.16/12", &buddyConnection, ipOf(172, 20, 1, 1), 4662, false},
        {"port 0", &buddyConnection, asker, 0, false},
        {"blacklisted", &buddyConnection, ipOf(50, 6, 7, 8), 4662, false},
        {"from the buddy", &buddyConnection, asker, 4662, true},
        {"the same again", &buddyConnection, asker, 4662, false},
        {"another port of that address", &buddyConnection, asker, 4663, true},
    };
    theBlacklist.add(ipOf(50, 6, 7, 8), 32, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.obeyed, gateway.mayCallBack(c.from, c.ip, c.port));
    }
    theBlacklist.clear();
    // Exactly the quiet time is enough; not a millisecond more is needed.
    clock.advance(FlockGateway::kCallBackQuietMs);
    EXPECT_TRUE(gateway.mayCallBack(&buddyConnection, asker, 4662)) << "a minute later";

    // A flood of distinct addresses is capped.
    int obeyed = 0;
    for (uint32_t i = 0; i < 1000; ++i) obeyed += gateway.mayCallBack(&buddyConnection, ipOf(40, 0, uint8_t(i >> 8), uint8_t(i)), 5000);
    EXPECT_LT(obeyed, int(FlockGateway::kMaxCallBacks));

    // The buddy gone, nothing is obeyed, and its reference is given back.
    gateway.firewall().onConnectionRemoved(&buddyConnection);
    EXPECT_EQ(0, buddyConnection.holds);
    // Lets the earlier call-backs run out, so the refusal below can come only from the missing
    // buddy.
    clock.advance(FlockGateway::kCallBackQuietMs);
    EXPECT_FALSE(gateway.mayCallBack(&buddyConnection, asker, 4662));
}

TEST_F(GateFixture, OwnAddressToldByAPeerRestartsTheTestOnlyWhenItIsAnAddress)
{
    struct Case {
        const char* what;
        uint32_t told;
        bool restarts;
        uint32_t ownAfter;
    };
    // 0 lies below the low ID limit just as 5 does, but is handled apart: it restarts the test and
    // leaves the own address at 0.
    const Case cases[] = {
        {"a low ID", 5, false, 0},
        {"the largest low ID", 0x00FFFFFF, false, 0},
        {"0: the test restarts", 0, true, 0},
        {"an address becomes the own one", ipOf(30, 2, 2, 2), true, ipOf(30, 2, 2, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a finished test, otherwise a restart could not be told from a test
        // still running.
        gateway.firewall().decide(FirewallTask::kOpen, nullptr);
        ASSERT_EQ(FirewallTask::kDone, gateway.firewall().state());
        theConnectionOptions().you().setAddress(0);
        tcp(peer_op::addressReport, u32(c.told));
        EXPECT_EQ(c.restarts ? FirewallTask::kTesting : FirewallTask::kDone, gateway.firewall().state());
        EXPECT_EQ(c.ownAfter, theConnectionOptions().you().address());
    }
}

TEST_F(GateFixture, ReportedAddressIsKeptOnlyFromTheBuddyAndOnlyWhenItIsAnAddress)
{
    ScriptedService service;
    theConnectionService = &service;
    withBuddy();
    FrameConnection stranger(user(idOf(0x61), ipOf(20, 0, 0, 3), 7003), ipOf(20, 0, 0, 3), 7003);
    // The handler is given only the sender's user record, so both connections are registered for
    // it to be matched against.
    service.addConnection(&buddyConnection);
    service.addConnection(&stranger);
    struct Case {
        const char* what;
        FrameConnection* from;
        uint32_t ip;
        uint32_t keptIp;
    };
    // The kept address carries over from row to row, so the accepted one comes last; placed
    // earlier, it would still be there when the others expect 0.
    const Case cases[] = {
        {"from another peer", &stranger, ipOf(30, 9, 9, 9), 0},
        {"a low ID from the buddy", &buddyConnection, 5, 0},
        {"an address from the buddy", &buddyConnection, ipOf(30, 9, 9, 9), ipOf(30, 9, 9, 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlockConMessageHandler handler(gateway);
        const std::string payload = u32(c.ip) + u16(1234);
        i4_ram_file_class stream(const_cast<char*>(payload.data()), int64_t(payload.size()), 0);
        handler.handleMessage(&c.from->peer, peer_op::tellAddress, &stream);
        EXPECT_EQ(c.keptIp, gateway.firewall().reportedIp());
    }
    // The stranger dies before the service does, so it is taken out first.
    service.removeConnection(&stranger);
    service.removeConnection(&buddyConnection);
    // The service is local to this test; a later user of the global pointer would otherwise reach
    // a dead object.
    theConnectionService = nullptr;
}

}  // namespace
