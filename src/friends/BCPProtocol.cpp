/*
 * Turns the text of a contact link into a new UserMeta. The link is split at its colons, the
 * number of fields selects the direct or the buddy form, and each field must pass its own strict
 * parser before anything is stored in the peer. Whatever fails along the way, the result is null.
 */
#include "friends/BCPProtocol.h"

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/ids/Hash128.h"
#include "i4min/string/i4_text.h"
#include "net/peer/UserMeta.h"

namespace {

// The longest valid link has 58 characters: 3 for the scheme, 32 digits, 15 for the address, 5 for
// the port and 3 colons.
constexpr size_t kMaxLink = 128;  // longer than any valid link
constexpr uint32_t kMaxPort = 65535;

std::vector<std::string> splitFields(const char* text)
{
    // Starts with one field, so fields[0] exists even for an empty text. Two colons in a row give
    // an empty field, which the field parsers refuse.
    std::vector<std::string> fields(1);
    for (const char* c = text; *c; c++) {
        if (*c == ':')
            fields.emplace_back();
        else
            fields.back().push_back(*c);
    }
    return fields;
}

// Dotted IPv4 into the system's address value (first octet lowest).
bool parseAddress(const std::string& text, uint32_t& address)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    std::memcpy(&address, &parsed, sizeof address);
    return true;
}

bool parsePort(const std::string& text, uint16_t& port)
{
    // Five digits reach at most 99999, so the sum below cannot overflow before the range check.
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint32_t(c - '0');
    }
    if (value == 0 || value > kMaxPort) return false;
    port = uint16_t(value);
    return true;
}

bool parseUserId(const std::string& text, Hash128& id)
{
    if (text.size() != size_t(BCPProtocol::kUserIdDigits)) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return id.parseHex(text.c_str());
}

}  // namespace

UserMeta* BCPProtocol::parseLink(const char* link)
{
    if (!link || std::strlen(link) > kMaxLink) return nullptr;
    const std::vector<std::string> fields = splitFields(link);
    if (i4_stricmp(fields[0].c_str(), kScheme) != 0) return nullptr;

    // Held by unique_ptr so that a failed parse frees it; release hands ownership to the caller.
    auto peer = std::make_unique<UserMeta>();
    uint32_t address = 0;
    uint16_t port = 0;
    if (fields.size() == 3) {
        if (!parseAddress(fields[1], address) || !parsePort(fields[2], port)) return nullptr;
        peer->setAddress(address);
        peer->setPort(port);
        return peer.release();
    }
    if (fields.size() == 4) {
        Hash128 id;
        if (!parseUserId(fields[1], id) || !parseAddress(fields[2], address) || !parsePort(fields[3], port))
            return nullptr;
        peer->setUserId(id);
        // In this form the address and port belong to the buddy; the peer's own are left unset.
        peer->setBuddy(address, port);
        return peer.release();
    }
    return nullptr;
}
