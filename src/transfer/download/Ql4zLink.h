#pragma once
// Reading the two text forms that enter the transfer side: ql4z links that a
// user pastes ("ql4z://|file|name|size|hash|..." and the server, key and
// friend kinds) and peer locators ("bcp://...", parseLocator in Download.h).
//
// A link never throws: every failure prints one message and changes nothing.
// A file link posts a DownloadMQM and then one AddSourceMQM per "s=" field.

#include <cstdint>
#include <functional>
#include <string>

class UserMeta;

namespace ql4z_link {

// Field limits (characters) of the link reader.
constexpr size_t kFieldLimit = 2047;
constexpr size_t kNameLimit = 1023;
constexpr size_t kSizeLimit = 99;
constexpr size_t kHashLimit = 49;
constexpr size_t kServerPortLimit = 9;
constexpr size_t kFriendFieldLimit = 1023;
constexpr size_t kPartHashPieceLimit = 39;
constexpr uint16_t kDefaultServerPort = 4661;
constexpr uint16_t kDefaultFriendPort = 4662;
constexpr size_t kKeyTextLength = 344;

// The size field of a file link: a finite decimal number taken to the
// nearest integer; 0 when it is not within 1 to 4,294,967,295.
uint32_t parseSize(const char* text);

// Fetches the body of a "|f=" URL into out; false when it cannot be had.
// The default uses the base library's HTTP client.
using Fetcher = std::function<bool(const std::string& url, std::string& out)>;
void setFetcher(Fetcher fetcher);

// A valid friend link hands the friend here; without a friend list the link
// is refused with a message.
using FriendAdder = std::function<void(const UserMeta& user)>;
void setFriendAdder(FriendAdder adder);

}  // namespace ql4z_link
