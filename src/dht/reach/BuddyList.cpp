/*
 * Serves firewalled nodes as a buddy and tests whether other nodes' TCP doors can be reached.
 * Datagrams enter through onMessage, which reads the payload and passes it to a handler;
 * connection events arrive separately and complete what the datagrams began. A buddy is first
 * recorded without a connection, gets one through attach, and leaves through dropBuddy, which
 * gives back what attach took. A door test waits in tests_ until a connection event or an
 * immediate result from startTest settles it. Replies go out through the context's endpoint and
 * are dropped when it is null.
 */
#include "dht/reach/BuddyList.h"

#include <algorithm>

#include "dht/node/FlockClock.h"
#include "dht/node/FlockContext.h"
#include "dht/node/FlockEndpoint.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/rpc/FlockServer.h"
#include "i4min/file/i4_file.h"
#include "i4min/net/i4_address.h"
#include "net/IPv4.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/PeerPacketWriters.h"
#include "net/peer/UserMeta.h"

namespace {

Hash128 readId(i4_file& stream)
{
    Hash128 id;
    stream.readAll(id.data(), 16);
    return id;
}

}  // namespace

// The callback lets tests_ start a test later by itself; tests started straight from a datagram
// call startTest directly.
BuddyList::BuddyList(FlockContext& context, ConnectionService* service)
    : context_(context), service_(service), tests_(context, [this](const PendingTests::Test& test) { startTest(test); })
{
}

BuddyList::~BuddyList()
{
    while (!buddies_.empty()) dropBuddy(buddies_.size() - 1);
}

void BuddyList::registerHandlers(FlockDatagramSink& dispatch)
{
    using namespace flock_op;
    for (uint8_t opcode : {kAskBuddyShort, kCallRequest, kTestRequest, kAskBuddy, kCallRequestPort})
        dispatch.setHandler(opcode, this);
}

ConnectionService* BuddyList::service() const
{
    // Looked up at each call, so without a service of its own the list follows the global pointer
    // when that changes, and callers must handle null.
    return service_ ? service_ : theConnectionService;
}

int64_t BuddyList::nowMs() const
{
    return context_.clock ? context_.clock->nowMs() : 0;
}

// -------------------------------------------------------------- datagrams

void BuddyList::onMessage(UDPMessage& message)
{
    const uint32_t ip = socketPeerAddress(message.sender);
    const uint16_t port = message.sender ? uint16_t(message.sender->port()) : 0;
    i4_file& stream = *message.stream;
    // Runs before the opcode is handled, so a test request is admitted against a list that has
    // just been expired.
    tests_.expire();
    using namespace flock_op;
    switch (message.opcode) {
    case kAskBuddyShort: {
        const Hash128 id = readId(stream);
        stream.read_32();
        stream.read_16();
        stream.read_8();
        onAskBuddy(id, Buddy::kAskedShort, ip, port);
        break;
    }
    case kAskBuddy: {
        const uint16_t version = stream.read_16();
        const Hash128 id = readId(stream);
        // The sender's address is stored for this kind and later handed to callers in
        // kCallRelayedAddress, so a sender that is not routable is refused before anything is
        // recorded.
        if (version > kHighestBuddyVersion || !isRoutablePeer(message.sender)) {
            sendEmpty(kBuddyRefused, ip, port);
            break;
        }
        onAskBuddy(id, Buddy::kAskedByNode, ip, port);
        break;
    }
    case kTestRequest: {
        const uint16_t tcpPort = stream.read_16();
        onTestRequest(ip, port, tcpPort);
        break;
    }
    case kCallRequest: {
        // Two forms, told apart by their length: ID and port (as this
        // client's call asker sends it), or ID, address, port, byte, port.
        const Hash128 id = readId(stream);
        // The long form's extra fields are read only to bring the stream to the final port, the
        // one that is used. A request of any other length gets no answer.
        if (message.length == kLongCallRequestBytes) {
            stream.read_32();
            stream.read_16();
            stream.read_8();
        } else if (message.length != kShortCallRequestBytes) {
            break;
        }
        const uint16_t callPort = stream.read_16();
        onCallRequest(id, ip, port, callPort);
        break;
    }
    case kCallRequestPort: {
        const Hash128 id = readId(stream);
        const uint16_t callPort = stream.read_16();
        onCallRequestPort(id, ip, port, callPort);
        break;
    }
    default: break;
    }
}

// ---------------------------------------------------------------- buddies

