/*
 * Turns link text into posted messages or calls. downloadFromLink() sorts links by scheme;
 * handleQl4zLink() may first swap the text for a fetched one, then reads two fields and picks a
 * reader by kind. The same FieldReader is passed on, so each reader continues where the last
 * stopped and fields must be taken in order. File links end as a download message followed by its
 * sources, friend links in a call to the installed adder. parseLocator() stands apart and fills a
 * UserMeta from a bcp address.
 */
#include "transfer/download/Ql4zLink.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/ids/Hash128.h"
#include "core/lists/LL.h"
#include "core/strings/XMLStringTable.h"
#include "core/text/TextHelpers.h"
#include "core/ui/AppUI.h"
#include "i4min/net/i4_http_connection.h"
#include "i4min/string/i4_text.h"
#include "net/peer/HelloFormat.h"
#include "net/IPv4.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileMeta.h"
#include "share/store/AccessGateway.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/gateway/TransferMessages.h"
#include "transfer/TransferSettings.h"

namespace {

constexpr const char kScheme[] = "ql4z://";
constexpr const char kLocatorScheme[] = "bcp://";
constexpr const char kFetchField[] = "|f=";
constexpr size_t kHexIdLength = 32;
// The largest value a uint32_t holds, kept as a double so that parseSize() can compare before it
// converts.
constexpr double kMaxLinkSize = 4'294'967'295.0;
constexpr uint32_t kMaxPort = 65535;
constexpr int kTextInvalidArguments = 28;
constexpr int kTextAdded = 27;

// The static lives inside the function, so it is built on first use and setFetcher() works even
// during the start-up of other statics.
ql4z_link::Fetcher& fetcher() {
    static ql4z_link::Fetcher instance;
    return instance;
}

ql4z_link::FriendAdder& friendAdder() {
    static ql4z_link::FriendAdder instance;
    return instance;
}

void say(const char* text) {
    if (AppUI* ui = theAppUI()) ui->printLine("%s", text);
}

void sayKey(const char* key, const char* builtin) { say(stringTable().lookupCStr(key, builtin)); }

// The fields of a link separated by runs of '|'. A field longer than its
// limit is cut there and ends the reading, unless it is an optional one.
class FieldReader {
public:
    explicit FieldReader(const std::string& text) : text_(text) {}

    // The next field, cut to limit; false when none is left (or an earlier
    // field was cut).
    bool next(size_t limit, std::string& out) { return read(limit, out, false); }

    // The next of the optional fields that close a link, cut to limit. A
    // longer field is cut, and the reading goes on after it: the fields
    // that follow it (a link's sources after a long part-hash list) are read
    // as usual.
    bool nextOptional(size_t limit, std::string& out) { return read(limit, out, true); }

private:
    // Reads one token at cursor_. A result of 0 means nothing is left, -1 that this was the last
    // token, -2 that it was cut to the buffer, and another value is the cursor for the next call.
    // Once ended_ is set, each later call returns false.
    bool read(size_t limit, std::string& out, bool goOnAfterCut) {
        if (ended_) return false;
        // One char more than limit, for the terminating null.
        std::vector<char> buffer(limit + 1);
        int64_t begin = 0;
        const int64_t result = i4_get_token(text_.c_str(), "|", cursor_, buffer.data(),
                                            static_cast<int64_t>(buffer.size()), &begin);
        if (result == 0) {
            ended_ = true;
            return false;
        }
        out = buffer.data();
        if (result == -1) {
            ended_ = true;
            return !out.empty();
        }
        if (result == -2) {
            // After a cut the cursor has not moved, so the end of the long field is searched from
            // its start. In "|p=<long>|s=x" the cursor lands on the '|' before "s=x", and the next
            // call reads that field.
            const size_t after = goOnAfterCut ? text_.find('|', static_cast<size_t>(begin)) : std::string::npos;
            if (after == std::string::npos)
                ended_ = true;
            else
                cursor_ = static_cast<int64_t>(after);
            return true;
        }
        cursor_ = result;
        return true;
    }

