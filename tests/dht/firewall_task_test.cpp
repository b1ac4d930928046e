// The firewall test on a stepped clock: testers asked, their answers, the
// verdict, the own address, the buddy request of a firewalled node and the
// source entries held back until the verdict, and the port mapping a
// firewalled verdict tries first.
#include "dht/reach/FirewallTask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakePortMapper.h"
#include "ProtocolTestNode.h"
#include "dht/requests/SearchCallbacks.h"
#include "core/records/Service.h"

using namespace dhttest;

namespace {

// Records what the test asks of the node around it.
class RecordingHost : public FirewallHost {
public:
    explicit RecordingHost(FlockContext& context) : context_(context) {}
    uint16_t doorPort() override { return 4711; }
    void setOwnAddress(uint32_t ip) override
    {
        ownIps.push_back(ip);
        context_.ownIp = ip;
    }
    void updateLocator() override { ++locatorUpdates; }
    std::string locator() override { return "bcp://locator"; }
    void publish(const Service& entry, bool front, double priority, PublishCallback* callback) override
    {
        published.push_back({entry, front, priority, callback});
    }
    void unpublish(const Service&) override {}
    PublishCallback* sourceCallback() override { return &callback; }
    void publicizeOwnNode() override { ++publicized; }
    ConnectionInterface* connectTo(UserMeta&, int& status) override
    {
        status = kConnectRefused;
        return nullptr;
    }
    bool madeConnectionTo(const Hash128& id) override
    {
        for (const Hash128& made : connectedTo)
            if (made == id) return true;
        return false;
    }
    void setBuddyAddress(uint32_t, uint16_t) override {}
    void verdictReached(uint32_t verdict) override { verdicts.push_back(verdict); }
    PortMapper* portMapper() override { return mapper; }
    bool portMappingEnabled() override { return mappingAllowed; }
    void forwardPorts(uint16_t udpPort, uint16_t tcpPort) override { forwarded.push_back({udpPort, tcpPort}); }

    struct Published {
        Service entry;
        bool front;
        double priority;
        PublishCallback* callback;
    };
    std::vector<Hash128> connectedTo;  // users with a connection this node made
    std::vector<uint32_t> ownIps;
    std::vector<uint32_t> verdicts;
    std::vector<Published> published;
    int locatorUpdates = 0;
    int publicized = 0;
    PortMapper* mapper = nullptr;
    bool mappingAllowed = false;
    std::vector<std::pair<uint16_t, uint16_t>> forwarded;
    PublishCallback callback;

private:
    FlockContext& context_;
};

const Node kTesters[4] = {
    Node(idOf(0x10), ipOf(20, 0, 0, 1), 5001, 0),
    Node(idOf(0x20), ipOf(20, 0, 0, 2), 5002, 0),
    Node(idOf(0x30), ipOf(20, 0, 0, 3), 5003, 0),
    Node(idOf(0x40), ipOf(20, 0, 0, 4), 5004, 0),
};

class FirewallFixture : public ::testing::Test {
protected:
    FirewallFixture() : node(idOf(0x80), 0, 4000), host(node.context), task(node.context, host)
    {
        task.registerHandlers(*node.dispatch);
    }

    void addContacts(int n)
    {
        for (int i = 0; i < n; ++i) node.contacts->add(kTesters[i]);
    }
    void step(int32_t ms) { task.doTask(ms); }
    // Steps into testing and lets every tester record ask a contact.
    void startTesting()
    {
        step(FirewallTask::kWaitMs + 1);
        ASSERT_EQ(FirewallTask::kTesting, task.state());
        fillTesters(task);
    }
    // Steps 1 ms at a time until each record waits for a tester (a contact
    // drawn twice leaves a record idle for a cycle).
    static void fillTesters(FirewallTask& firewall, int wanted = 3)
    {
        for (int i = 0; i < 200; ++i) {
            int waiting = 0;
            for (int r = 0; r < 3; ++r) waiting += firewall.tester(r).state == FirewallTask::Tester::kWaiting;
            if (waiting >= wanted) return;
            firewall.doTask(1);
        }
    }
    // The contacts asked with 27 since the last call.
    std::vector<Sent> asked()
    {
        std::vector<Sent> out;
        for (const Sent& sent : node.take())
            if (sent.opcode() == 27) out.push_back(sent);
        return out;
    }
    void from(const Node& tester, const std::string& payload) { node.deliver(std::string("\xE3") + payload, tester); }
    const Node& testerOf(int record) const { return task.tester(record).node; }

