#pragma once
// AskedNode: one firewalled peer the call asker wants to call this node
// back, and the buddy it asks for it.
#include <cstdint>

#include "core/ids/Hash128.h"

class ConnectionInterface;

struct AskedNode {
    bool fromSearch = false;  // the buddy's address came from its DHT entry
    bool relayed = false;     // the buddy passed the request on (25 or 'p')
    int32_t elapsedMs = 0;    // since the last progress
    uint32_t tcpPort = 0;     // the buddy's TCP port
    uint32_t udpPort = 0;     // the buddy's UDP port
    uint32_t clientIp = 0;    // the peer's own address, once its buddy told it
    uint32_t clientPort = 0;
    uint32_t buddyIp = 0;
    Hash128 id;               // the peer's user ID
    ConnectionInterface* connection = nullptr;  // to the buddy; a reference is held

    // The same peer through the same buddy.
    bool matches(const AskedNode& other) const
    {
        return id == other.id && buddyIp == other.buddyIp &&
               (tcpPort == other.tcpPort || udpPort == other.udpPort);
    }
};