std::shared_ptr<Buddy> BuddyList::findBuddy(const Hash128& id) const
{
    // With several entries for one ID, the earliest in the list is returned. The shared pointer
    // keeps the record alive for the caller even if the list drops it meanwhile.
    for (const auto& buddy : buddies_)
        if (buddy->id == id) return buddy;
    return nullptr;
}

void BuddyList::dropBuddy(size_t index)
{
    // This copy keeps the record alive after the erase. The entry is out of the list and its
    // connection pointer cleared before the connection is released, so a removal event raised by
    // that release would find nothing to release a second time.
    std::shared_ptr<Buddy> buddy = buddies_[index];
    buddies_.erase(buddies_.begin() + std::ptrdiff_t(index));
    if (buddy->connection) {
        ConnectionInterface* connection = buddy->connection;
        buddy->connection = nullptr;
        connection->letGoFor(KeptRole::ServedBuddy);
        connection->endUse();
    }
}

bool BuddyList::makeRoom()
{
    // New buddies are appended, so the lowest index is the oldest. False comes back only when the
    // list is full and each buddy in it is connected.
    if (buddies_.size() < kMaxBuddies) return true;
    // The oldest buddy that never connected goes; connected ones stay.
    for (size_t i = 0; i < buddies_.size(); ++i) {
        if (buddies_[i]->connection) continue;
        dropBuddy(i);
        return true;
    }
    return false;
}

void BuddyList::onAskBuddy(const Hash128& id, uint8_t kind, uint32_t ip, uint16_t port)
{
    // Only a kAskedByNode buddy keeps its datagram address and port. For the short form both stay
    // 0, which attach and onCallRequestPort rely on.
    const uint32_t address = kind == Buddy::kAskedByNode ? ip : 0;
    const uint32_t udpPort = kind == Buddy::kAskedByNode ? port : 0;
    bool known = false;
    // A kAskedByNode request matches any entry with its ID, while a short one, whose address is 0,
    // matches only an entry stored with address 0. A match leaves the stored entry as it is and
    // merely repeats the door port.
    for (const auto& buddy : buddies_)
        if (buddy->id == id && (kind == Buddy::kAskedByNode || buddy->address == address)) known = true;
    if (!known) {
        if (!makeRoom()) {
            // Only the newer form is told of a refusal; a short request that finds no room gets no
            // answer.
            if (kind == Buddy::kAskedByNode) sendEmpty(flock_op::kBuddyRefused, ip, port);
            return;
        }
        auto buddy = std::make_shared<Buddy>();
        buddy->id = id;
        buddy->kind = kind;
        buddy->address = address;
        buddy->udpPort = udpPort;
        buddy->askedAtMs = nowMs();
        buddies_.push_back(buddy);
        sendDoorPort(ip, port);
        // The client may be connected already (it tested this node's door,
        // or fetches files here): that connection is the buddy's.
        UserMeta client;
        client.setUserId(id);
        ConnectionService* connections = service();
        if (ConnectionInterface* connection = connections ? connections->findConnection(&client) : nullptr)
            attach(*buddy, connection);
        return;
    }
    sendDoorPort(ip, port);
}

void BuddyList::attach(Buddy& buddy, ConnectionInterface* connection)
{
    // The use keeps the connection from closing as idle and the role keeps its place at a full
    // door. dropBuddy must undo both, so a connection should be set on a buddy only through here.
    connection->beginUse();
    connection->keepFor(KeptRole::ServedBuddy);
    buddy.connection = connection;
    UserMeta* peer = connection->getPeer();
    // The port in the peer's own record is preferred; the socket's far port serves only when there
    // is no record.
    buddy.tcpPort = peer ? peer->port() : connection->remotePort();
    // A nonzero address means the buddy asked with kAskBuddy and can also be reached by datagram.
    if (buddy.address != 0) sendCallbackAddress(connection);
}

void BuddyList::onCallRequest(const Hash128& id, uint32_t ip, uint16_t udpPort, uint16_t callPort)
{
    // A buddy that is known but not connected counts as unknown, since the request can only travel
    // down its TCP connection. The answer goes to the UDP port the datagram came from, while the
    // buddy is given callPort.
    std::shared_ptr<Buddy> buddy = findBuddy(id);
    if (!buddy || !buddy->connection) {
        sendId(flock_op::kCallNotRelayed, id, ip, udpPort);
        return;
    }
    sendCallBackWithoutFlag(buddy->connection, ip, callPort);
    sendId(flock_op::kCallRelayed, id, ip, udpPort);
}

