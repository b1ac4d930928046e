/*
 * Joins a DHT node to its UDP socket: outgoing bodies are packed and queued, and received
 * datagrams go to the context's dispatch together with the sender's address.
 */
#include "dht/rpc/BlackUDPAnnex.h"

#include "dht/node/FlockContext.h"
#include "dht/node/FlockOpcodes.h"
#include "i4min/file/i4_file.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/UDPPacket.h"

BlackUDPAnnex::BlackUDPAnnex(FlockContext& context, uint32_t port, int32_t waitMs)
    : UDPDynamicAnnex(port, waitMs, frame::kPeerProtocol), context_(context)
{
}

bool BlackUDPAnnex::sendDatagram(uint32_t ip, uint16_t port, const void* body, int64_t length)
{
    // The protocol byte travels in front of the body and takes one byte of the limit.
    if (body == nullptr || length < 1 || length + 1 > frame::kMaxDatagram) return false;
    auto* packet = new UDPPacket(static_cast<uint32_t>(length), ip, port, frame::kPeerProtocol);
    if (packet->stream().write(body, length) != length) {
        delete packet;
        return false;
    }
    queuePacket(packet);
    return true;
}

void BlackUDPAnnex::dispatch(int64_t length)
{
    if (context_.dispatch == nullptr || sender() == nullptr) return;
    i4_file* stream = receiveStream();
    const uint8_t* bytes = stream->memoryAt(0);
    if (bytes == nullptr) return;
    // length leaves out the protocol byte, which the dispatch checks at bytes[0], hence the + 1.
    context_.dispatch->receiveDatagram(bytes, length + 1, *sender());
}

void BlackUDPAnnex::foreignDatagram(int64_t) {}
