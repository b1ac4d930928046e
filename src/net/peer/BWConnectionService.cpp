/*
 * Owns the socket pool and the connect queue, and through them starts outgoing peer connections
 * and keeps the listening door. A request for a peer goes through newConnection(), which reuses a
 * registered connection, makes room with dropPeers(), and then queues a connect or asks the DHT.
 * The door port lives in the user's own record, so door changes and the saved options both work on
 * that value. shutdown() clears the pool and queue pointers, and many methods test them so that
 * they can still be called afterwards.
 */
#include "net/peer/BWConnectionService.h"

#include "core/app/Application.h"
#include "core/options/AppOptions.h"
#include "core/ui/AppUI.h"
#include "core/xml/XMLNode.h"
#include "i4min/string/i4_str.h"
#include "net/ConnectQueue.h"
#include "net/ConnectionOptions.h"
#include "net/IPv4.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/BWConnection.h"
#include "net/peer/BWDoor.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/DHTLink.h"
#include "net/peer/PeerDoorPlaces.h"
#include "net/peer/PunchConnection.h"
#include "net/peer/UserMeta.h"
#include "net/pool/STSocketPool.h"

// Null when there is no service or the current one is of another type.
BWConnectionService* theBWConnectionService()
{
    return dynamic_cast<BWConnectionService*>(theConnectionService);
}

BWConnectionService::BWConnectionService(uint8_t protocolByte, uint32_t defaultDoorPort)
    : defaultDoorPort_(defaultDoorPort), protocolByte_(protocolByte)
{
    theConnectionService = this;
    pool_ = new STSocketPool(&theConnectionOptions());
    // The queue is built on the pool, so the pool has to exist first and shutdown() deletes them
    // in the opposite order.
    connectQueue_ = new ConnectQueue(pool_);
    if (Application* app = Application::instance()) {
        // Due messages are not held by the pool's wait for socket events,
        // and a message posted while it waits (a console line) ends the wait.
        pool_->followQueue(&app->messageQ());
        app->taskThread().addTask(pool_);
    }
}

BWConnectionService::~BWConnectionService()
{
    BWConnectionService::shutdown();
}

TCPPacket* BWConnectionService::newPacket(uint32_t bodySize)
{
    return new TCPPacket(bodySize, protocolByte_);
}

// A null node gives a packet with the opcode alone. The text is written without a terminating
// zero, so its length follows from the frame.
TCPPacket* BWConnectionService::newTextPacket(uint8_t opcode, const XMLNode* node)
{
    i4_str text;
    if (node) node->writeToString(text);
    const uint32_t length = static_cast<uint32_t>(text.length());
    TCPPacket* packet = newPacket(length + 1);
    packet->stream().write_8(opcode);
    if (length) packet->stream().write(text.c_str(), length);
    return packet;
}

bool BWConnectionService::dropPeers()
{
    // Only the client's own connections count, and only they make room: the
    // peers at the door are bounded by the door.
    int64_t count = ownConnectionCount();
    // Peers already closing no longer count: they leave in the pool's next
    // pass, and must not be dropped (or counted as dropped) twice.
    for (ConnectionInterface* connection : connectionSnapshot())
        if (connection->isClosing() && !connection->isAccepted()) count--;
    const int64_t maxCon = theConnectionOptions().maxCon();
    if (count < maxCon) return true;

    // With 52 open connections and a limit of 50, two idle ones have to close. If fewer can be
    // dropped the result is false, yet those already closed stay closed.
    int64_t excess = count - maxCon;
    for (ConnectionInterface* connection : connectionSnapshot()) {
        if (excess < 1) break;
        // Closing an accepted peer would not help, because it is not part of the count.
        if (connection->isAccepted() || !connection->isIdleDroppable()) continue;
        UserMeta* peer = connection->getPeer();
        i4_str name = peer ? peer->getDisplayName() : i4_str("");
        uiPrintVerbose("Too many peers dropping: %s\n", name.c_str());
        connection->close();
        excess--;
    }
    return excess < 1;
}

// A connection is returned only with kConnectExists. kConnectPending comes with null, since the
// connect is still under way and its outcome arrives later. The peer must be neither null nor the
// client itself.
ConnectionInterface* BWConnectionService::newConnection(UserMeta* peer, int& status, bool keep,
                                                        uint32_t localPort)
{
    if (!peer || peer->matches(&theConnectionOptions().you())) {
        status = kConnectRefused;
        return nullptr;
    }
    // Checked before room is made, so asking for a connected peer never drops another one.
    if (ConnectionInterface* existing = findConnection(peer)) {
        status = kConnectExists;
        return existing;
    }
    if (!dropPeers()) {
        uiPrintVerbose("Can't make new connection.\n");
        status = kConnectNoRoom;
        return nullptr;
    }
    // A low-ID peer is not dialled by address; the request goes through the DHT, and its answer
    // decides between pending and refused.
    if (isLowID(peer->address())) {
        status = dhtAskFor(peer) ? kConnectPending : kConnectRefused;
        return nullptr;
    }
    queueConnect(makeConnection(peer->address(), peer->port(), protocolByte_, keep, localPort));
    status = kConnectPending;
    return nullptr;
}

int32_t BWConnectionService::connectionCount()
{
    return pool_ ? pool_->connectionCount() : 0;
}

// An accepted connection keeps its door place until it is deleted, which can be after it has left
// the pool. The difference can then fall below zero, and 0 is returned.
int32_t BWConnectionService::ownConnectionCount()
{
    const int32_t own = connectionCount() - PeerDoorPlaces::shared().taken();
    return own > 0 ? own : 0;
}

