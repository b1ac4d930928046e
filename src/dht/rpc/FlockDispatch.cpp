#include "dht/rpc/FlockDispatch.h"

#include "dht/node/FlockContext.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/routing/NodeList.h"
#include "dht/rpc/FlockServer.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/net/i4_address.h"
#include "i4min/string/i4_str.h"
#include "net/IPv4.h"
#include "net/UDPDynamicAnnex.h"
#include "net/frame/FrameFormat.h"

FlockDispatch::FlockDispatch(FlockContext& context) : context_(context) {}

void FlockDispatch::setHandler(uint8_t opcode, UDPMessageHandler* handler)
{
    handlers_[opcode] = handler;
}

void FlockDispatch::receiveDatagram(const uint8_t* bytes, int64_t size, const i4_address& sender)
{
    // The receive buffer of every node holds 3072 bytes; the rest of a
    // longer datagram never arrives.
    if (size > frame::kMaxDatagram) size = frame::kMaxDatagram;
    if (bytes == nullptr || size < frame::kMinDatagram || bytes[0] != frame::kPeerProtocol) {
        ++dropped_;
        return;
    }
    const uint8_t opcode = bytes[1];
    UDPMessageHandler* target = handlers_[opcode];
    if (target == nullptr) {
        ++dropped_;
        return;
    }
    if (context_.blackList != nullptr &&
        context_.blackList->findByAddress(socketPeerAddress(&sender), sender.port()) != nullptr) {
        ++dropped_;
        return;
    }
    // Each datagram gets its own stream and record: a handler may send, and
    // an in-memory network may deliver the answer before it returns.
    i4_ram_file_class stream(const_cast<uint8_t*>(bytes), size, 0);
    stream.seek(2);
    UDPMessage message;
    message.opcode = opcode;
    message.stream = &stream;
    message.sender = &sender;
    message.length = static_cast<uint32_t>(size - 2);
    ++handled_;
    // What a sender sends earns what it may be answered (unverified ones).
    if (context_.server != nullptr) context_.server->budget().received(socketPeerAddress(&sender), sender.port(), size);
    try {
        target->onMessage(message);
    } catch (const i4_err&) {
        // Ran past the datagram: this datagram is dropped, nothing else.
        i4_str text;
        flockPrintVerbose(context_, "Short datagram %d from %s:%d dropped\n", int(opcode),
                          ipToText(socketPeerAddress(&sender), text), int(sender.port()));
    }
}