    // Only a reference: the string must outlive the reader and stay unchanged while it is in use.
    const std::string& text_;
    int64_t cursor_ = 0;
    bool ended_ = false;
};

// Checks length and digits before parseHex() sees the text, so a shorter, longer or non-hex id is
// refused here.
bool isHexId(const std::string& text) {
    if (text.size() != kHexIdLength) return false;
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A decimal port, 1 to 65535; 0 otherwise.
uint32_t parsePort(const std::string& text) {
    // Five digits at most keep value at 99999 or below, so the sum cannot overflow; "70000" gets
    // through the loop and is refused by the last test.
    if (text.empty() || text.size() > 5) return 0;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value <= kMaxPort ? value : 0;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Name, size and hash are required and come in this order; the optional fields after them may come
// in any order. Nothing is posted until the whole link is read, so a refused link leaves no trace
// but its message.
void readFileLink(DLPool& pool, FieldReader& fields) {
    std::string name, sizeText, hashText;
    if (!fields.next(ql4z_link::kNameLimit, name) || !fields.next(ql4z_link::kSizeLimit, sizeText) ||
        !fields.next(ql4z_link::kHashLimit, hashText) || name.empty() || sizeText.empty() || hashText.empty()) {
        sayKey("invalidQl4Z", "This is not a valid ql4z-link.");
        return;
    }
    // Zero also stands for text that is no number or a size beyond 32 bits, so those get the same
    // message.
    const uint32_t size = ql4z_link::parseSize(sizeText.c_str());
    if (size == 0) {
        sayKey("invalidQl4ZSize", "Invalid ql4z-link with 0 size.");
        return;
    }
    // urlDecode() works in place and needs a writable buffer with its terminator.
    std::vector<char> decoded(name.begin(), name.end());
    decoded.push_back('\0');
    urlDecode(decoded.data());
    FileMeta meta;
    meta.setName(decoded.data());
    meta.setSize(size);
    Hash128 hash;
    if (!isHexId(hashText) || !hash.parseHex(hashText.c_str())) {
        sayKey("invalidQl4ZHash", "Invalid hash in ql4z-link.");
        return;
    }
    meta.setHash(hash);

    // Held back until the download's own message is posted, because they name that download by its
    // hash.
    std::vector<std::unique_ptr<AddSourceMQM>> sources;
    std::string field;
    while (fields.nextOptional(ql4z_link::kFieldLimit, field)) {
        if (startsWith(field, "s=")) {
            sources.push_back(std::make_unique<AddSourceMQM>(pool, hash, field.c_str() + 2));
        } else if (startsWith(field, "p=")) {
            std::vector<Hash128> parts;
            size_t from = 2;
            // With one 32-digit hash the field has 34 characters: from is 2, to is 34, and from
            // then becomes 35, which ends the loop. A bare "p=" gives an empty piece and breaks at
            // once. A bad piece ends the list, but the hashes before it are kept.
            while (from <= field.size()) {
                size_t to = field.find(':', from);
                if (to == std::string::npos) to = field.size();
                const std::string piece = field.substr(from, std::min(to - from, ql4z_link::kPartHashPieceLimit));
                Hash128 part;
                if (!isHexId(piece) || !part.parseHex(piece.c_str())) break;
                parts.push_back(part);
                from = to + 1;
            }
            LL list;
            // Filled only once parts is complete: the list is given addresses inside the vector,
            // which further growth could move.
            for (Hash128& part : parts) list.append(&part);
            meta.adoptPartHashes(list);
        }
    }

    AccessInterface* group = nullptr;
    if (AccessGateway* store = AccessGateway::current()) group = store->findInterface(PartialFile::kDefaultGroup);
    const std::string incoming = theTransferSettings().incomingDir();
    postTransferMessage(new DownloadMQM(pool, meta, group, incoming.c_str()));
    // release() gives up ownership, so the message is not deleted here as well.
    for (auto& source : sources) postTransferMessage(source.release());
}

void readServerLink(FieldReader& fields) {
    std::string ip, port;
    if (!fields.next(ql4z_link::kFieldLimit, ip)) {
        say(stringTable().getById(kTextInvalidArguments));
        return;
    }
    uint32_t portValue = ql4z_link::kDefaultServerPort;
    // A missing port keeps the default, while one that is present but invalid becomes 0 and
    // refuses the link.
    if (fields.next(ql4z_link::kServerPortLimit, port)) portValue = parsePort(port);
    if (parseIp(ip.c_str()) != 0 && portValue != 0) {
        // The DHT keeps no servers: the address is only acknowledged.
        if (AppUI* ui = theAppUI()) ui->printLine("%s %s\n", ip.c_str(), stringTable().getById(kTextAdded));
    } else {
        say(stringTable().getById(kTextInvalidArguments));
    }
}

void readFriendLink(FieldReader& fields) {
    std::string name, ip, port;
    const bool hasName = fields.next(ql4z_link::kFriendFieldLimit, name);
    const bool hasIp = hasName && fields.next(ql4z_link::kFriendFieldLimit, ip);
    uint32_t portValue = ql4z_link::kDefaultFriendPort;
    if (hasIp && fields.next(ql4z_link::kFriendFieldLimit, port)) portValue = parsePort(port);
    const uint32_t address = hasIp && ip.size() < 16 ? parseIp(ip.c_str()) : 0;
    if (!hasIp || ip.size() >= 16 || portValue == 0) {
        sayKey("invalidFriendQl4Z", "This is not a valid ql4z-friend-link.");
        return;
    }
    // Tested after the link itself, so a malformed link is reported as such even when no adder is
    // installed.
    if (!friendAdder()) {
        say("Friends are not available in this client.");
        return;
    }
    UserMeta user(address, static_cast<uint16_t>(portValue));
    user.setName(name.c_str());
    user.setDisplayName(name.c_str());
    friendAdder()(user);
    sayKey("addedFriend", "Added Friend");
}

// An installed fetcher replaces the built-in HTTP client, and its result is returned as it is.
// With the built-in client an empty body counts as failure.
bool fetchUrl(const std::string& url, std::string& out) {
    if (fetcher()) return fetcher()(url, out);
    i4_HttpConnection http;
    i4_str body;
    if (http.getToString(url.c_str(), body) != 0) return false;
    out = body.c_str();
    return !out.empty();
}

}  // namespace

namespace ql4z_link {

// Reads the number as a double, so "1e3" gives 1000 and text after the number is ignored. It is
// rounded to a whole number: "0.4" becomes 0 and is refused, as is 4294967296.
uint32_t parseSize(const char* text) {
    if (text == nullptr) return 0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || !std::isfinite(value)) return 0;
    const double rounded = std::nearbyint(value);
    // Must come before the cast, since converting a double outside the target's range is
    // undefined.
    if (rounded < 1.0 || rounded > kMaxLinkSize) return 0;
    return static_cast<uint32_t>(rounded);
}

void setFetcher(Fetcher f) { fetcher() = std::move(f); }

void setFriendAdder(FriendAdder adder) { friendAdder() = std::move(adder); }

}  // namespace ql4z_link

void DLPool::downloadFromLink(const char* text) {
    if (text == nullptr) return;
    if (std::strncmp(text, kScheme, std::strlen(kScheme)) != 0) {
        // Other links go to the protocol handlers (none in the shipped
        // client).
        if (!startHandlerDownload(text)) say("No protocol handler takes this link.");
        return;
    }
    handleQl4zLink(text);
}

void DLPool::handleQl4zLink(const char* pasted) {
    if (pasted == nullptr) return;
    std::string text = pasted;
    const size_t fetchAt = text.find(kFetchField);
    // Needs at least one character after "|f=". The address runs to the next '|' or the end of the
    // text; the body then replaces the whole link, and is not searched for another fetch field. If
    // fetching fails, the pasted text is read instead.
    if (fetchAt != std::string::npos && fetchAt + std::strlen(kFetchField) < text.size()) {
        const size_t from = fetchAt + std::strlen(kFetchField);
        const size_t to = text.find('|', from);
        const std::string url = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
        std::string body;
        if (fetchUrl(url, body)) text = body;
    }
    const size_t colon = text.find(':');
    // The four characters before the first colon must be the scheme, so text in front of the link
    // is tolerated. The colon < 4 test keeps colon - 4 from wrapping around. Text that fails is
    // dropped without a message.
    if (colon == std::string::npos || colon < 4 || text.compare(colon - 4, 4, "ql4z") != 0) return;

    FieldReader fields(text);
    std::string first, kind;
    if (!fields.next(ql4z_link::kFieldLimit, first) || first.empty() || !fields.next(ql4z_link::kFieldLimit, kind)) {
        sayKey("invalidQl4Z", "This is not a valid ql4z-link.");
        return;
    }
    if (kind == "file") {
        readFileLink(*this, fields);
    } else if (kind == "server") {
        readServerLink(fields);
    } else if (kind == "key") {
        // Nothing in the client takes keys.
    } else if (kind == "friend") {
        readFriendLink(fields);
    } else {
        sayKey("invalidQl4Z", "This is not a valid ql4z-link.");
    }
}

// The number of parts decides the form: an id; address and port; id, buddy address and buddy port;
// or those three and the user's own port. Every part is checked before the first setter runs, so
// user is unchanged when false is returned.
bool parseLocator(const char* text, UserMeta& user) {
    if (text == nullptr || std::strncmp(text, kLocatorScheme, std::strlen(kLocatorScheme)) != 0) return false;
    std::vector<std::string> parts;
    const std::string rest = text + std::strlen(kLocatorScheme);
    size_t from = 0;
    while (from < rest.size()) {
        size_t to = rest.find(':', from);
        if (to == std::string::npos) to = rest.size();
        // Empty pieces are skipped, so doubled or trailing colons do not change the count.
        if (to > from) parts.push_back(rest.substr(from, to - from));
        from = to + 1;
    }
    Hash128 id;
    switch (parts.size()) {
    case 1:
        if (!isHexId(parts[0]) || !id.parseHex(parts[0].c_str()) || id.isNull()) return false;
        user.setUserId(id);
        // An id alone names no buddy, so one already set in user is cleared.
        user.setBuddy(0, 0);
        return true;
    case 2: {
        const uint32_t ip = parseIp(parts[0].c_str());
        const uint32_t port = parsePort(parts[1]);
        if (ip == 0 || port == 0) return false;
        user.setAddress(ip);
        user.setPort(static_cast<uint16_t>(port));
        return true;
    }
    case 3:
    case 4: {
        const uint32_t buddyIp = parseIp(parts[1].c_str());
        const uint32_t buddyPort = parsePort(parts[2]);
        if (!isHexId(parts[0]) || !id.parseHex(parts[0].c_str()) || id.isNull() || buddyIp == 0 || buddyPort == 0)
            return false;
        // The three-part form carries no port of the user's own, so the one already in user stays.
        uint32_t port = user.port();
        if (parts.size() == 4) {
            port = parsePort(parts[3]);
            if (port == 0) return false;
        }
        user.setUserId(id);
        user.setBuddy(buddyIp, static_cast<uint16_t>(buddyPort));
        user.setPort(static_cast<uint16_t>(port));
        return true;
    }
    default:
        return false;
    }
}
