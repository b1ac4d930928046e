#pragma once
// HelloFormat: the wire format of the peer protocol's hello and its answer:
// the opcodes, the id size, the server-or-buddy field sent while no server is
// known, and the 4-byte check trailer.
#include <cstdint>

#include "net/peer/PeerOpcodes.h"

// The server address sent in the hello's server-or-buddy field while the
// client knows no server: a documentation address that is never routed
// (192.0.2.1), port 4661.
constexpr uint32_t kDefaultServerIp = 0x010200C0;
constexpr uint16_t kDefaultServerPort = 4661;

namespace hello {
constexpr uint8_t kHello = peer_op::hello;
constexpr uint8_t kAnswer = peer_op::helloAnswer;
constexpr uint8_t kAddressReport = peer_op::addressReport;
constexpr uint8_t kIdSize = 16;
constexpr uint32_t kAddressReportBody = 5;
}  // namespace hello

// The check trailer over bytes[0 .. length-1], the last 4 being the trailer,
// seeded with the sender's listening port. Writes the trailer as it goes and
// answers whether the bytes that stood there were the right ones. A length
// of 1 answers true; lengths 2 to 4 only cover (and write) what is there.
bool helloCheck(uint8_t* bytes, int64_t length, uint32_t seed);
