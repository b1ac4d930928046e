#pragma once

#include <cstdint>

// The TCP frame of the peer and controller protocols:
//   u8 protocol byte, u32 little-endian body length L, L body bytes whose
//   first byte is the opcode.
// and the UDP datagram:
//   u8 protocol byte, u8 opcode, payload.
namespace frame {

// Protocol byte of the peer protocol, the controller protocol and the DHT.
constexpr uint8_t kPeerProtocol = 0xE3;

constexpr int64_t kHeaderSize = 5;

// A frame announcing a longer body closes its connection. It admits the
// largest message any peer sends (a data packet, a browse answer).
constexpr uint32_t kMaxBodyLength = 16u * 1024 * 1024;

// Until the first frame (the hello) has been accepted, a longer body closes
// the connection: the largest hello is a few kilobytes, and a stranger must
// not make the client hold megabytes.
constexpr uint32_t kMaxFirstBodyLength = 64u * 1024;

// A body buffer starts at most this large and doubles each time the bytes
// received fill it, within one read step while the socket has more (a data
// block of 184,320 bytes takes two doublings). Past this size it counts
// against the frame budget (net/frame/FrameBudget.h); up to it, every connection
// may hold it, which the door's connection bound keeps small in total.
constexpr int64_t kInitialBodyBuffer = 64 * 1024;

// A connection with more unsent bytes than this is closed.
constexpr int64_t kMaxUnsentBytes = 64LL * 1024 * 1024;

// Queued packets up to this size a connection may hold without drawing on
// the send budget (net/frame/SendBudget.h): an upload's two data blocks in flight
// and the small answers beside them.
constexpr int64_t kFreeQueuedBytes = 512 * 1024;

// Received datagrams are cut to this size.
constexpr int64_t kMaxDatagram = 3072;

// Shortest datagram that carries an opcode: protocol byte and opcode.
constexpr int64_t kMinDatagram = 2;

// Most datagrams one UDP endpoint takes in one socket-pool pass; the rest
// wait for the next pass, so that a flood cannot hold the task thread.
constexpr int kMaxDatagramsPerPass = 256;

// Limit on the unpacked body of a packed frame.
constexpr int64_t kMaxUnpackedBody = 1000000;

}  // namespace frame
