#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The bytes of the proxy handshakes (HTTP CONNECT, SOCKS4 and SOCKS4a,
// SOCKS5 with user name and password), built and read from memory. Ports
// are given in host order and sent in network order; IPv4 addresses are the
// four octets, first octet first.
namespace i4_proxy_wire {

// The longest host name, user name or password a request carries.
constexpr size_t MAX_FIELD = 255;
// The longest HTTP CONNECT reply header read.
constexpr size_t MAX_HTTP_REPLY = 1023;

// Standard base64 with '=' padding and no line breaks.
std::string base64(const std::string& bytes);

// "CONNECT host:port HTTP/1.0" with its fixed headers, and a
// "Proxy-authorization: Basic" line when user is not empty. False (nothing
// built) when host is empty or longer than MAX_FIELD, user or password is
// longer than MAX_FIELD, or host holds a blank or a control character.
bool httpConnect(const char* host, uint16_t port, const char* user, const char* password,
                 std::string& out);
// The length of the reply header in reply[0, n) when it has ended (at CR LF
// CR LF or LF LF), 0 when it has not.
size_t httpReplyEnd(const char* reply, size_t n);
// The status code after the first space of the reply's first line; -1 when
// there is none.
int httpReplyStatus(const char* reply, size_t n);

// SOCKS4 CONNECT (or BIND) to the address and port; with a host name the
// address is 0.0.0.1 and the name follows (SOCKS4a). False when host is
// longer than MAX_FIELD.
bool socks4Request(bool bind, uint16_t port, const uint8_t ip[4], const char* host,
                   std::string& out);
// A SOCKS4 reply of 8 bytes: granted when byte 0 is 0 or 4 and byte 1 is 90;
// then port (host order) and ip are set from bytes 2 to 7.
bool socks4Reply(const uint8_t reply[8], uint16_t& port, uint8_t ip[4]);

// The SOCKS5 greeting: no authentication and user name/password.
std::string socks5Greeting();
// The method the proxy chose (0 to 255) from its 2-byte answer; -1 when the
// version byte is not 5.
int socks5Method(const uint8_t answer[2]);
// The user name/password sub-negotiation. False when either is empty or
// longer than MAX_FIELD.
bool socks5Credentials(const char* user, const char* password, std::string& out);
// True when the 2-byte answer to the credentials is 1, 0.
bool socks5AuthGranted(const uint8_t answer[2]);
// SOCKS5 CONNECT (or BIND): with a host name the name is sent for the proxy
// to resolve, else the IPv4 address. False when host is longer than
// MAX_FIELD.
bool socks5Request(bool bind, const char* host, const uint8_t ip[4], uint16_t port,
                   std::string& out);
// The SOCKS5 reply length read before any field is used.
constexpr size_t SOCKS5_REPLY = 10;
// A SOCKS5 reply of SOCKS5_REPLY bytes: succeeded when it is version 5,
// code 0 and address type 1 (IPv4); then ip and port (host order) are set.
bool socks5Reply(const uint8_t reply[SOCKS5_REPLY], uint16_t& port, uint8_t ip[4]);

}  // namespace i4_proxy_wire
