/*
 * Turns the wish to reach a firewalled peer into an entry in asked_, or a search in searching_
 * when no buddy address is known. ask() takes the entry and picks the road: a TCP connection and
 * 'o' when this node is firewalled, one datagram otherwise. Replies, connection events and the
 * clock then move the entry on: a relayed request restarts its wait, and the peer connecting here
 * ends it. Failures pass through retry() or the same steps in onNodeGone(), which lead to one
 * search and finally to giveUp().
 */
#include "dht/reach/CallAsker.h"

#include <algorithm>

#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "dht/routing/ContactList.h"
#include "dht/node/FlockContext.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/rpc/FlockReplyServer.h"
#include "dht/routing/Node.h"
#include "dht/requests/SearchRequester.h"
#include "i4min/file/i4_file.h"
#include "net/IPv4.h"
#include "net/PersistedBlacklist.h"
#include "net/UDPDynamicAnnex.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/PeerPacketWriters.h"
#include "net/peer/UserMeta.h"

namespace {

constexpr uint32_t kIdBytes = 16;

uint32_t intTag(const Service& entry, const char* name)
{
    return uint32_t(entry.getTagInt(name));
}

}  // namespace

CallAsker::CallAsker(FlockContext& context, ConnectionService* service, const ReportedAddressSource* reported)
    : context_(context), service_(service), reported_(reported)
{
}

// The reply server was given a raw pointer to this object, so it is told to forget it; the
// references taken in onConnectionAdded() are then released.
CallAsker::~CallAsker()
{
    if (context_.replies) context_.replies->cancelListener(this);
    for (const Entry& entry : asked_) dropConnection(*entry);
}

ConnectionService* CallAsker::service() const
{
    return service_ ? service_ : theConnectionService;
}

bool CallAsker::firewalled() const
{
    return context_.firewall == FirewallState::firewalled;
}

// ----------------------------------------------------------------- asking

bool CallAsker::askFor(const UserMeta* peer)
{
    if (!peer) return false;
    // A peer with a port and an address above 2 counts as directly reachable, so no buddy is
    // asked.
    if (peer->port() != 0 && peer->address() > 2) return false;
    if (peer->buddyAddress() != 0) {
        auto entry = std::make_shared<AskedNode>();
        entry->id = peer->userId();
        entry->buddyIp = peer->buddyAddress();
        entry->udpPort = peer->buddyPort();
        entry->tcpPort = peer->port();
        for (const Entry& other : asked_)
            if (other->matches(*entry)) return true;
        if (asked_.size() >= kMaxAsked) return false;
        ask(entry);
        return true;
    }
    if (peer->userId().isNull()) return false;
    startSearch(peer->userId());
    return true;
}

void CallAsker::ask(const Entry& entry)
{
    // Search results may name the same buddy again; a match with an entry already listed is
    // dropped without an event.
    for (const Entry& other : asked_)
        if (other->matches(*entry)) return;
    if (asked_.size() >= kMaxAsked) {
        if (!hasEntry(entry->id)) giveUp(entry->id);
        return;
    }
    // The entry is listed before any connect, because onConnectionAdded() finds its entry by
    // walking asked_ and would otherwise never send the 'o'.
    asked_.push_back(entry);
    if (firewalled()) {
        ConnectionService* connections = service();
        if (entry->tcpPort == 0 || !connections || isLowID(entry->buddyIp)) {
            retry(entry);
            return;
        }
        UserMeta buddy;
        buddy.setAddress(entry->buddyIp);
        buddy.setPort(uint16_t(entry->tcpPort));
        // With a reported address the 'o' carries it. Without one the 'o' carries address 0, which
        // the buddy replaces with the address the connection comes from, and the door port is
        // passed to newConnection() instead.
        const bool known = reported_ && reported_->reportedIp() != 0;
        int status = kConnectRefused;
        ConnectionInterface* connection =
            connections->newConnection(&buddy, status, true, known ? 0 : connections->doorPort());
        // A connection that already stands is handed over by hand, so the request goes out at
        // once. A pending one waits for the event; any other status is a failure.
        if (status == kConnectExists && connection) {
            onConnectionAdded(connection);
        } else if (status != kConnectPending) {
            retry(entry);
        }
        return;
    }
    if (entry->udpPort == 0 || !context_.replies) {
        retry(entry);
        return;
    }
    ConnectionService* connections = service();
    const uint32_t door = connections ? connections->doorPort() : 0;
    // 19 bytes: the opcode, the peer's 16-byte ID and this node's door port, low byte first. Port
    // 4662 (0x1236) goes out as 0x36, 0x12.
    uint8_t body[1 + kIdBytes + 2];
    body[0] = flock_op::kCallRequest;
    std::copy(entry->id.data(), entry->id.data() + kIdBytes, body + 1);
    body[17] = uint8_t(door);
    body[18] = uint8_t(door >> 8);
    const Node buddy(Hash128(), entry->buddyIp, entry->udpPort, 0);
    context_.replies->sendAndExpect(body, sizeof body, kReplyTimeoutMs, buddy, this);
}

