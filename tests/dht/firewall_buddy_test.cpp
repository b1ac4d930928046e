// The firewalled half of the firewall test on a stepped clock: the buddy
// candidate's acceptance (22), the connect with its 120-second limit, the
// buddy connection and what it brings (buddy address, own low ID, the buddy
// entry, the locator, the waiting source entries), and its loss.
#include "dht/reach/FirewallTask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BuddyTestKit.h"
#include "ProtocolTestNode.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "dht/requests/SearchCallbacks.h"

using namespace dhttest;
using namespace buddytest;

namespace {

// Drives a FirewallTask from the firewalled verdict onward, against a host that records what it is
// told and answers connects as scripted. The fixture leaves the task looking for a buddy, with
// kCandidates[0] asked and one source entry queued. A test then delivers opcode 22 from the
// candidate, which makes the task call connectTo; nextStatus decides whether it waits for
// onConnectionAdded, takes the existing connection at once or turns to the next candidate.
// Requests go out as opcode 36 and are read through buddyRequests, which empties the node's
// record. Time passes through doTask.
class BuddyHost : public FirewallHost {
public:
    explicit BuddyHost(FlockContext& context) : context_(context) {}
    uint16_t doorPort() override { return 4711; }
    // Written through to the shared context, because the tests read the resulting own address from
    // node.context and not from the host.
    void setOwnAddress(uint32_t ip) override { context_.ownIp = ip; }
    void updateLocator() override { ++locatorUpdates; }
    std::string locator() override { return "bcp://locator"; }
    void publish(const Service& entry, bool front, double priority, PublishCallback*) override
    {
        published.push_back({entry, front, priority});
    }
    void unpublish(const Service& entry) override { unpublished.push_back(entry); }
    PublishCallback* sourceCallback() override { return nullptr; }
    void publicizeOwnNode() override {}
    // Keeps a copy of the user, so address and port can be checked after the call. A connection is
    // handed back for kConnectExists alone; with another status the caller gets null and has to go
    // by status.
    ConnectionInterface* connectTo(UserMeta& user, int& status) override
    {
        connects.push_back(user);
        status = nextStatus;
        return nextStatus == kConnectExists ? existing : nullptr;
    }
    void setBuddyAddress(uint32_t ip, uint16_t port) override { buddyAddresses.push_back({ip, port}); }
    void verdictReached(uint32_t) override {}

    struct Published {
        Service entry;
        bool front;
        double priority;
    };
    std::vector<Published> published;
    std::vector<Service> unpublished;
    std::vector<UserMeta> connects;
    std::vector<std::pair<uint32_t, uint16_t>> buddyAddresses;
    int locatorUpdates = 0;
    int nextStatus = kConnectPending;
    ConnectionInterface* existing = nullptr;

private:
    FlockContext& context_;
};

const Node kCandidates[3] = {
    Node(idOf(0x10), ipOf(20, 0, 0, 1), 5001, 0),
    Node(idOf(0x20), ipOf(20, 0, 0, 2), 5002, 0),
    Node(idOf(0x30), ipOf(20, 0, 0, 3), 5003, 0),
};
// Differs from the candidates' UDP ports, 5001 to 5003, so a mix-up of the two kinds of port shows
// in the results.
const uint16_t kBuddyTcp = 7001;

class FirewalledFixture : public ::testing::Test {
protected:
    FirewalledFixture() : node(idOf(0x80), 0, 4000), host(node.context), task(node.context, host)
    {
        task.registerHandlers(*node.dispatch);
        for (const Node& candidate : kCandidates) node.contacts->add(candidate);
        // Queued before there is a verdict, so it has to wait. It is the entry the tests later
        // find published behind the buddy entry.
        task.publishSourceOrQueue(idOf(0xA1));
        // retest starts testing without the initial wait, and decide ends it with the node that is
        // to be asked first. That request is drained by take, so later counts start from zero.
        task.retest();
        task.decide(FirewallTask::kFirewalled, &kCandidates[0]);
        node.take();
    }
    // buddy is declared after task and so destroyed before it. The task has to drop its reference
    // here, while the connection still exists. Without a buddy this passes null.
    ~FirewalledFixture() override { task.onConnectionRemoved(task.buddyConnection()); }
    void from(const Node& sender, const std::string& payload)
    {
        node.deliver(std::string("\xE3") + payload, sender);
    }
    // Taking empties the whole record, so datagrams with other opcodes are dropped too and each
    // call counts from the previous one.
    std::vector<Sent> buddyRequests()
    {
        std::vector<Sent> out;
        for (const Sent& sent : node.take())
            if (sent.opcode() == 36) out.push_back(sent);
        return out;
    }

