#pragma once

#include <cstdint>

#include "net/frame/Packet.h"

class i4_address;

// An outgoing datagram: the protocol byte, then the body (opcode and
// payload) that the sender writes through stream(). It is sent whole in one
// sendTo, never in pieces.
class UDPPacket : public Packet {
public:
    // Keeps a clone of the address.
    UDPPacket(uint32_t bodyLength, const i4_address* address, uint8_t protocolByte);
    // The address is theProtocol's resolution of the dotted ip with the
    // port; without theProtocol it reports "ERROR: prot NULL 1\n" and the
    // packet has no address (its write fails).
    UDPPacket(uint32_t bodyLength, uint32_t ip, uint32_t port, uint8_t protocolByte);
    ~UDPPacket() override;

    // One sendTo of the whole packet; kPacketComplete when every byte left,
    // kPacketError otherwise. A send refused because of an error left over
    // from an earlier datagram (connection refused, host unreachable) is
    // tried once more. count grows by the bytes sent.
    int write(i4_file* socket, int64_t& count) override;

    const i4_address* address() const { return address_; }

private:
    i4_address* address_ = nullptr;
};
