#pragma once
// FirewallTask: finds out whether other peers can open TCP connections to
// this node. Three contacts are asked to test it (opcode 27); each answers
// with the address it sees (28) and then open (29) or firewalled (30); two
// agreeing answers decide, and so does a tester's TCP connection ('d').
// An open node takes its external address from two testers that agree on
// it. A firewalled node looks for a buddy (opcode 36 to a contact, 22/23
// back, then a TCP connection to the buddy). Source entries of the own files
// wait until the verdict is known, since they carry the locator, which
// differs between the two cases.
//
// States: 0 wait, 1 testing, 2 looking for a buddy, 3 connecting to the
// buddy, 4 port mapping, 5 done.
#include <cstdint>
#include <string>
#include <vector>

#include "core/ids/Hash128.h"
#include "core/task/TimeSliceTask.h"
#include "dht/reach/CallAsker.h"
#include "dht/routing/Node.h"
#include "net/ConnectionService.h"
#include "net/UDPDynamicAnnex.h"
#include "net/peer/UserMeta.h"

struct FlockContext;
class FlockDatagramSink;
class PortMapper;
class PublishCallback;
class Service;

// What the firewall test needs of the node around it (the facade in the
// client, a recorder in tests).
class FirewallHost {
public:
    virtual ~FirewallHost() = default;
    // The own TCP door port.
    virtual uint16_t doorPort() = 0;
    // The own IPv4 address as the connection options keep it (1: a low ID).
    virtual void setOwnAddress(uint32_t ip) = 0;
    virtual void updateLocator() = 0;
    virtual std::string locator() = 0;
    virtual void publish(const Service& entry, bool front, double priority, PublishCallback* callback) = 0;
    virtual void unpublish(const Service& entry) = 0;
    // Told when a source entry is stored (publishes the keywords).
    virtual PublishCallback* sourceCallback() = 0;
    // Makes the own node known to the nodes nearest its ID.
    virtual void publicizeOwnNode() = 0;
    // A TCP connection to the user; see ConnectStatus.
    virtual ConnectionInterface* connectTo(UserMeta& user, int& status) = 0;
    // Whether a connection this node made to the door of the user with the ID
    // stands. Asked to test us, that node finds it and says nothing (a
    // connection we made proves nothing of our door).
    virtual bool madeConnectionTo(const Hash128& /*id*/) { return false; }
    // The own user record's buddy address.
    virtual void setBuddyAddress(uint32_t ip, uint16_t port) = 0;
    // The verdict (0 open, 1 firewalled) for the user interface.
    virtual void verdictReached(uint32_t verdict) = 0;
    // The router's port mapper, or none (the process-wide one).
    virtual PortMapper* portMapper();
    // Whether the user lets the client map ports ("upnpEnabled").
    virtual bool portMappingEnabled() { return false; }
    // Maps both ports on a thread of its own (UPnPForwardThread), which
    // posts UPnPDoneForwardingMQM when it ends.
    virtual void forwardPorts(uint16_t udpPort, uint16_t tcpPort);
};

