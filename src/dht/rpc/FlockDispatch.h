#pragma once
// FlockDispatch: where every datagram a DHT node receives goes first. It
// drops what cannot be a DHT datagram (fewer than 2 bytes, another protocol
// byte) and whatever comes from an address on the node's black list, lays a
// stream over exactly the datagram's bytes and hands it to the handler of
// its opcode (one of 256 slots). A handler that reads past the end raises
// i4_err, which drops that datagram only.

#include <cstdint>

#include "dht/node/FlockEndpoint.h"

struct FlockContext;
class UDPMessageHandler;

class FlockDispatch : public FlockDatagramSink {
public:
    static constexpr int kHandlers = 256;

    explicit FlockDispatch(FlockContext& context);

    void receiveDatagram(const uint8_t* bytes, int64_t size, const i4_address& sender) override;
    void setHandler(uint8_t opcode, UDPMessageHandler* handler) override;
    UDPMessageHandler* handler(uint8_t opcode) const { return handlers_[opcode]; }

    // Datagrams handed to a handler, and those dropped before.
    uint64_t handled() const { return handled_; }
    uint64_t dropped() const { return dropped_; }

private:
    FlockContext& context_;
    UDPMessageHandler* handlers_[kHandlers] = {};
    uint64_t handled_ = 0;
    uint64_t dropped_ = 0;
};
