#pragma once
// BuddyList: what this node does for other nodes over datagrams and TCP
// connections. Its datagram opcodes are flock_op's (dht/node/FlockOpcodes.h),
// its TCP ones peer_op's (net/peer/PeerOpcodes.h).
//
// It tests them: a node asks (27, its TCP door port); this node answers with
// the address it sees (28), tries a TCP connection to that address and
// port, and tells the node the outcome: 'd' over the connection and 29 when
// it is made (or stands already, made by this node to that door), 30 when it
// fails.
//
// And it is a buddy for firewalled nodes: a node asks to be relayed (21 or
// 36), is told the door port (22) and connects; a third peer's call-back
// request for it (24 or 37 over datagrams, 'o' over TCP, see
// FlockConMessageHandler) goes down that connection as 'Z'.
//
// Both lists are bounded: buddies are unique by ID and address, at most
// kMaxBuddies (a full list gives up its oldest buddy that never connected);
// the tests are few and go only to senders shown to be at their address
// (see PendingTests), and a test ends when answered, after kTestLifeMs, or
// at once when no connect was started. A request that is not taken on gets
// no answer at all.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ids/Hash128.h"
#include "dht/reach/Buddy.h"
#include "dht/rpc/PendingTests.h"
#include "net/ConnectionService.h"
#include "net/UDPDynamicAnnex.h"

struct FlockContext;
class FlockDatagramSink;

class BuddyList : public UDPMessageHandler, public ConnectionEventHandler {
public:
    static constexpr uint16_t kHighestBuddyVersion = 2;
    static constexpr uint32_t kShortCallRequestBytes = 16 + 2;
    static constexpr uint32_t kLongCallRequestBytes = 16 + 4 + 2 + 1 + 2;
    static constexpr size_t kMaxBuddies = 100;
    static constexpr size_t kMaxPendingTests = PendingTests::kMaxTests;
    static constexpr int64_t kTestLifeMs = PendingTests::kTestLifeMs;

    // service: the connection service to use (null: the process-wide one).
    explicit BuddyList(FlockContext& context, ConnectionService* service = nullptr);
    ~BuddyList() override;
    BuddyList(const BuddyList&) = delete;
    BuddyList& operator=(const BuddyList&) = delete;

    // Installs the list for 21, 24, 27, 36 and 37.
    void registerHandlers(FlockDatagramSink& dispatch);

    void onMessage(UDPMessage& message) override;
    void onConnectionAdded(ConnectionInterface* connection) override;
    void onConnectionRemoved(ConnectionInterface* connection) override;
    void onConnectionEvent(UserMeta* peer) override;

    // The first buddy with the ID, or none.
    std::shared_ptr<Buddy> findBuddy(const Hash128& id) const;
    // A peer asks over TCP ('o') that the buddy with the ID call it back at
    // ip:port (address 0: where the asker's connection comes from). Sends
    // 'Z' to the buddy and 'p' to the asker, or 'q' to the asker when the
    // buddy is missing or not connected.
    void relayCallRequest(ConnectionInterface* asker, const Hash128& id, uint32_t ip, uint16_t port,
                          uint8_t version);

    size_t buddyCount() const { return buddies_.size(); }
    // "Buddies:", then one line per buddy: its peer's name once connected,
    // else its ID.
    void dump() const;
    size_t pendingTests() const { return tests_.size(); }

private:
    ConnectionService* service() const;
    int64_t nowMs() const;
    void onAskBuddy(const Hash128& id, uint8_t kind, uint32_t ip, uint16_t port);
    void onTestRequest(uint32_t ip, uint16_t udpPort, uint16_t tcpPort);
    void onCallRequest(const Hash128& id, uint32_t ip, uint16_t udpPort, uint16_t callPort);
    void onCallRequestPort(const Hash128& id, uint32_t ip, uint16_t udpPort, uint16_t callPort);
    bool makeRoom();
    // Connects to the door of a test whose sender is verified.
    void startTest(const PendingTests::Test& test);
    void testSucceeded(const PendingTests::Test& test, ConnectionInterface* connection);
    // An answer to an unverified sender, paid from the node's answer budget.
    void sendPaid(uint32_t ip, uint32_t port, const void* body, int64_t length);
    void sendEmpty(uint8_t opcode, uint32_t ip, uint32_t port);
    void sendId(uint8_t opcode, const Hash128& id, uint32_t ip, uint32_t port);
    void sendDoorPort(uint32_t ip, uint32_t port);
    void dropBuddy(size_t index);
    void attach(Buddy& buddy, ConnectionInterface* connection);

    FlockContext& context_;
    ConnectionService* service_;
    std::vector<std::shared_ptr<Buddy>> buddies_;
    PendingTests tests_;
};