void CallAsker::startSearch(const Hash128& id)
{
    if (std::find(searching_.begin(), searching_.end(), id) != searching_.end()) return;
    if (!context_.contacts || context_.contacts->count() == 0 || searching_.size() >= kMaxAsked) {
        onSearchFailed(id);
        return;
    }
    // searchDone() ignores an ID that is not listed here, so the ID goes in before the search
    // starts.
    searching_.push_back(id);
    (new SearchRequester(context_, id, this, kSearchNodes))->start();
}

void CallAsker::sendTcpRequest(const Entry& entry)
{
    // 'o' with the version byte 1.
    sendFlockConPacketO(entry->connection, entry->id, reported_ ? reported_->reportedIp() : 0,
                        reported_ ? reported_->reportedPort() : 0);
}

// ------------------------------------------------------- ending an entry

void CallAsker::dropConnection(AskedNode& entry)
{
    // The field is cleared before release(), so the reference is given back once and whatever the
    // release sets off finds the entry already detached.
    if (!entry.connection) return;
    ConnectionInterface* connection = entry.connection;
    entry.connection = nullptr;
    connection->release();
}

// Taken by value on purpose: callers pass a reference to an element of asked_, which the erase
// would leave dangling.
void CallAsker::remove(Entry entry)
{
    auto it = std::find(asked_.begin(), asked_.end(), entry);
    if (it == asked_.end()) return;
    asked_.erase(it);
    dropConnection(*entry);
}

bool CallAsker::hasEntry(const Hash128& id) const
{
    for (const Entry& entry : asked_)
        if (entry->id == id) return true;
    return false;
}

// The entry leaves asked_ first, since giveUp() does nothing while an entry with the ID remains.
// An entry that came from a search is not searched again, which ends the cycle.
void CallAsker::retry(Entry entry)
{
    remove(entry);
    if (entry->fromSearch) giveUp(entry->id);
    else startSearch(entry->id);
}

void CallAsker::giveUp(const Hash128& id)
{
    // A search can yield several buddies for one peer. If two are being asked and one fails, the
    // other keeps the wait alive; only when the second fails too is the event sent.
    if (hasEntry(id)) return;
    ConnectionService* connections = service();
    if (!connections) return;
    UserMeta peer;
    peer.setUserId(id);
    connections->notifyConnectFailed(&peer);
}

// ------------------------------------------------------------ answers

void CallAsker::onResult(const Service& entry)
{
    const uint32_t ip = intTag(entry, "ip");
    if (ip == 0) return;
    auto asked = std::make_shared<AskedNode>();
    asked->fromSearch = true;
    asked->id = entry.serviceId;
    asked->buddyIp = ip;
    asked->udpPort = intTag(entry, "port") & 0xFFFF;
    asked->tcpPort = intTag(entry, "tcpp") & 0xFFFF;
    ask(asked);
}

void CallAsker::searchDone(const Hash128& target)
{
    auto it = std::find(searching_.begin(), searching_.end(), target);
    if (it == searching_.end()) return;
    searching_.erase(it);
    // A search that found no buddy entry ends the wait.
    giveUp(target);
}

void CallAsker::onSearchFailed(const Hash128& id)
{
    giveUp(id);
}

int CallAsker::onReply(Node& node, UDPMessage& message)
{
    if (message.opcode != flock_op::kCallRelayed && message.opcode != flock_op::kCallNotRelayed) return kNotMine;
    if (message.length < kIdBytes) return kNotMine;
    Hash128 id;
    message.stream->readAll(id.data(), kIdBytes);
    for (const Entry& entry : asked_) {
        // The ID alone is not enough: the reply must also come from the address and UDP port that
        // were asked.
        if (entry->id != id || entry->buddyIp != node.ip || entry->udpPort != node.port) continue;
        if (message.opcode == flock_op::kCallRelayed) {
            // The wait starts afresh: a request relayed after 15 s still leaves the peer a full 60
            // s to call back.
            entry->elapsedMs = 0;
            entry->relayed = true;
        } else {
            retry(entry);
        }
        return kDone;
    }
    return kNotMine;
}

