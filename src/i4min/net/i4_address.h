#pragma once

#include <cstdint>

#include "i4min/file/i4_printable.h"
#include "i4min/string/i4_str.h"

class i4_file;
struct sockaddr_in;

// Network addresses of the socket layer.
//
// An address prints itself ("%d.%d.%d.%d"), can be cloned and compared, and
// writes its four IPv4 bytes to a stream. The rest of the system turns that
// serialisation into its u32 IPv4 value (first octet in the lowest byte).
class i4_address : public i4_printable {
public:
    ~i4_address() override = default;

    void print(i4_file* out) const override = 0;
    virtual i4_address* clone() const = 0;
    virtual void setPort(uint16_t port) = 0;
    virtual uint16_t port() const = 0;
    // True when the other address has the same four IPv4 bytes; the port is
    // not compared. False for a null address.
    virtual bool equals(const i4_address* other) const = 0;
    // Writes the four address bytes, first octet first; true when all four
    // were written.
    virtual bool write(i4_file* out) const = 0;
    // Reverse lookup (thread-safe) of the address into name; false when no
    // name is found.
    virtual bool lookupName(i4_str& name) const = 0;
};

// An IPv4 address and port, optionally with the host name it came from.
class i4_tcpip_address : public i4_address {
public:
    // 0.0.0.0, port 0.
    i4_tcpip_address();
    // ip in the system's convention (first octet in the lowest byte).
    i4_tcpip_address(uint32_t ip, uint16_t port);
    // The four octets, first octet first.
    i4_tcpip_address(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
    // From a socket address; name (may be null) is the host name looked up.
    explicit i4_tcpip_address(const sockaddr_in& sa, const char* name = nullptr);

    void print(i4_file* out) const override;
    i4_address* clone() const override;
    void setPort(uint16_t port) override { port_ = port; }
    uint16_t port() const override { return port_; }
    bool equals(const i4_address* other) const override;
    bool write(i4_file* out) const override;
    bool lookupName(i4_str& name) const override;

    // The IPv4 value in the system's convention (first octet in the lowest
    // byte).
    uint32_t ip() const;
    // Octet i (0 = first).
    uint8_t octet(int i) const { return octets_[i & 3]; }
    // The host name the address was made from; empty for a plain address.
    const i4_str& hostName() const { return name_; }
    // Dotted text "%d.%d.%d.%d" of the four bytes.
    i4_str text() const;

    // The socket address of this address (family, port and bytes in network
    // order).
    void toSockaddr(sockaddr_in& sa) const;

protected:
    uint8_t octets_[4] = {0, 0, 0, 0};
    uint16_t port_ = 0;  // host order
    i4_str name_;
};

// A destination given by name, to be resolved by the proxy. Its IPv4 bytes
// are 0.0.0.0 until a proxy reply fills them.
class i4_proxy_address : public i4_tcpip_address {
public:
    explicit i4_proxy_address(const char* name, uint16_t port = 0);

    void print(i4_file* out) const override;  // the name
    i4_address* clone() const override;
    bool lookupName(i4_str& name) const override;  // the name; false when empty
};
