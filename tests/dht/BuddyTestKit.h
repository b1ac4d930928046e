#pragma once
// Doubles for the buddy and call-back tests: a peer connection that keeps
// every frame it is given (header included) and counts its references, and
// a connection service whose connect answers the test sets and which tells
// its listeners, as the real one does, of failed connects.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/ConnectionService.h"
#include "net/TCPPacket.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"

namespace buddytest {

class FrameConnection : public ConnectionInterface {
public:
    FrameConnection(const UserMeta& user, uint32_t socketIp, uint16_t socketPort)
        : peer(user), ip(socketIp), port(socketPort)
    {
    }
    TCPPacket* newPacket(uint32_t bodySize) override { return new TCPPacket(bodySize, 0xE3); }
    void send(TCPPacket* packet, int) override
    {
        frames.emplace_back(reinterpret_cast<const char*>(packet->data()), size_t(packet->stream().tell()));
        delete packet;
    }
    int32_t peerRevision() override { return 1; }
    uint32_t remoteIp() override { return ip; }
    uint16_t remotePort() override { return port; }
    void beginUse() override
    {
        ++uses;
        addRef();
    }
    void endUse() override
    {
        --uses;
        release();
    }
    void close() override { closed = true; }
    void addRef() override { ++holds; }
    void release() override { --holds; }
    UserMeta* getPeer() override { return &peer; }
    TCPPacket* newTextPacket(uint8_t, const XMLNode*) override { return nullptr; }
    uint64_t bytesSent() override { return 0; }
    uint64_t bytesReceived() override { return 0; }
    double downRate() override { return 0; }
    double upRate() override { return 0; }
    void setRelayed(bool) override {}
    bool isDirect() override { return true; }
    bool isIdleDroppable() override { return false; }
    bool isQZPConnection() override { return false; }

    // The frames sent since the last call.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(frames);
        return out;
    }

    UserMeta peer;
    uint32_t ip;
    uint16_t port;
    std::vector<std::string> frames;
    int holds = 0;
    int uses = 0;  // a use keeps a connection from closing as idle
    bool closed = false;
};

class ScriptedService : public ConnectionService {
public:
    struct Connect {
        uint32_t ip;
        uint16_t port;
        Hash128 id;
        uint32_t localPort;
    };
    TCPPacket* newPacket(uint32_t bodySize) override { return new TCPPacket(bodySize, 0xE3); }
    TCPPacket* newTextPacket(uint8_t, const XMLNode*) override { return nullptr; }
    ConnectionInterface* newConnection(UserMeta* peer, int& status, bool, uint32_t localPort) override
    {
        connects.push_back({peer->address(), peer->port(), peer->userId(), localPort});
        status = nextStatus;
        return nextStatus == kConnectExists ? existing : nullptr;
    }
    uint32_t doorPort() override { return door; }

    int nextStatus = kConnectPending;
    ConnectionInterface* existing = nullptr;
    uint32_t door = 4662;
    std::vector<Connect> connects;
};

// Records connect-failed events.
class EventLog : public ConnectionEventHandler {
public:
    void onConnectionAdded(ConnectionInterface*) override {}
    void onConnectionRemoved(ConnectionInterface*) override {}
    void onConnectionEvent(UserMeta* peer) override { events.push_back(*peer); }
    std::vector<UserMeta> events;
};

inline UserMeta user(const Hash128& id, uint32_t ip, uint16_t port)
{
    UserMeta u;
    u.setUserId(id);
    u.setAddress(ip);
    u.setPort(port);
    return u;
}

// A frame: protocol byte, u32 body length, body.
inline std::string frameOf(const std::string& body)
{
    std::string out(1, char(0xE3));
    const uint32_t n = uint32_t(body.size());
    for (int i = 0; i < 4; ++i) out.push_back(char((n >> (8 * i)) & 0xFF));
    return out + body;
}

}  // namespace buddytest