int CallAsker::onTimeout(Node& node)
{
    for (const Entry& entry : asked_) {
        // A timeout brings only the buddy's address, no peer ID, so the first entry there not yet
        // relayed is taken. The loop must stop after retry(), which erases from asked_.
        if (entry->relayed || entry->buddyIp != node.ip || entry->udpPort != node.port) continue;
        retry(entry);
        break;
    }
    return 0;
}

void CallAsker::onBuddyAnswer(ConnectionInterface* from, const Hash128& id, uint32_t ip, uint16_t port)
{
    for (const Entry& entry : asked_) {
        if (entry->id != id || !from || entry->connection != from) continue;
        entry->elapsedMs = 0;
        entry->relayed = true;
        entry->clientIp = ip;
        entry->clientPort = port;
        // The peer's own address is tried too, unless it names nothing a
        // connection can go to.
        ConnectionService* connections = service();
        if (!connections || isLowID(ip) || port == 0 || !theBlacklist.isAllowed(ip)) return;
        UserMeta peer;
        peer.setUserId(id);
        peer.setAddress(ip);
        peer.setPort(port);
        int status = kConnectRefused;
        // The status is not looked at: the entry stays listed either way, until the peer connects
        // or its time runs out.
        connections->newConnection(&peer, status, true, connections->doorPort());
        return;
    }
}

void CallAsker::onNodeGone(ConnectionInterface* from, const Hash128& id)
{
    // Matches are collected first, because remove() changes asked_ and would break the loop over
    // it.
    std::vector<Entry> gone;
    for (const Entry& entry : asked_)
        if (entry->id == id && from && entry->connection == from) gone.push_back(entry);
    for (const Entry& entry : gone) {
        remove(entry);
        if (entry->fromSearch) giveUp(entry->id);
        else startSearch(entry->id);
    }
}

bool CallAsker::doTask(int32_t elapsedMs)
{
    std::vector<Entry> expired;
    for (const Entry& entry : asked_) {
        entry->elapsedMs += elapsedMs;
        // Expired entries are set aside and retried after the loop, as retry() erases from asked_.
        if (entry->elapsedMs >= kLifeMs) expired.push_back(entry);
    }
    for (const Entry& entry : expired) retry(entry);
    return false;
}

// ------------------------------------------------------ connection events

void CallAsker::onConnectionAdded(ConnectionInterface* connection)
{
    if (!connection) return;
    UserMeta* peer = connection->getPeer();
    for (const Entry& entry : asked_) {
        if (peer && !peer->userId().isNull() && peer->userId() == entry->id) {
            // The peer called back: its wait is over.
            remove(entry);
            return;
        }
        // The buddy is recognised by the connection's remote end or by the address and port its
        // peer object holds. An entry that already has a connection is passed over, so another
        // entry with the same buddy can take this one.
        const bool toBuddy = (connection->remoteIp() == entry->buddyIp && connection->remotePort() == entry->tcpPort) ||
                             (peer && peer->address() == entry->buddyIp && peer->port() == entry->tcpPort);
        if (!toBuddy || entry->connection) continue;
        connection->addRef();
        entry->connection = connection;
        if (firewalled()) {
            entry->elapsedMs = 0;
            sendTcpRequest(entry);
        }
        return;
    }
}

void CallAsker::buddyLost(uint32_t ip, uint32_t port)
{
    if (ip == 0) return;
    std::vector<Entry> lost;
    for (const Entry& entry : asked_) {
        // The TCP port must match as well, except for an entry without a UDP port, which matches
        // on the address alone.
        if (entry->buddyIp != ip || (entry->tcpPort != port && entry->udpPort != 0)) continue;
        // A buddy that passed the request on is no longer needed: the entry
        // waits for the call-back without its connection.
        if (entry->relayed) dropConnection(*entry);
        else lost.push_back(entry);
    }
    for (const Entry& entry : lost) retry(entry);
}

void CallAsker::onConnectionRemoved(ConnectionInterface* connection)
{
    if (!connection) return;
    for (const Entry& entry : asked_)
        if (entry->connection == connection) {
            UserMeta* peer = connection->getPeer();
            // Returns right after the call, since buddyLost() walks all entries itself and may
            // erase the one this loop stands on.
            buddyLost(entry->buddyIp, peer ? peer->port() : entry->tcpPort);
            return;
        }
}

void CallAsker::onConnectionEvent(UserMeta* peer)
{
    if (!peer) return;
    buddyLost(peer->address(), peer->port());
}
