/*
 * Loads and saves the DHT's UDP port and fills in the own node's record and the contact path. One
 * shared instance is created on first use; its port is 0 until load or setAnnexPort sets it.
 */
#include "dht/node/FlockSettings.h"

#include <cstdlib>

#include "core/options/AppOptions.h"
#include "net/ConnectionOptions.h"

FlockSettings& theFlockSettings()
{
    static FlockSettings settings;
    return settings;
}

uint32_t FlockSettings::randomPort()
{
    // Starting at the forbidden value forces at least one draw. A remainder of 1672 gives 3000 +
    // 1672 = 4672 and is drawn again.
    uint32_t port = kForbiddenPort;
    while (port == kForbiddenPort) port = kFirstRandomPort + static_cast<uint32_t>(std::rand()) % kRandomPorts;
    return port;
}

void FlockSettings::load()
{
    AppOptions* options = theAppOptions();
    contactPath.clear();
    if (options) contactPath = std::string(options->dataDirectory().c_str()) + '/' + kContactFileName;
    else contactPath = kContactFileName;

    // Without options this stays -1, which the range check below turns into a random port.
    int32_t port = -1;
    if (options) options->getChildInt(kAnnexPortKey, port);
    // A stored port outside the UDP range counts as absent.
    if (port <= 0 || port > 0xFFFF) ownNode.port = randomPort();
    else ownNode.port = static_cast<uint32_t>(port);
    if (ownNode.port == kForbiddenPort) ownNode.port = randomPort();

    ownNode.id = theConnectionOptions().you().userId();
    ownNode.ip = 0;
    ownNode.failures = 0;
}

void FlockSettings::save() const
{
    if (AppOptions* options = theAppOptions()) options->setChildInt(kAnnexPortKey, static_cast<int32_t>(ownNode.port));
}
