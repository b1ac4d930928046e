#pragma once
// Buddy: a firewalled node that asked this node to relay call-backs to it.
// It holds a TCP connection here once it connects; other peers' call-back
// requests for its ID go down that connection.
#include <cstdint>

#include "core/ids/Hash128.h"

class ConnectionInterface;

struct Buddy {
    enum Kind : uint8_t {
        kAskedShort = 0,  // asked with 21: no datagram address kept
        kAskedByNode = 1, // asked with 36: its datagram address is known
    };

    Hash128 id;
    uint8_t kind = kAskedShort;
    uint32_t address = 0;  // datagram sender address (kind 1), else 0
    uint32_t tcpPort = 0;  // the peer port of its connection, once connected
    uint32_t udpPort = 0;  // datagram sender port (kind 1), else 0
    int64_t askedAtMs = 0;
    // A use is held while set: a buddy's connection must not close as idle;
    // and it is kept for its role (KeptRole::ServedBuddy), so that it keeps
    // its place at a full door.
    ConnectionInterface* connection = nullptr;
};
