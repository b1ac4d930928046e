/*
 * Routes datagrams by opcode to registered handlers through one reused message record; both kinds
 * of datagram meet in dispatchByOpcode.
 */
#include "net/UDPDynamicAnnex.h"

#include "i4min/file/i4_file.h"

UDPDynamicAnnex::UDPDynamicAnnex(uint8_t protocolByte) : UDPAnnex(protocolByte) {}

UDPDynamicAnnex::UDPDynamicAnnex(uint32_t port, int32_t waitMs, uint8_t protocolByte)
    : UDPAnnex(port, waitMs, protocolByte)
{
}

void UDPDynamicAnnex::dispatch(int64_t length)
{
    dispatchByOpcode(length);
}

void UDPDynamicAnnex::foreignDatagram(int64_t length)
{
    dispatchByOpcode(length);
}

void UDPDynamicAnnex::dispatchByOpcode(int64_t length)
{
    if (length < 1) return;
    i4_file* stream = receiveStream();
    uint8_t opcode = stream->read_8();
    UDPMessageHandler* handler = handlers_[opcode];
    if (!handler) return;
    message_.opcode = opcode;
    message_.annex = this;
    message_.stream = stream;
    message_.sender = sender();
    // Of a 10-byte datagram, 9 bytes arrive here after the protocol byte, leaving 8 of payload; a
    // foreign one arrives as 10 and leaves 9.
    message_.length = static_cast<uint32_t>(length - 1);
    handler->onMessage(message_);
}
