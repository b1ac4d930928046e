#pragma once

#include <cstdint>

#include "net/frame/TCPPacket.h"

// The packed frame: a packed-marker byte in place of the protocol byte, u32
// little-endian length (packed payload length + 1), the opcode unpacked, then
// the payload packed with zlib. Nothing in the system constructs these yet.

// An outgoing frame packed by finalize(). When packing fails it logs
// "Problem zipping publish\n" and the frame goes out unpacked.
class ZlibTCPPacket : public TCPPacket {
public:
    ZlibTCPPacket(uint32_t bodyLength, uint8_t protocolByte, uint8_t packedMarker);

    void finalize() override;

    uint8_t packedMarker() const { return packedMarker_; }

private:
    uint8_t packedMarker_;
};

// Reads plain and packed frames. A packed body is unpacked into at most
// min(10 * (L - 1) + 1024, 1000000) bytes with the opcode kept in front; a
// failed unpack is a read error.
class ZlibTCPReadPacket : public TCPReadPacket {
public:
    ZlibTCPReadPacket(uint8_t protocolByte, uint8_t packedMarker);

    uint8_t packedMarker() const { return packedMarker_; }

protected:
    bool acceptsMarker(uint8_t marker) const override;
    int bodyComplete() override;

private:
    uint8_t packedMarker_;
};