void BuddyList::onCallRequestPort(const Hash128& id, uint32_t ip, uint16_t udpPort, uint16_t callPort)
{
    std::shared_ptr<Buddy> buddy = findBuddy(id);
    // Port 0 means that the caller wants to be called over UDP, which needs the buddy's datagram
    // address; a short-form buddy has none stored, so the request is turned down.
    if (!buddy || !buddy->connection || (callPort == 0 && buddy->kind == Buddy::kAskedShort)) {
        sendId(flock_op::kCallNotRelayed, id, ip, udpPort);
        return;
    }
    // The answer goes first, then the call-back request.
    if (callPort != 0) {
        sendId(flock_op::kCallRelayed, id, ip, udpPort);
        sendFlockConPacketZ(buddy->connection, ip, callPort, 0);
        return;
    }
    if (context_.endpoint) {
        uint8_t body[1 + 16 + 4 + 2];
        body[0] = flock_op::kCallRelayedAddress;
        std::copy(buddy->id.data(), buddy->id.data() + 16, body + 1);
        for (int i = 0; i < 4; ++i) body[17 + i] = uint8_t(buddy->address >> (8 * i));
        body[21] = uint8_t(buddy->udpPort);
        body[22] = uint8_t(buddy->udpPort >> 8);
        context_.endpoint->sendDatagram(ip, udpPort, body, sizeof body);
    }
    // For a UDP call the buddy gets the port the caller's datagram came from, since callPort is 0,
    // and the last argument is 1 instead of 0.
    sendFlockConPacketZ(buddy->connection, ip, udpPort, 1);
}

void BuddyList::relayCallRequest(ConnectionInterface* asker, const Hash128& id, uint32_t ip, uint16_t port,
                                 uint8_t version)
{
    if (!asker) return;
    // An ip of 0 asks for the asker's own address to be filled in, and the port passed in is then
    // replaced as well.
    if (ip == 0) {
        // The asker's own address: the one it announced, else the socket's.
        const UserMeta* peer = asker->getPeer();
        ip = peer && !isLowID(peer->address()) ? peer->address() : asker->remoteIp();
        port = peer ? peer->port() : asker->remotePort();
    }
    std::shared_ptr<Buddy> buddy = findBuddy(id);
    if (!buddy || !buddy->connection) {
        sendFlockConPacketQ(asker, id);
        return;
    }
    sendFlockConPacketZ(buddy->connection, ip, port, version);
    // The asker is told the buddy's UDP port for version 2 and its TCP port for any other version.
    sendFlockConPacketP(asker, id, buddy->address, uint16_t(version == 2 ? buddy->udpPort : buddy->tcpPort));
}

// ---------------------------------------------------------- firewall tests

void BuddyList::onTestRequest(uint32_t ip, uint16_t udpPort, uint16_t tcpPort)
{
    bool verifying = false;
    const PendingTests::Admission admission = tests_.admit(ip, udpPort, tcpPort, verifying);
    // An ignored request gets no reply at all, not even the seen address.
    if (admission == PendingTests::kIgnored) return;
    const uint8_t seen[5] = {flock_op::kSeenAddress, uint8_t(ip), uint8_t(ip >> 8), uint8_t(ip >> 16),
                             uint8_t(ip >> 24)};
    sendPaid(ip, udpPort, seen, sizeof seen);
    // A repeated request is told its address again but starts no second test. While verifying is
    // set, no test is started from here either.
    if (admission == PendingTests::kRepeated || verifying) return;
    startTest(PendingTests::Test{ip, udpPort, tcpPort, 0, false});
}

void BuddyList::startTest(const PendingTests::Test& test)
{
    ConnectionService* connections = service();
    // With no connection service, no port or a low ID there is nothing to connect to, so the test
    // ends as firewalled without an attempt.
    if (!connections || test.tcpPort == 0 || isLowID(test.ip)) {
        tests_.drop(test.ip, test.udpPort);
        sendPaid(test.ip, test.udpPort, &flock_op::kTestedFirewalled, 1);
        return;
    }
    UserMeta peer;
    peer.setAddress(test.ip);
    peer.setPort(test.tcpPort);
    // Starts as refused, so the test counts as failed unless newConnection reports something else.
    int status = kConnectRefused;
    ConnectionInterface* existing = connections->newConnection(&peer, status, false, 0);
    // The test stays in tests_; onConnectionAdded or onConnectionEvent settles it later by the
    // same address and TCP port.
    if (status == kConnectPending) return;
    tests_.drop(test.ip, test.udpPort);
    // Connected already through a connection this node made to that door:
    // the door is reachable, and the test succeeds at once. A connection the
    // tested node made to us, or no room, proves neither verdict, so nothing
    // is said. Refused: the test failed.
    if (status == kConnectExists && existing && existing->remoteIp() == test.ip &&
        existing->remotePort() == test.tcpPort)
        testSucceeded(test, existing);
    else if (status == kConnectRefused)
        sendPaid(test.ip, test.udpPort, &flock_op::kTestedFirewalled, 1);
}

