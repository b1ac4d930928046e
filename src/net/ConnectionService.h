#pragma once
// The registry of the peer connections that finished their hello and the
// switchboard of the peer protocol: tells the listeners of the transfer, DHT
// and friend sides when a connection comes or goes, and routes every packet
// after the hello by its opcode to the handler registered for it.
//
// Everything here runs on the task thread, except loading the options and
// opening the door at start-up, which run on the main thread before the task
// thread starts. The registry, the listeners and the handler table have no
// lock.
#include <cstdint>
#include <vector>

#include "core/lists/LL.h"

class ConnectionInterface;
class TCPPacket;
class UserMeta;
class XMLNode;
class i4_file;

// A side's handler of the peer opcodes it serves.
class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    // stream stands after the opcode. The connection ignores the result.
    virtual bool handleMessage(UserMeta* peer, uint8_t opcode, i4_file* stream) = 0;
};

// Told of registered connections and of connects that failed.
class ConnectionEventHandler {
public:
    virtual ~ConnectionEventHandler() = default;
    virtual void onConnectionAdded(ConnectionInterface* connection) = 0;
    virtual void onConnectionRemoved(ConnectionInterface* connection) = 0;
    // No connection to this user could be made.
    virtual void onConnectionEvent(UserMeta* peer) = 0;
};

// newConnection statuses.
enum ConnectStatus : int {
    kConnectExists = 0,    // a registered connection is returned
    kConnectPending = 1,   // a connect or a call-back is under way
    kConnectRefused = 3,   // the own user, or no call-back possible
    kConnectNoRoom = 4,    // the connection limit is reached
};

class ConnectionService {
public:
    ConnectionService() = default;
    virtual ~ConnectionService();
    ConnectionService(const ConnectionService&) = delete;
    ConnectionService& operator=(const ConnectionService&) = delete;

    virtual TCPPacket* newPacket(uint32_t bodySize) = 0;
    virtual TCPPacket* newTextPacket(uint8_t opcode, const XMLNode* node) = 0;
    // See ConnectStatus.
    virtual ConnectionInterface* newConnection(UserMeta* peer, int& status, bool keep,
                                               uint32_t localPort) = 0;
    virtual ConnectionInterface* newRelayedConnection(UserMeta* peer);
    // Replaces the handler of the opcode (null clears it).
    virtual void setHandler(uint8_t opcode, MessageHandler* handler);
    // A clone of the packet to every registered connection; then deletes it.
    virtual void broadcast(TCPPacket* packet);
    // Routes a packet after the hello; a packet from the own user closes the
    // registered connection of that user instead.
    virtual bool dispatch(UserMeta* peer, uint8_t opcode, i4_file* stream);
    virtual int32_t connectionCount();
    // The connections counted against the connection limit when the client
    // opens one of its own: connectionCount without the peers that came in
    // at the door, which the door bounds apart.
    virtual int32_t ownConnectionCount();
    virtual double totalSendRate();
    virtual void changeDoorPort(int64_t port);
    virtual uint32_t doorPort();
    // The own-user record and the limits into / from the settings.
    virtual void saveOptions();
    virtual void loadOptions();
    virtual void shutdown();

    // The registered connection of the same user, or none.
    ConnectionInterface* findConnection(const UserMeta* peer) const;
    void addConnection(ConnectionInterface* connection);
    void removeConnection(ConnectionInterface* connection);
    void notifyConnectFailed(UserMeta* peer);

    void addListener(ConnectionEventHandler* listener) { listeners_.addUnique(listener); }
    void removeListener(ConnectionEventHandler* listener) { listeners_.remove(listener); }
    MessageHandler* handler(uint8_t opcode) const { return handlers_[opcode]; }
    // ConnectionInterface*, in registration order.
    const LL& connections() const { return connections_; }
    uint32_t registeredCount() const { return connections_.count(); }

protected:
    // The registered connections, copied, so that the caller may close or
    // remove them while it walks the copy.
    std::vector<ConnectionInterface*> connectionSnapshot() const;

    LL connections_;  // ConnectionInterface*, not owned
    LL listeners_;    // ConnectionEventHandler*, not owned
    MessageHandler* handlers_[256] = {};
};

// The process-wide connection service, or none.
extern ConnectionService* theConnectionService;
