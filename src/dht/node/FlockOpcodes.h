#pragma once
// Opcodes of the DHT datagrams (after the protocol byte, frame::kPeerProtocol
// in net/frame/FrameFormat.h) and the fixed sizes of their payloads: the one table
// of them. Integers on the wire are little-endian; a node is the 23-byte
// node record; an id is 16 raw bytes.

#include <cstdint>

namespace flock_op {

// Routing, search and publishing.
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
constexpr uint8_t kNodeCheck = 31;       // u32 value, node, 16 random bytes, 4-byte check
constexpr uint8_t kNodeCheckAnswer = 32; // same layout as 31
constexpr uint8_t kNodeFailed = 33;      // node that failed
constexpr uint8_t kBuddyCount = 34;      // nothing
constexpr uint8_t kBuddyCountAnswer = 35;// u32 number of buddies

// Buddies: a firewalled node asks a reachable one to relay call-backs to it.
constexpr uint8_t kAskBuddyShort = 21;   // id, u32, u16, u8 (the last three unused)
constexpr uint8_t kAskBuddy = 36;        // u16 version, node of the sender
constexpr uint8_t kBuddyAccepted = 22;   // u16 TCP door port to connect to
constexpr uint8_t kBuddyRefused = 23;    // nothing
// A call-back asked of a buddy for its client; the answers go to the reply
// server.
constexpr uint8_t kCallRequest = 24;     // id, u16 port (or id, u32, u16, u8, u16 port)
constexpr uint8_t kCallRequestPort = 37; // id, u16 port (0: the client calls over UDP)
constexpr uint8_t kCallRelayed = 25;     // id
constexpr uint8_t kCallNotRelayed = 26;  // id
constexpr uint8_t kCallRelayedAddress = 38;  // id, u32 client address, u16 client UDP port

// The firewall test: a tester tries a TCP connection to the asker's door.
constexpr uint8_t kTestRequest = 27;     // u16 TCP door port
constexpr uint8_t kSeenAddress = 28;     // u32 the asker's address as the tester sees it
constexpr uint8_t kTestedOpen = 29;      // nothing: the connection was made
constexpr uint8_t kTestedFirewalled = 30;// nothing: it was not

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
