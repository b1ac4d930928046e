#pragma once
// A DHT contact: 128-bit ID, the IPv4 address and UDP port at which it
// answers, and a count of unanswered requests.
//
// Node record (23 bytes, integers little-endian), used in every datagram that
// carries a node and in the contact file:
//   0  16  ID, raw bytes
//   16  4  IPv4 address (the four octets in dotted order)
//   20  2  UDP port
//   22  1  failure count (low 8 bits)
#include <cstdint>
#include <string>

#include "core/ids/Hash128.h"

class i4_file;

class Node {
public:
    static constexpr int64_t kRecordSize = 23;

    // A node built from scratch starts with one failure.
    Node() = default;
    Node(const Hash128& nodeId, uint32_t nodeIp, uint32_t nodePort, uint32_t nodeFailures = 1)
        : id(nodeId), ip(nodeIp), port(nodePort), failures(nodeFailures) {}
    Node(const Node&) = default;
    Node& operator=(const Node&) = default;
    virtual ~Node() = default;

    // Reads one record; raises i4_err when the stream runs short (nothing of
    // this node is changed then).
    void fromNetwork(i4_file& stream);
    // Writes the record; false when the stream took fewer than 23 bytes.
    bool toNetwork(i4_file& stream) const;
    // The record into out[0..22].
    void toBytes(uint8_t* out) const;
    // The record from in[0..22].
    void fromBytes(const uint8_t* in);

    // Copies ID, IP, port and failures from other.
    void assign(const Node& other);

    bool hasAddress(uint32_t otherIp, uint32_t otherPort) const { return ip == otherIp && port == otherPort; }

    // "%d) %s:%d (%s)": failures, dotted IP, port, hex ID.
    std::string print() const;

    Hash128 id;
    uint32_t ip = 0;        // first octet in the lowest byte
    uint32_t port = 0;      // 16 bits on the wire
    uint32_t failures = 1;  // low 8 bits on the wire
};

// True when a is nearer target than b by XOR distance: at the first bit
// (from the most significant bit of byte 0) where a and b differ, a's bit
// equals the target's. False when a and b are equal.
bool isNearer(const Hash128& target, const Hash128& a, const Hash128& b);
