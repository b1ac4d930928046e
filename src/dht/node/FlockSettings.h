#pragma once
// The DHT's process-wide settings: where the contact file lives and the own
// node (ID = the own user ID, IPv4 address once known, UDP port = the annex
// port). Stored under "annexPort" in the settings.
#include <cstdint>
#include <string>

#include "dht/routing/Node.h"

class FlockSettings {
public:
    static constexpr const char* kAnnexPortKey = "annexPort";
    static constexpr const char* kContactFileName = "contact.dat";
    // The port the DHT never uses (the other network's UDP port).
    static constexpr uint32_t kForbiddenPort = 4672;
    static constexpr uint32_t kFirstRandomPort = 3000;
    static constexpr uint32_t kRandomPorts = 10000;

    // Contact path from the data directory; the annex port from the
    // settings, drawn at random (3000..12999, not 4672) when absent or 4672;
    // the own node's ID from the own user record, its address 0.
    void load();
    // Writes the annex port.
    void save() const;

    // 3000 + rand() % 10000, drawn again while that is 4672.
    static uint32_t randomPort();

    uint32_t annexPort() const { return ownNode.port; }
    void setAnnexPort(uint32_t port) { ownNode.port = port; }

    std::string contactPath;
    Node ownNode{Hash128(), 0, 0, 0};
};

FlockSettings& theFlockSettings();