    ProtocolNode node;
    RecordingHost host;
    FirewallTask task;
};

TEST_F(FirewallFixture, WaitsTenSecondsThenAsksThreeDistinctTesters)
{
    addContacts(4);
    step(FirewallTask::kWaitMs);
    EXPECT_EQ(FirewallTask::kWait, task.state());
    EXPECT_EQ(2u, task.getState());
    step(1);
    EXPECT_EQ(FirewallTask::kTesting, task.state());
    fillTesters(task);
    const std::vector<Sent> requests = asked();
    ASSERT_EQ(3u, requests.size());
    for (const Sent& sent : requests) EXPECT_EQ(std::string("\xE3\x1B") + u16(4711), sent.bytes);
    EXPECT_NE(requests[0].ip, requests[1].ip);
    EXPECT_NE(requests[0].ip, requests[2].ip);
    EXPECT_NE(requests[1].ip, requests[2].ip);
    EXPECT_EQ(FirewallState::unclear, node.context.firewall);
}

TEST_F(FirewallFixture, OneContactIsNeverTwoTesters)
{
    addContacts(1);
    step(FirewallTask::kWaitMs + 1);
    for (int i = 0; i < 50; ++i) step(1);
    EXPECT_EQ(1u, asked().size());
    // Its answer alone decides nothing.
    from(kTesters[0], "\x1D");
    EXPECT_EQ(FirewallTask::kTesting, task.state());
    EXPECT_TRUE(host.verdicts.empty());
}

// A contact this node made a connection to would find it and say nothing:
// the others are asked; when every contact is one, they are asked all the
// same.
TEST_F(FirewallFixture, ContactsThisNodeIsConnectedToAreAskedOnlyWhenNoneElseIs)
{
    addContacts(4);
    host.connectedTo = {kTesters[0].id};
    // Contacts are drawn at random: several tests in a row.
    std::vector<Sent> requests;
    for (int round = 0; round < 20; ++round) {
        FirewallTask firewall(node.context, host);
        firewall.doTask(FirewallTask::kWaitMs + 1);
        fillTesters(firewall);
        requests = asked();
        ASSERT_EQ(3u, requests.size());
        for (const Sent& sent : requests) EXPECT_NE(kTesters[0].ip, sent.ip) << "round " << round;
    }

    FirewallTask alone(node.context, host);
    node.contacts->remove(kTesters[1].id);
    node.contacts->remove(kTesters[2].id);
    node.contacts->remove(kTesters[3].id);
    alone.doTask(FirewallTask::kWaitMs + 1);
    fillTesters(alone, 1);
    requests = asked();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(kTesters[0].ip, requests[0].ip);
}

// Answers of the three testers (by record) and what they lead to.
struct AnswerCase {
    const char* name;
    std::vector<std::pair<int, uint8_t>> answers;  // record, opcode 29/30
    uint32_t seen[3];
    uint32_t state;  // after the answers
    int32_t verdict; // -1: none yet
    uint32_t ownIp;  // learnt address (0: none)
};

TEST_F(FirewallFixture, TwoAgreeingTestersDecide)
{
    const uint32_t a = ipOf(30, 1, 1, 1), b = ipOf(30, 2, 2, 2), c = ipOf(30, 3, 3, 3);
    const AnswerCase cases[] = {
        {"two open", {{0, 29}, {1, 29}}, {a, a, a}, FirewallTask::kDone, 0, a},
        {"open, firewalled, open", {{0, 29}, {1, 30}, {2, 29}}, {b, a, b}, FirewallTask::kDone, 0, b},
        {"open without an agreeing address", {{0, 29}, {1, 29}}, {a, b, c}, FirewallTask::kDone, 0, 0},
        {"two firewalled", {{2, 30}, {0, 30}}, {a, a, a}, FirewallTask::kLookingForBuddy, 1, 1},
        {"one answer", {{1, 29}}, {a, a, a}, FirewallTask::kTesting, -1, 0},
        {"address pair (1,2) when 0 differs", {{0, 29}, {2, 29}}, {c, a, a}, FirewallTask::kDone, 0, a},
    };
    for (const AnswerCase& test : cases) {
        SCOPED_TRACE(test.name);
        ProtocolNode fresh(idOf(0x80), 0, 4000);
        RecordingHost freshHost(fresh.context);
        FirewallTask fresher(fresh.context, freshHost);
        fresher.registerHandlers(*fresh.dispatch);
        for (const Node& tester : kTesters) fresh.contacts->add(tester);
        fresher.doTask(FirewallTask::kWaitMs + 1);
        fillTesters(fresher);
        for (int r = 0; r < 3; ++r) {
            const Node& tester = fresher.tester(r).node;
            fresh.deliver(std::string("\xE3\x1C") + u32(test.seen[r]), tester);
        }
        fresh.take();
        for (const auto& [record, opcode] : test.answers)
            fresh.deliver(std::string("\xE3") + char(opcode), fresher.tester(record).node);
        EXPECT_EQ(test.state, fresher.state());
        if (test.verdict < 0) {
            EXPECT_TRUE(freshHost.verdicts.empty());
            EXPECT_EQ(2u, fresher.getState());
            continue;
        }
        ASSERT_EQ(1u, freshHost.verdicts.size());
        EXPECT_EQ(uint32_t(test.verdict), freshHost.verdicts[0]);
        EXPECT_EQ(uint32_t(test.verdict), fresher.getState());
        EXPECT_EQ(static_cast<FirewallState>(test.verdict), fresh.context.firewall);
        if (test.ownIp == 0) EXPECT_TRUE(freshHost.ownIps.empty());
        else {
            ASSERT_EQ(1u, freshHost.ownIps.size());
            EXPECT_EQ(test.ownIp, freshHost.ownIps[0]);
        }
        if (test.verdict == 1) {
            // The tester that answered last is asked to be the buddy first.
            const std::vector<Sent> sent = fresh.take();
            ASSERT_EQ(1u, sent.size());
            EXPECT_EQ(36, sent[0].opcode());
            EXPECT_EQ(fresher.tester(test.answers.back().first).node.ip, sent[0].ip);
            EXPECT_EQ(std::string("\xE3\x24") + u16(2) + record(Node(idOf(0x80), 1, 4000, 0)), sent[0].bytes);
        }
    }
}

TEST_F(FirewallFixture, AnswersFromStrangersAndOutsideTestingChangeNothing)
{
    addContacts(3);
    // Before testing: ignored.
    from(kTesters[0], "\x1D");
    from(kTesters[1], "\x1D");
    EXPECT_EQ(FirewallTask::kWait, task.state());
    startTesting();
    const Node stranger(idOf(0x55), ipOf(40, 0, 0, 1), 6000, 0);
    from(stranger, std::string("\x1C") + u32(ipOf(9, 9, 9, 9)));
    from(stranger, "\x1D");
    from(stranger, "\x1D");
    EXPECT_EQ(FirewallTask::kTesting, task.state());
    for (int r = 0; r < 3; ++r) EXPECT_EQ(0u, task.tester(r).seen);
    EXPECT_TRUE(host.verdicts.empty());
}

TEST_F(FirewallFixture, SilentTesterIsReplacedAfterFiftySeconds)
{
    addContacts(4);
    startTesting();
    std::vector<Sent> first = asked();
    ASSERT_EQ(3u, first.size());
    // Two testers answer 28 (their timers restart at 0); one stays silent
    // and runs from 40000.
    from(testerOf(0), std::string("\x1C") + u32(ipOf(30, 1, 1, 1)));
    from(testerOf(1), std::string("\x1C") + u32(ipOf(30, 1, 1, 1)));
    const Node silent = testerOf(2);
    step(10000);
    EXPECT_TRUE(asked().empty());
    // 50001 ms after it was asked the silent one is dropped (a record that
    // drew a contact taken already asked a few 1 ms cycles later).
    for (int i = 0; i < 200 && task.tester(2).state != FirewallTask::Tester::kIdle; ++i) step(1);
    EXPECT_EQ(FirewallTask::Tester::kIdle, task.tester(2).state);
    fillTesters(task);
    // Another contact is asked (the free one, or the silent one again by
    // chance).
    const std::vector<Sent> again = asked();
    ASSERT_EQ(1u, again.size());
    // The two answering testers still decide.
    from(testerOf(0), "\x1D");
    from(testerOf(1), "\x1D");
    EXPECT_EQ(FirewallTask::kDone, task.state());
    EXPECT_EQ(0u, task.getState());
    EXPECT_EQ(std::vector<uint32_t>{ipOf(30, 1, 1, 1)}, host.ownIps);
    (void)silent;
}

TEST_F(FirewallFixture, SourceEntriesWaitForAnOpenVerdictThenGoOutFirst)
{
    addContacts(3);
    const Hash128 fileA = idOf(0xA1), fileB = idOf(0xB2);
    task.publishSourceOrQueue(fileA);
    task.publishSourceOrQueue(fileB);
    EXPECT_TRUE(host.published.empty());
    EXPECT_EQ(2u, task.waitingCount());
    startTesting();
    for (int r = 0; r < 3; ++r) from(testerOf(r), std::string("\x1C") + u32(ipOf(30, 1, 1, 1)));
    from(testerOf(0), "\x1D");
    from(testerOf(1), "\x1D");
    ASSERT_EQ(2u, host.published.size());
    for (size_t i = 0; i < 2; ++i) {
        const auto& p = host.published[i];
        EXPECT_EQ(i == 0 ? fileA : fileB, p.entry.serviceId);
        EXPECT_EQ(idOf(0x80), p.entry.descId);
        char loc[64];
        EXPECT_STREQ("bcp://locator", p.entry.getTagText("loc", loc, sizeof loc));
        EXPECT_TRUE(p.front);
        EXPECT_DOUBLE_EQ(0.2, p.priority);
        EXPECT_EQ(&host.callback, p.callback);
    }
    EXPECT_EQ(1, host.publicized);
    EXPECT_EQ(0u, task.waitingCount());
    // The own node joined the contacts with the learnt address.
    std::vector<Node*> all;
    node.contacts->collectAll(all);
    bool own = false;
    for (Node* n : all) own = own || n->id == idOf(0x80);
    EXPECT_TRUE(own);
    // Once open, a new file is published at once.
    task.publishSourceOrQueue(idOf(0xC3));
    EXPECT_EQ(3u, host.published.size());
}

TEST_F(FirewallFixture, RetestAfterFirewalledEndsAgainAndNeverStaysUnclear)
{
    addContacts(4);
    startTesting();
    from(testerOf(0), "\x1E");
    from(testerOf(1), "\x1E");
    ASSERT_EQ(FirewallTask::kLookingForBuddy, task.state());
    EXPECT_EQ(1u, task.getState());
    task.publishSourceOrQueue(idOf(0xA1));
    EXPECT_TRUE(host.published.empty()) << "firewalled without a buddy: the entry waits";

    task.retest();
    EXPECT_EQ(FirewallTask::kTesting, task.state());
    EXPECT_EQ(2u, task.getState()) << "unclear while testing, even after a verdict";
    fillTesters(task);
    from(testerOf(1), "\x1E");
    from(testerOf(2), "\x1E");
    EXPECT_EQ(FirewallTask::kLookingForBuddy, task.state());
    EXPECT_EQ(1u, task.getState());
    EXPECT_EQ(FirewallState::firewalled, node.context.firewall);
    EXPECT_EQ((std::vector<uint32_t>{1, 1}), host.verdicts);

    // Looking for a buddy: a new candidate every ten seconds.
    node.take();
    step(FirewallTask::kBuddyRetryMs + 1);
    const std::vector<Sent> sent = node.take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(36, sent[0].opcode());
}

TEST_F(FirewallFixture, TcpVerdictDecidesOpenWhileTesting)
{
    addContacts(3);
    startTesting();
    for (int r = 0; r < 3; ++r) from(testerOf(r), std::string("\x1C") + u32(ipOf(30, 7, 7, 7)));
    task.decide(FirewallTask::kOpen, nullptr);
    EXPECT_EQ(FirewallTask::kDone, task.state());
    EXPECT_EQ(0u, task.getState());
    EXPECT_EQ(std::vector<uint32_t>{ipOf(30, 7, 7, 7)}, host.ownIps);
    // Late answers after the verdict are ignored.
    from(testerOf(0), "\x1E");
    from(testerOf(1), "\x1E");
    EXPECT_EQ(0u, task.getState());
}

TEST_F(FirewallFixture, BuddyAnswersCountOnlyFromTheCandidate)
{
    addContacts(4);
    startTesting();
    from(testerOf(0), "\x1E");
    from(testerOf(1), "\x1E");
    const Node candidate = task.buddyCandidate();
    ASSERT_EQ(testerOf(1).ip, candidate.ip);
    node.take();
    // A refusal from someone else: nothing. From the candidate: the next
    // candidate is asked.
    const Node stranger(idOf(0x55), ipOf(40, 0, 0, 1), 6000, 0);
    from(stranger, "\x17");
    EXPECT_TRUE(node.take().empty());
    from(candidate, "\x17");
    const std::vector<Sent> sent = node.take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(36, sent[0].opcode());
    EXPECT_EQ(FirewallTask::kLookingForBuddy, task.state());
}

}  // namespace

