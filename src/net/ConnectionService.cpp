/*
 * Keeps the list of peer connections, the listeners told of changes to it, and a table of message
 * handlers indexed by opcode. A received message passes through dispatch to its handler, while
 * added, removed and failed connections are reported to the listeners. Loops that call out to
 * connections or listeners run over a snapshot, so a callback may change the list itself. The
 * counts, rate and port have neutral defaults here, and loading or saving options goes through the
 * application's settings.
 */
#include "net/ConnectionService.h"

#include <string>
#include <vector>

#include "core/options/AppOptions.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "net/ConnectionOptions.h"
#include "net/PersistedBlacklist.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"

ConnectionService* theConnectionService = nullptr;

namespace {

// Copies only the pointers, so the items themselves must outlive the loop that uses them.
template <typename T>
std::vector<T*> snapshot(const LL& list)
{
    std::vector<T*> items;
    LLIterator it(const_cast<LL&>(list));
    while (void* item = it.next()) items.push_back(static_cast<T*>(item));
    return items;
}

}  // namespace

// ------------------------------------------------------------- the registry

ConnectionService::~ConnectionService()
{
    connections_.clear();
    listeners_.clear();
    // The global is cleared only when it still points here, so destroying one service does not
    // unregister another.
    if (theConnectionService == this) theConnectionService = nullptr;
}

ConnectionInterface* ConnectionService::newRelayedConnection(UserMeta*)
{
    return nullptr;
}

void ConnectionService::setHandler(uint8_t opcode, MessageHandler* handler)
{
    handlers_[opcode] = handler;
}

// Takes ownership of the packet: each connection is sent its own clone and the original is
// deleted, even when there are no connections.
void ConnectionService::broadcast(TCPPacket* packet)
{
    if (!packet) return;
    for (ConnectionInterface* connection : connectionSnapshot())
        connection->send(static_cast<TCPPacket*>(packet->clone()), 0);
    delete packet;
}

bool ConnectionService::dispatch(UserMeta* peer, uint8_t opcode, i4_file* stream)
{
    if (!peer) return false;
    // Tested before the handler lookup, so a message from our own identity never reaches a
    // handler.
    if (peer->matches(&theConnectionOptions().you())) {
        // Connected to ourselves.
        if (ConnectionInterface* connection = findConnection(peer)) connection->close();
        return false;
    }
    MessageHandler* handler = handlers_[opcode];
    // False covers an opcode without a handler as well as a handler that refused or threw, so the
    // caller cannot tell these apart.
    if (!handler) return false;
    try {
        return handler->handleMessage(peer, opcode, stream);
    } catch (const i4_err&) {
        // A packet shorter than its handler expects: dropped.
        return false;
    }
}

int32_t ConnectionService::ownConnectionCount()
{
    return connectionCount();
}

int32_t ConnectionService::connectionCount()
{
    return 0;
}

double ConnectionService::totalSendRate()
{
    return 0.0;
}

void ConnectionService::changeDoorPort(int64_t) {}

uint32_t ConnectionService::doorPort()
{
    return 0;
}

void ConnectionService::saveOptions()
{
    if (AppOptions* options = theAppOptions()) theConnectionOptions().save(options);
}

void ConnectionService::loadOptions()
{
    AppOptions* options = theAppOptions();
    ConnectionOptions& connection = theConnectionOptions();
    connection.load(options);
    // Without application settings, load above has changed nothing, and there is no data directory
    // to read the blacklist from.
    if (!options) return;
    // A new identity is stored at once, not only when the settings are saved
    // at exit: a client killed before then would come back as another user
    // and another DHT node, while its old node lingers in the others' tables
    // at this very address (and their lookups then lead back here).
    if (connection.identityIsNew()) {
        connection.saveRecord(options);
        options->save();
    }
    std::string path = options->dataDirectory().c_str();
    path += '/';
    path += "blacklist.txt";
    theBlacklist.load(path.c_str());
}

void ConnectionService::shutdown() {}

std::vector<ConnectionInterface*> ConnectionService::connectionSnapshot() const
{
    return snapshot<ConnectionInterface>(connections_);
}

ConnectionInterface* ConnectionService::findConnection(const UserMeta* peer) const
{
    if (!peer) return nullptr;
    LLIterator it(const_cast<LL&>(connections_));
    while (auto* connection = static_cast<ConnectionInterface*>(it.next())) {
        // A connection without a peer record is skipped; among several matches the first in list
        // order wins.
        UserMeta* other = connection->getPeer();
        if (other && other->matches(peer)) return connection;
    }
    return nullptr;
}

void ConnectionService::addConnection(ConnectionInterface* connection)
{
    if (!connection) return;
    // A repeated add neither lengthens the list nor tells the listeners again, so one remove is
    // enough to undo it.
    if (connections_.contains(connection)) {
        uiPrintVerbose("ConnectionInterface already on list\n");
        return;
    }
    connections_.append(connection);
    for (ConnectionEventHandler* listener : snapshot<ConnectionEventHandler>(listeners_))
        listener->onConnectionAdded(connection);
}

void ConnectionService::removeConnection(ConnectionInterface* connection)
{
    // The connection leaves the list before the listeners hear of it, so a findConnection call
    // from a listener no longer returns it. Removing it a second time notifies nobody.
    if (!connection || !connections_.remove(connection)) return;
    for (ConnectionEventHandler* listener : snapshot<ConnectionEventHandler>(listeners_))
        listener->onConnectionRemoved(connection);
}

// Leaves the connection list alone: the listeners get just the peer, as there is no connection to
// hand them.
void ConnectionService::notifyConnectFailed(UserMeta* peer)
{
    for (ConnectionEventHandler* listener : snapshot<ConnectionEventHandler>(listeners_))
        listener->onConnectionEvent(peer);
}
