/*
 * Opens TCP/IP sockets and resolves IPv4 names, directly or by way of a proxy. The base class
 * keeps the proxy record behind a recursive lock; the TCP/IP class reads the record's type to
 * choose between plain sockets and the proxy functions, and to decide whether a name is left for
 * the proxy to resolve. Host name lookups here end in lookupHost, while dotted addresses skip it.
 * Sockets and addresses are returned as new objects, or null on failure.
 */
#include "i4min/net/i4_protocol.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "i4min/net/i4_address.h"
#include "i4min/net/i4_proxy_sock.h"
#include "i4min/net/i4_tcpip_sock.h"
#include "i4min/net/linux_socket_set.h"

namespace {

constexpr size_t kMaxNameLength = 255;
constexpr int kListenBacklog = 128;

// Host name lookup of IPv4 addresses (thread-safe); false when none is found.
bool lookupHost(const char* name, std::vector<uint32_t>& addresses, i4_str* canonical)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo would list an address once per type and fill the vector
    // with duplicates.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = canonical ? AI_CANONNAME : 0;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found)
        return false;
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr)
            continue;
        const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        // Network order in memory: the first octet becomes the lowest byte.
        const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin_addr.s_addr);
        addresses.push_back(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                            uint32_t(b[3]) << 24);
        if (canonical && a->ai_canonname && canonical->isEmpty())
            *canonical = a->ai_canonname;
    }
    ::freeaddrinfo(found);
    // Results are appended, so this answer is right only if the vector was empty on entry, as it
    // is for the callers here.
    return !addresses.empty();
}

}  // namespace

// ---- proxy record ---------------------------------------------------------

i4_proxy_record::i4_proxy_record(const i4_proxy_record& other)
    : type(other.type), host(other.host), port(other.port), user(other.user),
      password(other.password), resolved(other.resolved ? other.resolved->clone() : nullptr)
{
}

i4_proxy_record& i4_proxy_record::operator=(const i4_proxy_record& other)
{
    if (this != &other) {
        type = other.type;
        host = other.host;
        port = other.port;
        user = other.user;
        password = other.password;
        // Each record owns its own clone, so destroying one leaves the other's address valid.
        resolved.reset(other.resolved ? other.resolved->clone() : nullptr);
    }
    return *this;
}

// Defined here because the unique_ptr member needs the complete i4_address to delete it, and the
// header only declares that class.
i4_proxy_record::~i4_proxy_record() = default;

bool i4_proxy_record::operator==(const i4_proxy_record& other) const
{
    // resolved is left out: it is a cache derived from host and port, so a record already used
    // still equals a fresh one.
    return type == other.type && host == other.host && port == other.port &&
           user == other.user && password == other.password;
}

// ---- protocol -------------------------------------------------------------

i4_protocol::i4_protocol(const i4_proxy_record* proxy)
    : proxy_(new i4_proxy_record(proxy ? *proxy : i4_proxy_record()))
{
}

i4_protocol::~i4_protocol() = default;

void i4_protocol::setProxy(const i4_proxy_record* proxy)
{
    // connect and the proxy branch of listen hold this lock while they use *proxy_ by reference,
    // so the record cannot be freed under them. A change of settings therefore waits for a running
    // handshake.
    std::lock_guard<i4_recursive_lock> hold(lock_);
    proxy_.reset(new i4_proxy_record(proxy ? *proxy : i4_proxy_record()));
}

i4_proxy_record i4_protocol::proxy()
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    return *proxy_;
}

i4_tcpip_protocol::i4_tcpip_protocol(const i4_proxy_record* proxy)
    : i4_protocol(proxy)
{
}

i4_socket_set* i4_tcpip_protocol::newSocketSet()
{
    return new linux_socket_set;
}

