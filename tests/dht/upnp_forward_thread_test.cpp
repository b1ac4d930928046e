// The port forwarding of a firewalled node with a mapper that is available:
// the thread maps both ports and posts its done message, which starts the
// firewall test over; the next verdict then decides (open when the mapping
// worked, the buddy search when it did not, without a second mapping).
#include "dht/reach/UPnPForwardThread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakePortMapper.h"
#include "LineCapture.h"
#include "WaitFor.h"
#include "ProtocolTestNode.h"
#include "core/app/Application.h"
#include "core/app/UserCommand.h"
#include "dht/FlockCommands.h"
#include "dht/FlockGateway.h"
#include "i4min/threads/i4_threads.h"
#include "net/ConnectionOptions.h"

using namespace dhttest;

namespace {

using Calls = std::vector<std::string>;

// Runs the forwarding thread against a fake mapper and follows the firewall task through its
// states: a firewalled verdict starts the mapping, the done message sets the task back to testing,
// and the next verdict settles it. The thread only posts its message; the state changes when
// finishForwarding() runs the queue on the test's own thread, so the states in between can be
// checked without a race. kForwarding is the sequence of mapper calls one run makes, with 4000 as
// the node's port and 4711 as that of the connection options.
const Calls kForwarding = {"discover", "ports 0:4000:4000 1:4711:4711", "add 0 4000 4000", "add 1 4711 4711",
                           "release"};

class ForwardingTest : public ::testing::Test {
protected:
    ForwardingTest() : gateway(nullptr, nullptr)
    {
        gateway.context().endpoint = &endpoint;
        gateway.context().ownId = idOf(0x77);
        gateway.context().ownPort = 4000;
        theConnectionOptions().you().setPort(4711);
        // The switch allows mapping, and a pause of 0 spares the tests a wait in real time.
        gateway.setPortMappingSwitch([] { return true; });
        gateway.setPortForwardPauseMs(0);
        // The count is taken before a test starts a forwarding thread, so a return to it means
        // that the thread has ended.
        threadsBefore = i4_get_running_thread_count();
    }

    // Waits until the forwarding thread has ended and its message is queued,
    // then runs the message.
    void finishForwarding()
    {
        // Both halves are needed: the thread posts while it is still running, so a queued message
        // does not prove that it has ended, and a low count does not prove that it reported.
        waitFor([&] { return app.messageQ().pending() != 0 && i4_get_running_thread_count() <= threadsBefore; });
        ASSERT_EQ(1u, app.messageQ().pending()) << "the thread posted no done message";
        ASSERT_EQ(threadsBefore, i4_get_running_thread_count()) << "the thread did not end";
        app.messageQ().runAll();
    }

    Application app;
    LineCapture ui;
    RecordingEndpoint endpoint;
    FlockGateway gateway;
    uint32_t threadsBefore = 0;
};

TEST_F(ForwardingTest, MappedOrNotTheTestStartsOverAndTheNextVerdictDecides)
{
    struct Case {
        const char* name;
        bool mappingWorks;
        uint32_t nextVerdict;
        uint32_t endState;
    } cases[] = {
        {"mapping succeeds", true, FirewallTask::kOpen, FirewallTask::kDone},
        {"mapping fails", false, FirewallTask::kFirewalled, FirewallTask::kLookingForBuddy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePortMapper mapper(true, c.mappingWorks);
        // The gateway lives through both passes and remembers the attempt of the first. Without
        // this reset the firewalled verdict below would lead to the buddy search instead of a new
        // mapping.
        gateway.firewall().clearPortMappingTried();
        // Empties the captured lines, so that the comparison below sees only those of this pass.
        ui.take();
        gateway.retest();
        gateway.reportVerdict(FirewallTask::kFirewalled);
        EXPECT_EQ(FirewallTask::kPortMapping, gateway.firewall().state());
        EXPECT_EQ(2u, gateway.firewallState());
        EXPECT_EQ(Calls{"Trying UPnP..."}, ui.take());

        finishForwarding();
        EXPECT_EQ(kForwarding, mapper.calls());
        EXPECT_EQ(FirewallTask::kTesting, gateway.firewall().state());

        gateway.reportVerdict(c.nextVerdict);
        EXPECT_EQ(c.endState, gateway.firewall().state());
        EXPECT_EQ(c.nextVerdict, gateway.firewallState());
        EXPECT_EQ(kForwarding, mapper.calls()) << "mapped once only";
        EXPECT_EQ(0u, app.messageQ().pending());
    }
}

TEST_F(ForwardingTest, TheTestCommandMapsOnlyThroughAnAvailableMapper)
{
    UPnPTestSC command("upnptest");
    UserCommand line("upnptest");

    // No mapper: nothing happens but the attempt counts.
    EXPECT_TRUE(command.matchAndRun(line));
    EXPECT_TRUE(gateway.firewall().portMappingTried());
    EXPECT_EQ(FirewallTask::kWait, gateway.firewall().state());
    EXPECT_TRUE(ui.take().empty());
    {
        // The mapper is not passed to the gateway; its existence is enough. The block ends this
        // one before the available one is made.
        FakePortMapper unavailable(false, true);
        UserCommand again("upnptest");
        EXPECT_TRUE(command.matchAndRun(again));
        EXPECT_EQ(FirewallTask::kWait, gateway.firewall().state());
        // The list is empty, so not even a discovery was tried.
        EXPECT_TRUE(unavailable.calls().empty());
    }

    FakePortMapper mapper(true, true);
    UserCommand now("upnptest");
    // The attempt was marked as tried by the first run, yet the command maps again, since unlike a
    // verdict it does not heed the mark.
    EXPECT_TRUE(command.matchAndRun(now));
    EXPECT_EQ(Calls{"Trying UPnP..."}, ui.take());
    EXPECT_EQ(FirewallTask::kPortMapping, gateway.firewall().state());
    finishForwarding();
    EXPECT_EQ(kForwarding, mapper.calls());
    EXPECT_EQ(FirewallTask::kTesting, gateway.firewall().state());
}

TEST_F(ForwardingTest, WithoutAMapperTheThreadEndsAtOnceAndStillReports)
{
    // Launched directly and not through the gateway, so the task never entered kPortMapping; the
    // done message takes it to kTesting all the same.
    ASSERT_TRUE(UPnPForwardThread::launch(4000, 4711, 0));
    finishForwarding();
    EXPECT_EQ(FirewallTask::kTesting, gateway.firewall().state());
}

}  // namespace
