#pragma once

#include <cstdint>
#include <string>

class i4_address;
class i4_str;
class Connection;

// IPv4 values of the whole system: an unsigned 32-bit value whose lowest
// byte is the first octet (the bytes lie in memory in network order). A value
// of at most 0xFFFFFF is not an address but the low ID of a firewalled
// client.

// The IPv4 value of an address object (its four address bytes as the
// address writes them); 0 for null.
uint32_t socketPeerAddress(const i4_address* address);

// The same value as dotted text into text; returns its characters.
const char* socketPeerAddressText(const i4_address* address, i4_str& text);

// "a.b.c.d", first octet first, into text; returns its characters.
const char* ipToText(uint32_t ip, i4_str& text);

// "a.b.c.d:port" into text; returns its characters.
const char* ipPortToText(uint32_t ip, uint32_t port, i4_str& text);

// Four decimal numbers "a.b.c.d"; 0 when fewer than four are read or the
// text is null. Each number's low byte becomes one octet (300 gives 44).
uint32_t parseIp(const char* text);

// False for a low ID and for 10.0.0.0/8, 192.168.0.0/16, 172.16.0.0/12 and
// 169.254.0.0/16; true otherwise.
bool isRoutableIp(uint32_t ip);
bool isRoutablePeer(const i4_address* address);

bool isLowID(uint32_t ip);

// The IPv4 value of a connection's own (local) socket address; 0 without a
// socket.
uint32_t localSocketIp(const Connection* connection);

// Dotted text of an IPv4 value.
std::string ipToString(uint32_t ip);