TEST_F(FirewallFixture, AFirewalledVerdictMapsPortsOnceWhenAMapperAllowsIt)
{
    using Forwarded = std::vector<std::pair<uint16_t, uint16_t>>;
    struct Case {
        const char* name;
        bool mapper;
        bool available;
        bool allowed;
        bool mapped;
    } cases[] = {
        {"no mapper", false, true, true, false},
        {"mapper not available", true, false, true, false},
        {"mapping not allowed", true, true, false, false},
        {"available and allowed", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePortMapper mapper(c.available, true);
        RecordingHost mappingHost(node.context);
        mappingHost.mapper = c.mapper ? &mapper : nullptr;
        mappingHost.mappingAllowed = c.allowed;
        FirewallTask firewall(node.context, mappingHost);
        firewall.retest();
        firewall.decide(FirewallTask::kFirewalled, nullptr);
        if (!c.mapped) {
            EXPECT_EQ(FirewallTask::kLookingForBuddy, firewall.state());
            EXPECT_EQ(1u, firewall.getState());
            EXPECT_TRUE(mappingHost.forwarded.empty());
            continue;
        }
        // Mapping: the DHT's UDP port and the door's TCP port; the verdict
        // stays unclear and nobody is told of it yet.
        EXPECT_EQ(FirewallTask::kPortMapping, firewall.state());
        EXPECT_EQ(2u, firewall.getState());
        EXPECT_EQ((Forwarded{{4000, 4711}}), mappingHost.forwarded);
        EXPECT_TRUE(mappingHost.verdicts.empty());
        EXPECT_TRUE(mappingHost.ownIps.empty());
        // Verdicts while mapping change nothing.
        firewall.decide(FirewallTask::kOpen, nullptr);
        EXPECT_EQ(FirewallTask::kPortMapping, firewall.state());

        // Done forwarding: the test starts over; firewalled again, the buddy
        // search starts without a second mapping.
        firewall.restart();
        EXPECT_EQ(FirewallTask::kTesting, firewall.state());
        firewall.decide(FirewallTask::kFirewalled, nullptr);
        EXPECT_EQ(FirewallTask::kLookingForBuddy, firewall.state());
        EXPECT_EQ(1u, mappingHost.forwarded.size());

        // A forwarding that never reports back ends after ten minutes.
        firewall.clearPortMappingTried();
        firewall.retest();
        firewall.decide(FirewallTask::kFirewalled, nullptr);
        ASSERT_EQ(FirewallTask::kPortMapping, firewall.state());
        firewall.doTask(FirewallTask::kPortMappingMs);
        EXPECT_EQ(FirewallTask::kPortMapping, firewall.state());
        firewall.doTask(1);
        EXPECT_EQ(FirewallTask::kWait, firewall.state());
    }

    // The mapper's series of mappings ends with the test.
    FakePortMapper mapper(true, true);
    { FirewallTask firewall(node.context, host); }
    EXPECT_EQ(std::vector<std::string>{"release"}, mapper.calls());
}
