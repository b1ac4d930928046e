/*
 * Converts IPv4 values between address objects, dotted text and the 32-bit form with the first
 * octet in the lowest byte, and classifies them. The socket helpers all go through
 * socketPeerAddress, whose 0 for a missing address then reads as a low ID and so as not routable.
 */
#include "net/IPv4.h"

#include <cstdio>

#include "i4min/file/i4_ram_file.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_socket.h"
#include "i4min/string/i4_str.h"
#include "net/Connection.h"

uint32_t socketPeerAddress(const i4_address* address)
{
    if (!address) return 0;
    uint8_t bytes[4] = {0, 0, 0, 0};
    i4_ram_file_class out(bytes, sizeof bytes, 0);
    if (!address->write(&out)) return 0;
    out.seek(0);
    return out.read_32();  // first octet first: the lowest byte
}

const char* socketPeerAddressText(const i4_address* address, i4_str& text)
{
    return ipToText(socketPeerAddress(address), text);
}

const char* ipToText(uint32_t ip, i4_str& text)
{
    text.sprintf("%d.%d.%d.%d", int(ip & 0xFF), int((ip >> 8) & 0xFF), int((ip >> 16) & 0xFF),
                 int(ip >> 24));
    return text.c_str();
}

const char* ipPortToText(uint32_t ip, uint32_t port, i4_str& text)
{
    text.sprintf("%d.%d.%d.%d:%d", int(ip & 0xFF), int((ip >> 8) & 0xFF),
                 int((ip >> 16) & 0xFF), int(ip >> 24), int(port));
    return text.c_str();
}

uint32_t parseIp(const char* text)
{
    if (!text) return 0;
    int a = 0, b = 0, c = 0, d = 0;
    // Text after the fourth number does not matter, since sscanf has counted four by then.
    if (std::sscanf(text, "%d.%d.%d.%d\n", &a, &b, &c, &d) < 4) return 0;
    return uint32_t(a & 0xFF) | uint32_t(b & 0xFF) << 8 | uint32_t(c & 0xFF) << 16 |
           uint32_t(d & 0xFF) << 24;
}

bool isLowID(uint32_t ip)
{
    // The top byte holds the last octet, so this is true for exactly the values whose last octet
    // is 0.
    return ip <= 0xFFFFFF;
}

bool isRoutableIp(uint32_t ip)
{
    if (isLowID(ip)) return false;
    uint32_t first = ip & 0xFF;
    uint32_t second = (ip >> 8) & 0xFF;
    if (first == 10) return false;
    if (first == 192 && second == 168) return false;
    if (first == 172 && second >= 16 && second <= 31) return false;
    if (first == 169 && second == 254) return false;
    return true;
}

bool isRoutablePeer(const i4_address* address)
{
    return isRoutableIp(socketPeerAddress(address));
}

uint32_t localSocketIp(const Connection* connection)
{
    if (!connection || !connection->socket()) return 0;
    i4_address* local = connection->socket()->localAddress();
    uint32_t ip = socketPeerAddress(local);
    // localAddress hands over the object, so it is freed here once its value is read.
    delete local;
    return ip;
}

std::string ipToString(uint32_t ip)
{
    i4_str text;
    // The characters are copied into the returned string before text is destroyed.
    return ipToText(ip, text);
}