double BWConnectionService::totalSendRate()
{
    return pool_ ? pool_->sentRate() : 0.0;
}

uint32_t BWConnectionService::doorPort()
{
    return theConnectionOptions().you().port();
}

// The caller owns the door returned, which is already listening but not yet in the pool. A door
// that fails to listen is deleted here.
BWDoor* BWConnectionService::openDoor(uint32_t port)
{
    BWDoor* door = makeDoor(port, protocolByte_);
    if (door && door->listen(kDoorListenWaitMs)) return door;
    delete door;
    return nullptr;
}

// Port 0 closes the door, the port already in use changes nothing, and a value outside 0 to 65535
// is ignored.
void BWConnectionService::changeDoorPort(int64_t port)
{
    if (port < 0 || port > 65535) return;
    if (door_ && door_->listeningPort() == port) return;

    UserMeta& you = theConnectionOptions().you();
    const bool hadDoor = door_ != nullptr;
    // Read now because the message and the reset after a failed attempt both need the old port.
    const uint32_t previous = door_ ? door_->listeningPort() : 0;

    if (port == 0) {
        if (door_ && pool_) pool_->removeConnection(door_);
        door_ = nullptr;
        return;
    }

    // The record gets the new port before the door is tried, so each failure path below has to put
    // back the old port or 0.
    you.setPort(static_cast<uint16_t>(port));
    // The new door first: the old one keeps listening until the new one
    // does, so a port that is taken never leaves us without a door.
    BWDoor* door = openDoor(static_cast<uint32_t>(port));
    if (!door) {
        if (hadDoor) {
            uiPrintLine("Error: Port In Use Already. Resetting to previous port %d", int(previous));
            you.setPort(static_cast<uint16_t>(previous));
        } else {
            uiPrintLine("Error: Port In Use Already. There is no good previous port, please change in Options");
            you.setPort(0);
        }
        return;
    }
    if (door_ && pool_) pool_->removeConnection(door_);
    door_ = door;
    if (pool_) pool_->addConnection(door_);
    else {
        delete door_;
        door_ = nullptr;
    }
}

bool BWConnectionService::listenOnAnyPort()
{
    // Port 0 lets the system choose a free port; the real number is known only once the door
    // listens, and is then read back into the user's record.
    BWDoor* door = openDoor(0);
    if (!door) return false;
    if (door_ && pool_) pool_->removeConnection(door_);
    door_ = door;
    theConnectionOptions().you().setPort(static_cast<uint16_t>(door->listeningPort()));
    pool_->addConnection(door_);
    return true;
}

void BWConnectionService::saveOptions()
{
    ConnectionService::saveOptions();
    AppOptions* options = theAppOptions();
    if (!options) return;
    options->setChildInt("doorPort", static_cast<int32_t>(doorPort()));
    options->setChildInt("maxConnecting",
                         connectQueue_ ? static_cast<int32_t>(connectQueue_->maxActive()) : 0);
}

void BWConnectionService::loadOptions()
{
    ConnectionService::loadOptions();
    // The default port applies when there are no application options.
    int32_t port = static_cast<int32_t>(defaultDoorPort_);
    int32_t maxConnecting = 0;
    if (AppOptions* options = theAppOptions()) {
        options->getChildInt("doorPort", port);
        options->getChildInt("maxConnecting", maxConnecting);
    }
    // A stored port outside the valid range is ignored by changeDoorPort(), which leaves the
    // current door as it was.
    changeDoorPort(port);
    // A negative stored value is turned into 0 before the conversion to unsigned, where -1 would
    // become 4294967295.
    if (connectQueue_) connectQueue_->setMaxActive(maxConnecting > 0 ? uint32_t(maxConnecting) : 0);
}

// Can run twice, by a direct call and again from the destructor, because the pointers are cleared
// the first time.
void BWConnectionService::shutdown()
{
    delete connectQueue_;
    connectQueue_ = nullptr;
    if (pool_) {
        // The pool has to let go of the message queue and leave the task thread before it is
        // deleted.
        pool_->followQueue(nullptr);
        if (Application* app = Application::instance()) app->taskThread().removeTask(pool_);
        STSocketPool* pool = pool_;
        // Cleared before the delete, so that calls coming back into the service while the pool is
        // torn down find no pool. door_ is only forgotten here, as it was handed to the pool.
        pool_ = nullptr;
        door_ = nullptr;
        delete pool;
    }
}

// A nonzero local port selects the punching connection, which needs to know the port to use; 0
// gives the ordinary one.
TCPConnection* BWConnectionService::makeConnection(uint32_t ip, uint32_t port,
                                                   uint8_t protocolByte, bool keep,
                                                   uint32_t localPort)
{
    if (localPort != 0) return new PunchConnection(ip, port, protocolByte, keep, localPort);
    return new BWConnection(ip, port, protocolByte, keep);
}

BWDoor* BWConnectionService::makeDoor(uint32_t port, uint8_t protocolByte)
{
    return new BWDoor(port, protocolByte);
}

// Takes ownership: without a queue the connection is deleted, so the caller must not use it
// afterwards.
void BWConnectionService::queueConnect(TCPConnection* connection)
{
    if (!connection) return;
    if (connectQueue_) connectQueue_->queueConnect(connection);
    else delete connection;
}

// Does nothing without a pool, and the connection is then not deleted here.
void BWConnectionService::addToPool(Connection* connection)
{
    if (pool_) pool_->addConnection(connection);
}

void BWConnectionService::removeFromPool(Connection* connection)
{
    if (pool_) pool_->removeConnection(connection);
}
