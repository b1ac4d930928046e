#pragma once
// BuddyList: what this node does for other nodes over datagrams and TCP
// connections. Here: the tester's side of the firewall test. A node asks
// (opcode 27, its TCP door port); this node answers with the address it
// sees (28), tries a TCP connection to that address and port, and tells the
// node the outcome: 'd' over the connection and 29 when it is made, 30 when
// it fails.
#include <cstdint>
#include <deque>

#include "net/ConnectionService.h"
#include "net/UDPDynamicAnnex.h"

struct FlockContext;
class FlockDatagramSink;

class BuddyList : public UDPMessageHandler, public ConnectionEventHandler {
public:
    static constexpr uint8_t kTestRequest = 27;
    static constexpr uint8_t kSeenAddress = 28;
    static constexpr uint8_t kTestedOpen = 29;
    static constexpr uint8_t kTestedFirewalled = 30;
    // TCP opcode: the test connection was made.
    static constexpr uint8_t kTcpTestedOpen = 0x64;  // 'd'
    // Pending tests kept at most (the oldest goes first).
    static constexpr size_t kMaxPendingTests = 256;

    explicit BuddyList(FlockContext& context);
    ~BuddyList() override;
    BuddyList(const BuddyList&) = delete;
    BuddyList& operator=(const BuddyList&) = delete;

    // Installs the list for 27.
    void registerHandlers(FlockDatagramSink& dispatch);

    void onMessage(UDPMessage& message) override;
    void onConnectionAdded(ConnectionInterface* connection) override;
    void onConnectionRemoved(ConnectionInterface* connection) override;
    void onConnectionEvent(UserMeta* peer) override;

    size_t pendingTests() const { return pending_.size(); }

private:
    struct PendingTest {
        uint32_t ip;
        uint32_t udpPort;
        uint32_t tcpPort;
    };

    void onTestRequest(uint32_t ip, uint16_t udpPort, uint16_t tcpPort);
    void testSucceeded(const PendingTest& test, ConnectionInterface* connection);
    void sendEmpty(uint8_t opcode, uint32_t ip, uint32_t port);

    FlockContext& context_;
    std::deque<PendingTest> pending_;
};
