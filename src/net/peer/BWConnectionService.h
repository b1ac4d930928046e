#pragma once
// BWConnectionService: the connection service (net/ConnectionService.h) of
// the peer protocol.
#include <cstdint>

#include "net/ConnectionService.h"
#include "net/frame/FrameFormat.h"

class BWDoor;
class ConnectQueue;
class Connection;
class STSocketPool;
class TCPConnection;

// The peer protocol's service: owns the socket pool, the connect queue and
// the door, makes outgoing connections under the connection limit and drops
// idle peers to make room.
class BWConnectionService : public ConnectionService {
public:
    static constexpr uint8_t kProtocolByte = frame::kPeerProtocol;
    static constexpr uint32_t kDefaultDoorPort = 4662;
    static constexpr int32_t kDoorListenWaitMs = 1000;

    // Becomes the process-wide service; makes the pool and the connect queue
    // and registers the pool with the application's task thread when there
    // is an application.
    BWConnectionService(uint8_t protocolByte, uint32_t defaultDoorPort);
    ~BWConnectionService() override;

    TCPPacket* newPacket(uint32_t bodySize) override;
    TCPPacket* newTextPacket(uint8_t opcode, const XMLNode* node) override;
    ConnectionInterface* newConnection(UserMeta* peer, int& status, bool keep,
                                       uint32_t localPort) override;
    int32_t connectionCount() override;
    // The pool's count less the places held at the peer door.
    int32_t ownConnectionCount() override;
    double totalSendRate() override;
    void changeDoorPort(int64_t port) override;
    uint32_t doorPort() override;
    void saveOptions() override;
    void loadOptions() override;
    // Takes the connect queue and the pool down (every connection with it).
    void shutdown() override;

    // An outgoing connection: bound to localPort when it is not 0.
    virtual TCPConnection* makeConnection(uint32_t ip, uint32_t port, uint8_t protocolByte,
                                          bool keep, uint32_t localPort);
    virtual BWDoor* makeDoor(uint32_t port, uint8_t protocolByte);
    virtual void queueConnect(TCPConnection* connection);

    // Opens the door on a port the system chooses and makes it the own
    // port (used where a fixed port cannot be had, such as tests).
    bool listenOnAnyPort();

    void addToPool(Connection* connection);
    void removeFromPool(Connection* connection);

    // Closes idle droppable connections of the client's own until their
    // count is within the connection limit; true when there is room.
    bool dropPeers();

    STSocketPool* pool() const { return pool_; }
    ConnectQueue* connectQueue() const { return connectQueue_; }
    BWDoor* door() const { return door_; }
    uint8_t protocolByte() const { return protocolByte_; }

private:
    BWDoor* openDoor(uint32_t port);

    STSocketPool* pool_ = nullptr;
    ConnectQueue* connectQueue_ = nullptr;
    BWDoor* door_ = nullptr;  // owned by the pool once added
    uint32_t defaultDoorPort_;
    uint8_t protocolByte_;
};

// The same as the peer protocol's service, or none.
BWConnectionService* theBWConnectionService();