    ProtocolNode node;
    BuddyHost host;
    FirewallTask task;
    // Has the first candidate's ID and IP, with the TCP port its 22 announces instead of its UDP
    // port.
    FrameConnection buddy{user(idOf(0x10), kCandidates[0].ip, kBuddyTcp), kCandidates[0].ip, kBuddyTcp};
};

TEST_F(FirewalledFixture, ConnectedBuddyBringsItsEntryLocatorAndTheWaitingSources)
{
    ASSERT_EQ(FirewallTask::kLookingForBuddy, task.state());
    // The payload is opcode 22 (0x16) and the sender's TCP port. This sender is a contact as well,
    // but the task asked kCandidates[0].
    from(kCandidates[1], "\x16" + u16(kBuddyTcp));
    EXPECT_TRUE(host.connects.empty()) << "22 from a node not asked";
    from(kCandidates[0], "\x16" + u16(kBuddyTcp));
    ASSERT_EQ(1u, host.connects.size());
    EXPECT_EQ(kCandidates[0].ip, host.connects[0].address());
    EXPECT_EQ(kBuddyTcp, host.connects[0].port());
    EXPECT_EQ(FirewallTask::kConnectingBuddy, task.state());
    EXPECT_TRUE(host.published.empty()) << "no source entry before the buddy is connected";

    // Shares the IP with the candidate but has another ID and port 9999, so a match on the IP
    // alone would wrongly take it.
    FrameConnection other(user(idOf(0x44), kCandidates[0].ip, 9999), kCandidates[0].ip, 9999);
    task.onConnectionAdded(&other);
    EXPECT_EQ(nullptr, task.buddyConnection()) << "another connection of that address";
    task.onConnectionAdded(&buddy);
    ASSERT_EQ(&buddy, task.buddyConnection());
    EXPECT_EQ(1, buddy.uses) << "held in use, so that it never closes as idle";
    EXPECT_EQ(FirewallTask::kDone, task.state());
    EXPECT_EQ(1u, task.getState());
    EXPECT_EQ(1u, node.context.ownIp);
    // The address passed on carries UDP port 5001 from the candidate's node, not TCP port 7001
    // from its answer. The buddy entry below holds both, as "port" and "tcpp".
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint16_t>>{{kCandidates[0].ip, 5001}}), host.buddyAddresses);
    EXPECT_EQ(kCandidates[0].ip, task.getBuddyIp());
    EXPECT_EQ(5001u, task.getBuddyUdpPort());
    EXPECT_EQ(kBuddyTcp, task.getBuddyTcpPort());

    // The buddy entry first (front, 1.0), then the source entry that waited.
    ASSERT_EQ(2u, host.published.size());
    const Service& entry = host.published[0].entry;
    EXPECT_TRUE(host.published[0].front);
    EXPECT_EQ(1.0, host.published[0].priority);
    EXPECT_EQ(idOf(0x80), entry.serviceId);
    Hash128 value;
    value[0] = 0x40;
    EXPECT_EQ(value, entry.descId);
    // Integer tags are read back as signed values, so the unsigned address is cast before the
    // compare.
    EXPECT_EQ(int32_t(kCandidates[0].ip), entry.getTagInt("ip"));
    EXPECT_EQ(5001, entry.getTagInt("port"));
    EXPECT_EQ(kBuddyTcp, entry.getTagInt("tcpp"));
    ASSERT_EQ(1u, host.unpublished.size());
    EXPECT_EQ(idOf(0xA1), host.published[1].entry.serviceId);
    EXPECT_GE(host.locatorUpdates, 1);

    // 'c' counts only from the buddy connection.
    task.setReportedAddress(&other, ipOf(30, 0, 0, 9), 1234);
    EXPECT_EQ(0u, task.reportedIp());
    task.setReportedAddress(&buddy, ipOf(30, 0, 0, 9), 1234);
    EXPECT_EQ(ipOf(30, 0, 0, 9), task.reportedIp());
    EXPECT_EQ(1234, task.reportedPort());

    // The buddy leaves: its reference goes, the next cycle asks another.
    task.onConnectionRemoved(&buddy);
    // Both counters are back at zero, so neither the use nor the reference taken for the buddy is
    // left behind.
    EXPECT_EQ(0, buddy.uses);
    EXPECT_EQ(0, buddy.holds);
    EXPECT_EQ(FirewallTask::kLookingForBuddy, task.state());
    EXPECT_EQ(0u, task.getBuddyIp());
    EXPECT_EQ(0u, task.reportedIp());
    task.doTask(1);
    // Counts everything since the fixture drained the node, so accepting, connecting and losing
    // the buddy have together caused this one request.
    EXPECT_EQ(1u, buddyRequests().size());
}

