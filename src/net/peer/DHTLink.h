#pragma once
// What the connection core asks of the DHT. Until a DHT is installed the
// calls answer as a DHT that can do nothing would: no call-back can be
// requested and no server address is known. (The own address reaches the
// DHT through ConnectionOptions' address listener.)
#include <cstdint>

class ConnectionInterface;
class UserMeta;

class DHTLink {
public:
    virtual ~DHTLink() = default;
    // Starts a call-back request for a firewalled peer through its buddy;
    // false when none can be started.
    virtual bool askFor(UserMeta* peer) = 0;
    // Address and port of the server the client is connected to; false
    // (nothing set) when there is none.
    virtual bool getServerAddress(uint32_t& ip, uint16_t& port) = 0;
    // Whether a call-back request ('Z') that came over the connection may
    // make this node connect to ip:port.
    virtual bool mayCallBack(ConnectionInterface* /*from*/, uint32_t /*ip*/, uint16_t /*port*/) { return true; }
};

// The installed DHT, or none (not owned).
extern DHTLink* theDHTLink;

bool dhtAskFor(UserMeta* peer);
bool dhtGetServerAddress(uint32_t& ip, uint16_t& port);
// True without a DHT.
bool dhtMayCallBack(ConnectionInterface* from, uint32_t ip, uint16_t port);
