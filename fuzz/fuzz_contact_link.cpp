// Feeds arbitrary text to the contact-link parser.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "friends/BCPProtocol.h"
#include "net/peer/UserMeta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The copy adds the terminating zero that raw input lacks.
    const std::string text(reinterpret_cast<const char*>(data), size);
    BCPProtocol protocol;
    std::unique_ptr<UserMeta> peer(protocol.parseLink(text.c_str()));
    // Null passes as a refused link; a returned peer needs at least one nonzero port.
    if (peer && peer->port() == 0 && peer->buddyPort() == 0) __builtin_trap();
    return 0;
}
