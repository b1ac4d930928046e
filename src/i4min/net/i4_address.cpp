/*
 * Holds an IPv4 address as four octets in network order and converts it to text, a u32, a stream
 * and a sockaddr_in. Because bytes are kept rather than an integer, copies to and from sin_addr do
 * not depend on the host's byte order; only the port is swapped there. The proxy variant keeps a
 * name and leaves the octets at zero.
 */
#include "i4min/net/i4_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "i4min/file/i4_file.h"

i4_tcpip_address::i4_tcpip_address() = default;

i4_tcpip_address::i4_tcpip_address(uint32_t ip, uint16_t port)
    : port_(port)
{
    // Octet 0 comes from the lowest byte: 0x0100007F gives 127, 0, 0, 1. ip() is the inverse.
    for (int i = 0; i < 4; i++)
        octets_[i] = static_cast<uint8_t>(ip >> (8 * i));
}

i4_tcpip_address::i4_tcpip_address(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
    : octets_{a, b, c, d}, port_(port)
{
}

i4_tcpip_address::i4_tcpip_address(const sockaddr_in& sa, const char* name)
    : port_(ntohs(sa.sin_port)), name_(name)
{
    std::memcpy(octets_, &sa.sin_addr.s_addr, 4);
}

void i4_tcpip_address::print(i4_file* out) const
{
    if (out)
        out->printf("%d.%d.%d.%d", octets_[0], octets_[1], octets_[2], octets_[3]);
}

i4_address* i4_tcpip_address::clone() const
{
    return new i4_tcpip_address(*this);
}

bool i4_tcpip_address::equals(const i4_address* other) const
{
    // The cast gives null for a null pointer or an unrelated address type, and both compare
    // unequal.
    const auto* o = dynamic_cast<const i4_tcpip_address*>(other);
    return o && std::memcmp(octets_, o->octets_, 4) == 0;
}

bool i4_tcpip_address::write(i4_file* out) const
{
    return out && out->write(octets_, 4) == 4;
}

bool i4_tcpip_address::lookupName(i4_str& name) const
{
    sockaddr_in sa;
    toSockaddr(sa);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes a missing name an error; without it getnameinfo would succeed with the
    // numeric address as the name.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host,
                    nullptr, 0, NI_NAMEREQD) != 0)
        return false;
    name = host;
    return true;
}

uint32_t i4_tcpip_address::ip() const
{
    return uint32_t(octets_[0]) | uint32_t(octets_[1]) << 8 | uint32_t(octets_[2]) << 16 |
           uint32_t(octets_[3]) << 24;
}

i4_str i4_tcpip_address::text() const
{
    i4_str s;
    s.sprintf("%d.%d.%d.%d", octets_[0], octets_[1], octets_[2], octets_[3]);
    return s;
}

void i4_tcpip_address::toSockaddr(sockaddr_in& sa) const
{
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    std::memcpy(&sa.sin_addr.s_addr, octets_, 4);
}

i4_proxy_address::i4_proxy_address(const char* name, uint16_t port)
{
    name_ = name;
    port_ = port;
}

void i4_proxy_address::print(i4_file* out) const
{
    if (out)
        out->printf("%s", name_.c_str());
}

i4_address* i4_proxy_address::clone() const
{
    return new i4_proxy_address(*this);
}

bool i4_proxy_address::lookupName(i4_str& name) const
{
    if (name_.isEmpty())
        return false;
    name = name_;
    return true;
}
