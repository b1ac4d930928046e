/*
 * Turns the steps of HTTP CONNECT, SOCKS4 and SOCKS5 handshakes into byte strings to send, and
 * decodes the answers. Nothing here does I/O or keeps state between calls, so the caller runs the
 * exchange: for SOCKS5 greeting, method, credentials if chosen, then request and reply. Builders
 * that can refuse check their input before they touch out, so a false return leaves it as it was.
 * The SOCKS parsers take no length and read fixed offsets, so the whole reply must have arrived
 * before they are called.
 */
#include "i4min/net/i4_proxy_wire.h"

#include <cstring>

namespace i4_proxy_wire {

namespace {

constexpr uint8_t kSocks4Version = 4;
constexpr uint8_t kSocks4Granted = 90;
constexpr uint8_t kSocks5Version = 5;
constexpr uint8_t kSocksConnect = 1;
constexpr uint8_t kSocksBind = 2;
constexpr uint8_t kSocks5MethodNone = 0;
constexpr uint8_t kSocks5MethodPassword = 2;
constexpr uint8_t kSocks5PasswordVersion = 1;
constexpr uint8_t kSocks5TypeIPv4 = 1;
constexpr uint8_t kSocks5TypeName = 3;

// Null counts as empty, which lets the builders take an absent host, user or password without a
// separate test.
size_t length(const char* text)
{
    return text ? std::strlen(text) : 0;
}

// High byte first, whatever the machine's byte order: 8080 goes out as 31, 144.
void putPort(std::string& out, uint16_t port)
{
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
}

void putAddress(std::string& out, const uint8_t ip[4])
{
    out.append(reinterpret_cast<const char*>(ip), 4);
}

}  // namespace

std::string base64(const std::string& bytes)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of 3 bytes becomes 4 characters, so 4 bytes reserve (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The uint8_t casts keep a byte of 0x80 or more from being sign-extended where char is
        // signed, which would spoil the bits of its neighbours.
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                           uint8_t(bytes[i + 2]);
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // One or two bytes left over are padded with zero bits: "ab" gives v = 0x616200, the indexes
    // 24, 22 and 8, and so "YWI=".
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2)
            v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

bool httpConnect(const char* host, uint16_t port, const char* user, const char* password,
                 std::string& out)
{
    const size_t hostLength = length(host);
    if (hostLength == 0 || hostLength > MAX_FIELD || length(user) > MAX_FIELD ||
        length(password) > MAX_FIELD)
        return false;
    for (size_t i = 0; i < hostLength; i++) {
        // Unsigned, so that bytes from 0x80 up pass instead of comparing as negative. A space or
        // line break in the host would end the request target or start a new header line.
        const auto c = static_cast<unsigned char>(host[i]);
        if (c <= 0x20 || c == 0x7F)
            return false;
    }
    const std::string portText = std::to_string(port);
    out = "CONNECT ";
    out.append(host).append(":").append(portText).append(" HTTP/1.0\r\n");
    out.append("User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)\r\n");
    out.append("Host: ").append(host).append("\r\n");
    out.append("Content-Length: 0\r\n");
    out.append("Proxy-Connection: Keep-Alive\r\n");
    out.append("Pragma: no-cache\r\n");
    if (length(user) > 0) {
        std::string credentials = user;
        credentials.push_back(':');
        // A null password still leaves the colon, so the credentials read "user:".
        if (password)
            credentials.append(password);
        out.append("Proxy-authorization: Basic ").append(base64(credentials)).append("\r\n");
        std::fill(credentials.begin(), credentials.end(), '\0');
    }
    out.append("\r\n");
    return true;
}

// Scans from the start on each call, so it can be repeated as the buffer grows; a header cut after
// LF CR gives 0 until the last LF is there. For "OK\r\n\r\n" the LF at index 3 gives 6.
size_t httpReplyEnd(const char* reply, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (reply[i] != '\n')
            continue;
        if (i + 1 < n && reply[i + 1] == '\n')
            return i + 2;
        if (i + 2 < n && reply[i + 1] == '\r' && reply[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

int httpReplyStatus(const char* reply, size_t n)
{
    size_t i = 0;
    // Stopping at a line end keeps a number on a later line from being taken for the status.
    while (i < n && reply[i] != ' ' && reply[i] != '\r' && reply[i] != '\n')
        i++;
    if (i >= n || reply[i] != ' ')
        return -1;
    while (i < n && reply[i] == ' ')
        i++;
    int status = 0;
    size_t digits = 0;
    // Reads up to four digits so that a longer number is refused rather than cut: "HTTP/1.0 200
    // OK" gives 200, while "2000" and "20" give -1.
    for (; i < n && reply[i] >= '0' && reply[i] <= '9' && digits < 4; i++, digits++)
        status = status * 10 + (reply[i] - '0');
    return digits == 3 ? status : -1;
}

bool socks4Request(bool bind, uint16_t port, const uint8_t ip[4], const char* host,
                   std::string& out)
{
    const size_t hostLength = length(host);
    if (hostLength > MAX_FIELD)
        return false;
    out.clear();
    out.push_back(static_cast<char>(kSocks4Version));
    out.push_back(static_cast<char>(bind ? kSocksBind : kSocksConnect));
    putPort(out, port);
    if (hostLength > 0) {
        static const uint8_t marker[4] = {0, 0, 0, 1};
        putAddress(out, marker);
    } else {
        putAddress(out, ip);
    }
    // The terminator is sent even without a user id, because the host name of SOCKS4a starts right
    // after it. A request by address is thus 9 bytes, and one for "a.b" is 13.
    out.push_back('\0');  // empty user id
    if (hostLength > 0) {
        out.append(host, hostLength);
        out.push_back('\0');
    }
    return true;
}

bool socks4Reply(const uint8_t reply[8], uint16_t& port, uint8_t ip[4])
{
    if ((reply[0] != 0 && reply[0] != kSocks4Version) || reply[1] != kSocks4Granted)
        return false;
    port = static_cast<uint16_t>(reply[2] << 8 | reply[3]);
    std::memcpy(ip, reply + 4, 4);
    return true;
}

std::string socks5Greeting()
{
    // The 2 is the number of method bytes that follow and must change with them.
    return std::string{char(kSocks5Version), 2, char(kSocks5MethodNone), char(kSocks5MethodPassword)};
}

int socks5Method(const uint8_t answer[2])
{
    return answer[0] == kSocks5Version ? answer[1] : -1;
}

bool socks5Credentials(const char* user, const char* password, std::string& out)
{
    const size_t userLength = length(user);
    const size_t passwordLength = length(password);
    // Each length travels in one byte, so the MAX_FIELD limit of 255 is also what keeps the casts
    // below from wrapping.
    if (userLength == 0 || passwordLength == 0 || userLength > MAX_FIELD ||
        passwordLength > MAX_FIELD)
        return false;
    out.clear();
    out.push_back(static_cast<char>(kSocks5PasswordVersion));
    out.push_back(static_cast<char>(userLength));
    out.append(user, userLength);
    out.push_back(static_cast<char>(passwordLength));
    out.append(password, passwordLength);
    return true;
}

bool socks5AuthGranted(const uint8_t answer[2])
{
    return answer[0] == kSocks5PasswordVersion && answer[1] == 0;
}

// For a CONNECT to "a.b" port 80 the bytes are 5, 1, 0, 3, 3, the name, 0, 80; ip is not read when
// there is a host.
bool socks5Request(bool bind, const char* host, const uint8_t ip[4], uint16_t port,
                   std::string& out)
{
    const size_t hostLength = length(host);
    if (hostLength > MAX_FIELD)
        return false;
    out.clear();
    out.push_back(static_cast<char>(kSocks5Version));
    out.push_back(static_cast<char>(bind ? kSocksBind : kSocksConnect));
    out.push_back('\0');
    if (hostLength > 0) {
        out.push_back(static_cast<char>(kSocks5TypeName));
        out.push_back(static_cast<char>(hostLength));
        out.append(host, hostLength);
    } else {
        out.push_back(static_cast<char>(kSocks5TypeIPv4));
        putAddress(out, ip);
    }
    putPort(out, port);
    return true;
}

bool socks5Reply(const uint8_t reply[SOCKS5_REPLY], uint16_t& port, uint8_t ip[4])
{
    // The address type has to be checked before the port is read: only a 4-byte address puts the
    // port at bytes 8 and 9. On refusal port and ip keep their values.
    if (reply[0] != kSocks5Version || reply[1] != 0 || reply[3] != kSocks5TypeIPv4)
        return false;
    std::memcpy(ip, reply + 4, 4);
    port = static_cast<uint16_t>(reply[8] << 8 | reply[9]);
    return true;
}

}  // namespace i4_proxy_wire