void BuddyList::testSucceeded(const PendingTests::Test& test, ConnectionInterface* connection)
{
    // The tested node hears of success twice: over the new TCP connection, and by a datagram to
    // the UDP port it asked from.
    sendBuddyPacketD(connection);
    sendPaid(test.ip, test.udpPort, &flock_op::kTestedOpen, 1);
}

// ------------------------------------------------------ connection events

void BuddyList::onConnectionAdded(ConnectionInterface* connection)
{
    if (!connection) return;
    tests_.expire();
    // A test connection is one this node made to the tested door: the
    // socket's far end is that address and port (a connection the tested
    // node made to us proves nothing).
    PendingTests::Test test{};
    // The test is settled before the peer record is looked at, so a connection without one can
    // still prove a door open. The same connection may go on to serve a buddy below.
    if (tests_.take(connection->remoteIp(), connection->remotePort(), test)) testSucceeded(test, connection);
    UserMeta* peer = connection->getPeer();
    if (!peer) return;
    for (const auto& buddy : buddies_) {
        // Buddies that already have a connection are passed over, and the loop stops at the first
        // match, so one event fills at most one entry.
        if (buddy->connection || buddy->id != peer->userId()) continue;
        attach(*buddy, connection);
        break;
    }
}

void BuddyList::onConnectionRemoved(ConnectionInterface* connection)
{
    if (!connection) return;
    // Runs backwards because dropBuddy erases the entry at i, and a forward loop would skip the
    // one that moves into its place. dropBuddy still calls the connection, so it must be alive
    // during this event.
    for (size_t i = buddies_.size(); i-- > 0;)
        if (buddies_[i]->connection == connection) dropBuddy(i);
}

void BuddyList::onConnectionEvent(UserMeta* peer)
{
    if (!peer) return;
    tests_.expire();
    PendingTests::Test test{};
    // Any event whose peer has the address and port of a waiting test is taken as a failed
    // attempt, so callers must not report successful connections here.
    if (tests_.take(peer->address(), peer->port(), test))
        sendPaid(test.ip, test.udpPort, &flock_op::kTestedFirewalled, 1);
}

// ------------------------------------------------------------------ output

void BuddyList::sendEmpty(uint8_t opcode, uint32_t ip, uint32_t port)
{
    if (context_.endpoint) context_.endpoint->sendDatagram(ip, uint16_t(port), &opcode, 1);
}

void BuddyList::sendPaid(uint32_t ip, uint32_t port, const void* body, int64_t length)
{
    if (!context_.endpoint) return;
    // A datagram of length + 1 bytes (the protocol byte).
    if (context_.server && !context_.server->budget().allow(ip, uint16_t(port), length + 1)) return;
    context_.endpoint->sendDatagram(ip, uint16_t(port), body, length);
}

void BuddyList::sendId(uint8_t opcode, const Hash128& id, uint32_t ip, uint32_t port)
{
    if (!context_.endpoint) return;
    uint8_t body[17];
    body[0] = opcode;
    std::copy(id.data(), id.data() + 16, body + 1);
    context_.endpoint->sendDatagram(ip, uint16_t(port), body, sizeof body);
}

void BuddyList::sendDoorPort(uint32_t ip, uint32_t port)
{
    ConnectionService* connections = service();
    // Without a service the port is sent as 0. Low byte first, a door of 4662 (0x1236) goes out as
    // 0x36, 0x12.
    const uint32_t door = connections ? connections->doorPort() : 0;
    const uint8_t body[3] = {flock_op::kBuddyAccepted, uint8_t(door), uint8_t(door >> 8)};
    if (context_.endpoint) context_.endpoint->sendDatagram(ip, uint16_t(port), body, sizeof body);
}
