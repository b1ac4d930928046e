#pragma once
// Opcodes of the DHT datagrams (after the protocol byte 0xE3) and the fixed
// sizes of their payloads. Integers on the wire are little-endian; a node is
// the 23-byte node record; an id is 16 raw bytes.

#include <cstdint>

namespace flock_op {

constexpr uint8_t kBootRequest = 10;     // node of the sender
constexpr uint8_t kBootAnswer = 11;      // u16 n, n nodes
constexpr uint8_t kHello = 12;           // node of the sender
constexpr uint8_t kHelloAnswer = 13;     // nothing
constexpr uint8_t kFindNodes = 14;       // u8 n, target id
constexpr uint8_t kFoundNodes = 15;      // target id, u8 n, n nodes
constexpr uint8_t kSearch = 16;          // ServiceSearch wire form
constexpr uint8_t kSearchResult = 17;    // Service wire form
constexpr uint8_t kSearchEnd = 18;       // target id, u16 next, u16 total
constexpr uint8_t kPublish = 19;         // Service wire form
constexpr uint8_t kPublishAnswer = 20;   // service id, u8 count
constexpr uint8_t kBuddy25 = 25;         // buddy replies (handled by the reply server)
constexpr uint8_t kBuddy26 = 26;
constexpr uint8_t kNodeCheck = 31;       // u32 value, node, 16 random bytes, 4-byte check
constexpr uint8_t kNodeCheckAnswer = 32; // same layout as 31
constexpr uint8_t kNodeFailed = 33;      // node that failed
constexpr uint8_t kBuddyCount = 34;      // nothing
constexpr uint8_t kBuddyCountAnswer = 35;// u32 number of buddies
constexpr uint8_t kBuddy38 = 38;

// The protocol byte that starts every DHT datagram.
constexpr uint8_t kProtocol = 0xE3;
// Bytes of a node record.
constexpr uint32_t kNodeRecordSize = 23;
// The most nodes answered to 14: the bucket size, so the answer always fits
// every node's 3072-byte receive buffer.
constexpr uint32_t kMaxFoundNodes = 20;
// Random draws from the routing table for the answer to 10.
constexpr uint32_t kBootDraws = 22;
// Opcodes 31 and 32: the checked part counts from the protocol byte (opcode,
// u32 value, node, 16 random bytes, 4-byte check) and the seed of the check.
constexpr uint32_t kNodeCheckBytes = 49;
constexpr uint32_t kNodeCheckSeed = 15;
// Body (after the protocol byte) of an answer 32.
constexpr uint32_t kNodeCheckBody = 49;
// UDP port that DHT nodes never use (the peer protocol's classic UDP port).
constexpr uint32_t kRefusedPort = 4672;

// "op 16" style name for log lines.
const char* name(uint8_t opcode);

}  // namespace flock_op