class FirewallTask : public TimeSliceTask,
                     public UDPMessageHandler,
                     public ConnectionEventHandler,
                     public ReportedAddressSource {
public:
    enum State : uint32_t {
        kWait = 0,
        kTesting = 1,
        kLookingForBuddy = 2,
        kConnectingBuddy = 3,
        kPortMapping = 4,
        kDone = 5,
    };
    enum Answer : uint32_t { kOpen = 0, kFirewalled = 1, kNoAnswer = 2 };

    static constexpr int32_t kWaitMs = 10000;
    static constexpr int32_t kTesterFirstTimerMs = 40000;
    static constexpr int32_t kTesterGiveUpMs = 50000;
    // Contacts passed over in a row as testers because this node is
    // connected to them already; the next one is asked all the same.
    static constexpr int32_t kMaxConnectedSkips = 16;
    static constexpr int32_t kBuddyRetryMs = 10000;
    static constexpr int32_t kBuddyConnectMs = 120000;
    static constexpr int32_t kPortMappingMs = 600000;
    // A counter that makes the next cycle ask a new candidate.
    static constexpr int32_t kAskAtOnce = 1200000;
    static constexpr uint16_t kBuddyRequestVersion = 2;

    struct Tester {
        enum RecordState : uint32_t { kIdle = 0, kWaiting = 2, kAnswered = 3 };
        uint32_t state = kIdle;
        Node node{Hash128(), 0, 0, 1};
        int32_t timer = 0;
        uint32_t seen = 0;
        uint32_t answer = kNoAnswer;
        void reset()
        {
            state = kIdle;
            timer = 0;
            seen = 0;
            answer = kNoAnswer;
        }
    };

    FirewallTask(FlockContext& context, FirewallHost& host);
    ~FirewallTask() override;
    FirewallTask(const FirewallTask&) = delete;
    FirewallTask& operator=(const FirewallTask&) = delete;

    // Installs the task for 22, 23, 28, 29 and 30.
    void registerHandlers(FlockDatagramSink& dispatch);

    bool doTask(int32_t elapsedMs) override;
    void onMessage(UDPMessage& message) override;
    void onConnectionAdded(ConnectionInterface* connection) override;
    void onConnectionRemoved(ConnectionInterface* connection) override;
    void onConnectionEvent(UserMeta* peer) override;

    // Testing starts over at once (unless testing already).
    void retest();
    // Back to waiting, then retest.
    void restart();
    // 0 open, 1 firewalled, 2 unclear (also while testing after a verdict).
    uint32_t getState() const;
    // The decision step: a tester's answer (node null: a TCP 'd').
    void decide(uint32_t answer, const Node* node);
    // Publishes the source entry now when the verdict allows it, else
    // keeps the hash until it does.
    void publishSourceOrQueue(const Hash128& fileHash);
    void publishSource(const Hash128& fileHash);
    void publishWaiting();
    // Keeps the address a buddy reports when it comes over the buddy
    // connection.
    void setReportedAddress(ConnectionInterface* connection, uint32_t ip, uint16_t port);
    void setForcedCandidate(uint32_t ip, uint32_t port);
    void clearPortMappingTried() { portMappingTried_ = false; }
    bool portMappingTried() const { return portMappingTried_; }
    // Port mapping: with an available mapper the ports are forwarded and the
    // test waits in state 4 (restart ends the wait). Marks mapping tried.
    void tryUPnP();

    uint32_t getBuddyIp() const;
    uint32_t getBuddyUdpPort() const;
    uint32_t getBuddyTcpPort() const;

    uint32_t state() const { return state_; }
    int32_t counter() const { return counter_; }
    uint32_t verdict() const { return verdict_; }
    const Tester& tester(int i) const { return testers_[i]; }
    size_t waitingCount() const { return waiting_.size(); }
    const Node& buddyCandidate() const { return candidate_; }
    ConnectionInterface* buddyConnection() const { return buddyConnection_; }
    // The own address as the buddy reported it ('c'); 0 while unknown.
    uint32_t reportedIp() const override { return reportedIp_; }
    uint16_t reportedPort() const override { return reportedPort_; }

private:
    void stepTester(Tester& tester, int32_t elapsedMs);
    void onSeenAddress(uint32_t senderIp, uint16_t senderPort, uint32_t seen);
    void onTesterAnswer(uint32_t senderIp, uint16_t senderPort, uint32_t answer);
    void onBuddyAccepted(uint32_t senderIp, uint16_t senderPort, uint16_t tcpPort);
    void requestBuddy(const Node* node);
    // A firewalled verdict tries port mapping first: once, with an
    // available mapper, when the user allows it.
    bool mayMapPorts();
    void dropBuddyConnection();
    void resetTesters();
    void sync();

    FlockContext& context_;
    FirewallHost& host_;
    uint32_t state_ = kWait;
    int32_t counter_ = 0;
    uint32_t verdict_ = kOpen;
    Tester testers_[3];
    int32_t connectedSkips_ = 0;
    Node candidate_{Hash128(), 0, 0, 1};
    UserMeta buddyUser_;
    // A use is held: the buddy connection must not close as idle; and it is
    // kept for its role (KeptRole::OwnBuddy), so that it keeps its place at
    // a full door.
    ConnectionInterface* buddyConnection_ = nullptr;
    uint32_t reportedIp_ = 0;
    uint16_t reportedPort_ = 0;
    bool portMappingTried_ = false;
    uint32_t forcedIp_ = 0;
    uint32_t forcedPort_ = 0;
    std::vector<Hash128> waiting_;
};
