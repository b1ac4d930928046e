/*
 * Runs the tester's side of the firewall test. Each request is queued in pending_ before the TCP
 * connection is tried, and is settled either at once from the returned status or later by a
 * connection callback. Callbacks find their test by address and TCP port; the UDP port is kept
 * only to address the final answer. Settling a test removes it from the queue, so it is answered
 * once.
 */
#include "dht/BuddyList.h"

#include "dht/FlockContext.h"
#include "dht/FlockEndpoint.h"
#include "i4min/file/i4_file.h"
#include "i4min/net/i4_address.h"
#include "net/IPv4.h"
#include "net/TCPPacket.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"

BuddyList::BuddyList(FlockContext& context) : context_(context) {}

BuddyList::~BuddyList() = default;

void BuddyList::registerHandlers(FlockDatagramSink& dispatch)
{
    dispatch.setHandler(kTestRequest, this);
}

void BuddyList::onMessage(UDPMessage& message)
{
    if (message.opcode != kTestRequest) return;
    const uint32_t ip = socketPeerAddress(message.sender);
    const uint16_t port = message.sender ? uint16_t(message.sender->port()) : 0;
    const uint16_t tcpPort = message.stream->read_16();
    onTestRequest(ip, port, tcpPort);
}

void BuddyList::onTestRequest(uint32_t ip, uint16_t udpPort, uint16_t tcpPort)
{
    if (context_.endpoint) {
        // The address goes out lowest byte first: 0x0100007F is sent as 7F 00 00 01.
        const uint8_t body[5] = {kSeenAddress, uint8_t(ip), uint8_t(ip >> 8), uint8_t(ip >> 16), uint8_t(ip >> 24)};
        context_.endpoint->sendDatagram(ip, udpPort, body, sizeof body);
    }
    const PendingTest test{ip, udpPort, tcpPort};
    ConnectionService* service = theConnectionService;
    if (!service) {
        sendEmpty(kTestedFirewalled, ip, udpPort);
        return;
    }
    // A test pushed out by the limit gets no outcome message.
    if (pending_.size() >= kMaxPendingTests) pending_.pop_front();
    // Queued before newConnection, so that a callback arriving during that call can already find
    // the test.
    pending_.push_back(test);
    UserMeta peer;
    peer.setAddress(ip);
    peer.setPort(tcpPort);
    // Preset to a failure, so a status that the service leaves unset counts as refused.
    int status = kConnectRefused;
    ConnectionInterface* connection = service->newConnection(&peer, status, false, 0);
    if (status == kConnectExists && connection) {
        // Already connected: no new connection will be announced.
        pending_.pop_back();
        testSucceeded(test, connection);
        return;
    }
    // These two statuses leave the test waiting for a callback. Any other one ends it as
    // firewalled, including kConnectExists without a connection.
    if (status != kConnectPending && status != kConnectNoRoom) {
        pending_.pop_back();
        sendEmpty(kTestedFirewalled, ip, udpPort);
    }
}

void BuddyList::testSucceeded(const PendingTest& test, ConnectionInterface* connection)
{
    UserMeta* peer = connection->getPeer();
    const uint32_t seen = peer ? peer->address() : test.ip;
    // Five bytes: the opcode and the 32-bit address. If no packet is available, the datagram below
    // still reports success.
    if (TCPPacket* packet = connection->newPacket(5)) {
        packet->stream().write_8(kTcpTestedOpen);
        packet->stream().write_32(seen);
        connection->send(packet, 0);
    }
    sendEmpty(kTestedOpen, test.ip, test.udpPort);
}

void BuddyList::onConnectionAdded(ConnectionInterface* connection)
{
    UserMeta* peer = connection ? connection->getPeer() : nullptr;
    if (!peer) return;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->ip != peer->address() || it->tcpPort != peer->port()) continue;
        // Copied first, because erase destroys the entry that the answer still needs. Of several
        // equal tests, one callback settles only the oldest.
        const PendingTest test = *it;
        pending_.erase(it);
        testSucceeded(test, connection);
        return;
    }
}

void BuddyList::onConnectionRemoved(ConnectionInterface*) {}

// The kind of event is not passed in, so any event for a waiting address and port ends that test
// as firewalled.
void BuddyList::onConnectionEvent(UserMeta* peer)
{
    if (!peer) return;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->ip != peer->address() || it->tcpPort != peer->port()) continue;
        const PendingTest test = *it;
        pending_.erase(it);
        sendEmpty(kTestedFirewalled, test.ip, test.udpPort);
        return;
    }
}

void BuddyList::sendEmpty(uint8_t opcode, uint32_t ip, uint32_t port)
{
    if (context_.endpoint) context_.endpoint->sendDatagram(ip, uint16_t(port), &opcode, 1);
}