TEST_F(FirewalledFixture, CandidateAlreadyConnectedBecomesTheBuddyAtOnce)
{
    // connectTo now returns buddy itself, so the 22 alone completes the search and no
    // onConnectionAdded follows.
    host.nextStatus = kConnectExists;
    host.existing = &buddy;
    from(kCandidates[0], "\x16" + u16(kBuddyTcp));
    EXPECT_EQ(&buddy, task.buddyConnection());
    // The host returns the pointer without adding a reference, so this one hold was taken by the
    // task.
    EXPECT_EQ(1, buddy.holds);
    EXPECT_EQ(FirewallTask::kDone, task.state());
    ASSERT_EQ(2u, host.published.size()) << "buddy entry and the waiting source entry";
    EXPECT_EQ(idOf(0x80), host.published[0].entry.serviceId);
}

TEST_F(FirewalledFixture, TheBuddyConnectionIsKeptForItsRoleWhileItIsTheBuddy)
{
    from(kCandidates[0], "\x16" + u16(kBuddyTcp));
    FrameConnection other(user(idOf(0x44), kCandidates[0].ip, 9999), kCandidates[0].ip, 9999);
    // Offered before the real buddy, so a task that took the first connection from that IP would
    // fail here.
    task.onConnectionAdded(&other);
    task.onConnectionAdded(&buddy);
    ASSERT_EQ(&buddy, task.buddyConnection());
    EXPECT_TRUE(buddy.keptFor(KeptRole::OwnBuddy));
    EXPECT_FALSE(other.keptFor(KeptRole::OwnBuddy)) << "another connection of that address";
    // A retest keeps the buddy; its loss lets the connection go.
    task.retest();
    EXPECT_TRUE(buddy.keptFor(KeptRole::OwnBuddy));
    task.onConnectionRemoved(&buddy);
    EXPECT_FALSE(buddy.keptFor(KeptRole::OwnBuddy));
    EXPECT_EQ(0, buddy.uses);
}

TEST_F(FirewalledFixture, ConnectThatNeverComesIsGivenUpAfterTwoMinutes)
{
    struct Case {
        const char* what;
        int status;
        uint32_t stateAfter22;
    };
    // The rows share one task and run in order. The first two each move on to a new candidate;
    // pending comes last, because the time limit below needs a connect still under way.
    const Case cases[] = {
        {"refused at once: the next candidate", kConnectRefused, FirewallTask::kLookingForBuddy},
        {"no room: the next candidate", kConnectNoRoom, FirewallTask::kLookingForBuddy},
        {"pending", kConnectPending, FirewallTask::kConnectingBuddy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.nextStatus = c.status;
        // The sender is read from the task each time, because a refused connect has changed the
        // candidate and a 22 from the former one would be ignored.
        from(task.buddyCandidate(), "\x16" + u16(kBuddyTcp));
        EXPECT_EQ(c.stateAfter22, task.state());
        EXPECT_EQ(c.status != kConnectPending ? 1u : 0u, buddyRequests().size());
    }
    // The limit itself still counts as waiting. One millisecond more exceeds it, and that same
    // cycle asks the next candidate.
    task.doTask(FirewallTask::kBuddyConnectMs);
    EXPECT_TRUE(buddyRequests().empty());
    task.doTask(1);
    EXPECT_EQ(1u, buddyRequests().size());
    EXPECT_EQ(FirewallTask::kLookingForBuddy, task.state());

    // A failed connect to the buddy being connected ends the wait as well.
    host.nextStatus = kConnectPending;
    from(task.buddyCandidate(), "\x16" + u16(kBuddyTcp));
    ASSERT_EQ(FirewallTask::kConnectingBuddy, task.state());
    // Carries a default ID in place of the candidate's, so the failed connect has to be recognised
    // by address and port.
    UserMeta failed = user(Hash128(), task.buddyCandidate().ip, kBuddyTcp);
    task.onConnectionEvent(&failed);
    EXPECT_EQ(FirewallTask::kLookingForBuddy, task.state());
    task.doTask(1);
    EXPECT_EQ(1u, buddyRequests().size());
}

}  // namespace