i4_address* i4_tcpip_protocol::resolve(const char* name)
{
    if (!name || std::strlen(name) > kMaxNameLength)
        return nullptr;
    uint32_t type;
    {
        std::lock_guard<i4_recursive_lock> hold(lock_);
        // Only the type is read under the lock; the lookup further down can block for long and
        // runs without it.
        type = proxy_->type;
    }
    // SOCKS4 is not in this test, so with such a proxy the name is still looked up locally.
    if (type == I4_PROXY_SOCKS5 || type == I4_PROXY_HTTP)
        return new i4_proxy_address(name);
    return i4_resolve_name(name);
}

i4_socket* i4_tcpip_protocol::connect(const i4_address* to, int32_t type, bool waitFlag,
                                      int32_t socketOption, uint16_t localPort)
{
    // Held for the whole call, since i4_proxy_connect works on *proxy_ and may store the resolved
    // address in it. The lock has to be recursive: the proxy socket's constructor calls proxy(),
    // which takes it again.
    std::lock_guard<i4_recursive_lock> hold(lock_);
    if (!to)
        return nullptr;
    if (proxy_->type != I4_PROXY_NONE)
        return i4_proxy_connect(this, *proxy_, to, type, waitFlag, socketOption, localPort);
    return i4_tcpip_connect(to, type, waitFlag, socketOption, localPort);
}

i4_socket* i4_tcpip_protocol::listen(uint16_t port, int64_t waitMs, int32_t type,
                                     const i4_address* expectedPeer)
{
    {
        // Covers only the proxy branch, which uses *proxy_; the plain bind runs after it is
        // released.
        std::lock_guard<i4_recursive_lock> hold(lock_);
        if (proxy_->type != I4_PROXY_NONE)
            return i4_proxy_listen(this, *proxy_, port, waitMs, type, expectedPeer);
    }
    auto* sock = new i4_tcpip_sock(type);
    const bool stream = type == I4_SOCK_STREAM;
    // Address reuse only for listening TCP sockets: on a UDP port it would let
    // a second socket take the port's datagrams.
    const bool ok = !sock->creationFailed() && (!stream || sock->enableOption(SO_REUSEADDR)) &&
                    sock->bindToPort(port) && (!stream || ::listen(sock->descriptor(), kListenBacklog) == 0);
    // The chain stops at the first failing step. Its order matters: SO_REUSEADDR has to be set
    // before bind to have an effect on it, and ::listen needs the bound port.
    if (!ok) {
        delete sock;
        return nullptr;
    }
    return sock;
}

bool i4_tcpip_protocol::localAddresses(i4_host_record& record)
{
    // gethostname need not terminate a name it cuts short; the zeroed array and the size less one
    // guarantee a NUL.
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) != 0)
        return false;
    // Set before the lookup, so when that fails the record still has the name, with empty lists.
    record.name = host;
    record.aliases.clear();
    record.addresses.clear();
    i4_str canonical;
    if (!lookupHost(host, record.addresses, &canonical))
        return false;
    if (!canonical.isEmpty() && canonical != record.name)
        record.aliases.push_back(canonical);
    return true;
}

i4_protocol* i4_new_tcpip_protocol(const i4_proxy_record* proxy)
{
    return new i4_tcpip_protocol(proxy);
}

i4_address* i4_resolve_name(const char* name)
{
    if (!name || !*name || std::strlen(name) > kMaxNameLength)
        return nullptr;
    in_addr in;
    // Numeric text needs no lookup and gives an address built without a host name; inet_aton also
    // takes short forms, such as "127.1" for 127.0.0.1.
    if (::inet_aton(name, &in)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = in;
        return new i4_tcpip_address(sa);
    }
    std::vector<uint32_t> addresses;
    if (!lookupHost(name, addresses, nullptr))
        return nullptr;
    sockaddr_in sa;
    // The first address found is used and the others are dropped.
    i4_tcpip_address(addresses[0], 0).toSockaddr(sa);
    return new i4_tcpip_address(sa, name);
}

uint32_t i4_local_ipv4()
{
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) != 0)
        return 0;
    std::vector<uint32_t> addresses;
    return lookupHost(host, addresses, nullptr) ? addresses[0] : 0;
}

int i4_socket_last_error()
{
    return 0;
}
