#pragma once
// Doubles for the buddy and call-back tests: the shared fake peer connection
// (it keeps every frame it is given, header included, and counts its uses
// and references), and a connection service whose connect answers the test
// sets and which tells its listeners, as the real one does, of failed
// connects.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FakePeerConnection.h"
#include "net/ConnectionService.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"

namespace buddytest {

using FrameConnection = peerfake::FakePeerConnection;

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
