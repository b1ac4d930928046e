/*
 * Puts the protocol byte at the front of the packet's stream at construction, so that the sender's
 * writes follow it, and later hands the bytes to a socket. The address is fixed by the constructor
 * and owned by the packet; either constructor can leave it null, and write() then returns an
 * error.
 */
#include "net/frame/UDPPacket.h"

#include "core/ui/AppUI.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_socket.h"
#include "i4min/string/i4_str.h"
#include "net/IPv4.h"
#include "net/TheProtocol.h"

// The size is one over the body to hold the protocol byte; widening first keeps a bodyLength of
// 4294967295 from wrapping to 0.
UDPPacket::UDPPacket(uint32_t bodyLength, const i4_address* address, uint8_t protocolByte)
    : Packet(int64_t(bodyLength) + 1), address_(address ? address->clone() : nullptr)
{
    stream_.write_8(protocolByte);
}

UDPPacket::UDPPacket(uint32_t bodyLength, uint32_t ip, uint32_t port, uint8_t protocolByte)
    : Packet(int64_t(bodyLength) + 1)
{
    stream_.write_8(protocolByte);
    if (!theProtocol) {
        uiPrintAndLog("ERROR: prot NULL 1\n");
        return;
    }
    i4_str text;
    address_ = theProtocol->resolve(ipToText(ip, text));
    if (address_) address_->setPort(static_cast<uint16_t>(port));
}

UDPPacket::~UDPPacket()
{
    delete address_;
}

int UDPPacket::write(i4_file* file, int64_t& count)
{
    auto* socket = dynamic_cast<i4_socket*>(file);
    if (!socket || !address_ || size_ < 1) return kPacketError;
    // The socket itself tries once more after an error left over from an
    // earlier datagram.
    int64_t sent = socket->sendTo(data(), size_, address_);
    if (sent > 0) count += sent;
    return sent == size_ ? kPacketComplete : kPacketError;
}
