#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "i4min/net/i4_socket.h"
#include "i4min/string/i4_str.h"
#include "i4min/threads/i4_threads.h"

class i4_address;
class i4_socket_set;

// How the protocol's sockets reach the network.
enum : uint32_t {
    I4_PROXY_NONE = 0,
    I4_PROXY_SOCKS4 = 1,
    I4_PROXY_SOCKS5 = 2,
    I4_PROXY_HTTP = 3,
};

// Proxy settings, copied by value into the protocol. The default (type 0,
// everything empty) means direct connections.
struct i4_proxy_record {
    i4_proxy_record() = default;
    i4_proxy_record(const i4_proxy_record& other);
    i4_proxy_record& operator=(const i4_proxy_record& other);
    ~i4_proxy_record();

    // Same type, host, port, user name and password.
    bool operator==(const i4_proxy_record& other) const;

    uint32_t type = I4_PROXY_NONE;
    i4_str host;
    uint32_t port = 0;
    i4_str user;
    i4_secureStr password;
    // The proxy's own address, resolved when first needed; cloned on copy.
    std::unique_ptr<i4_address> resolved;
};

// The local host: its name, aliases and IPv4 addresses (system convention).
struct i4_host_record {
    i4_str name;
    std::vector<i4_str> aliases;
    std::vector<uint32_t> addresses;
};

// Opens sockets and resolves names. All name lookups are thread-safe.
class i4_protocol {
public:
    explicit i4_protocol(const i4_proxy_record* proxy);
    virtual ~i4_protocol();

    i4_protocol(const i4_protocol&) = delete;
    i4_protocol& operator=(const i4_protocol&) = delete;

    virtual const char* name() const = 0;
    // An empty socket set for this protocol's sockets.
    virtual i4_socket_set* newSocketSet() = 0;
    // A new address for the name (port 0), or null when it cannot be resolved.
    virtual i4_address* resolve(const char* name) = 0;
    // A socket of the type connected (waitFlag) or connecting (non-blocking)
    // to the address. socketOption, when non-zero, is a socket-level option
    // set to 1 (such as SO_REUSEADDR); localPort, when non-zero, binds the
    // socket to that port. Null on any failure.
    virtual i4_socket* connect(const i4_address* to, int32_t type, bool waitFlag,
                               int32_t socketOption, uint16_t localPort) = 0;
    // Fills the record for the local host; false when its name cannot be
    // looked up.
    virtual bool localAddresses(i4_host_record& record) = 0;
    // A socket of the type bound to the port on all interfaces (0: a port
    // chosen by the system; localAddress() tells which); a stream socket
    // listens with a backlog of 128 and has address reuse on, a datagram
    // socket does not. waitMs and expectedPeer matter only through a proxy.
    // Null on any failure.
    virtual i4_socket* listen(uint16_t port, int64_t waitMs, int32_t type,
                              const i4_address* expectedPeer) = 0;

    // Replaces the proxy settings by a copy of the record (null: direct).
    void setProxy(const i4_proxy_record* proxy);
    // A copy of the current settings.
    i4_proxy_record proxy();

protected:
    i4_recursive_lock lock_;
    std::unique_ptr<i4_proxy_record> proxy_;
};

// The TCP/IP protocol ("TCP/IP").
//
// With a proxy record of type 1 to 3, connect and listen go through the proxy
// (i4_proxy_sock.h); resolve leaves names to SOCKS5 and HTTP proxies as an
// i4_proxy_address, which is never looked up locally.
class i4_tcpip_protocol : public i4_protocol {
public:
    explicit i4_tcpip_protocol(const i4_proxy_record* proxy);

    const char* name() const override { return "TCP/IP"; }
    i4_socket_set* newSocketSet() override;
    i4_address* resolve(const char* name) override;
    i4_socket* connect(const i4_address* to, int32_t type, bool waitFlag,
                       int32_t socketOption, uint16_t localPort) override;
    bool localAddresses(i4_host_record& record) override;
    i4_socket* listen(uint16_t port, int64_t waitMs, int32_t type,
                      const i4_address* expectedPeer) override;
};

// A new protocol object with a copy of the proxy record (null: direct
// connections). The caller owns it.
i4_protocol* i4_new_tcpip_protocol(const i4_proxy_record* proxy = nullptr);

// Resolves a dotted address or a host name (at most 255 characters) to a new
// address with port 0; null when it cannot. Thread-safe.
i4_address* i4_resolve_name(const char* name);

// The first IPv4 address of the local host's name (system convention); 0 when
// it cannot be found.
uint32_t i4_local_ipv4();

// The last socket error code; always 0 on this platform.
int i4_socket_last_error();
