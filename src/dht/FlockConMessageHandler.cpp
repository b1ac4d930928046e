/*
 * Answers four small DHT messages that peers send over TCP. One is replied to on the same
 * connection, the others feed an address or a verdict to the gateway and its firewall test. The
 * result tells whether the message was handled.
 */
#include "dht/FlockConMessageHandler.h"

#include "dht/FlockContext.h"
#include "dht/FlockGateway.h"
#include "i4min/file/i4_file.h"
#include "net/ConnectionOptions.h"
#include "net/TCPPacket.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"

bool FlockConMessageHandler::handleMessage(UserMeta* peer, uint8_t opcode, i4_file* stream)
{
    ConnectionService* service = theConnectionService;
    ConnectionInterface* connection = service && peer ? service->findConnection(peer) : nullptr;
    switch (opcode) {
    case kAskAddress: {
        if (!connection || !peer) return false;
        // Seven bytes: one for the opcode, four for the address and two for the port.
        TCPPacket* packet = connection->newPacket(7);
        if (!packet) return false;
        packet->stream().write_8(kTellAddress);
        packet->stream().write_32(peer->address());
        packet->stream().write_16(peer->port());
        connection->send(packet, 0);
        return true;
    }
    case kTellAddress: {
        const uint32_t ip = stream->read_32();
        const uint16_t port = stream->read_16();
        gateway_.firewall().setReportedAddress(connection, ip, port);
        return true;
    }
    case kTestedOpen:
        // The four bytes are only read past; nothing here uses the value.
        stream->read_32();
        gateway_.reportVerdict(FirewallTask::kOpen);
        return true;
    case kAddressReport: {
        const uint32_t ip = stream->read_32();
        // The known own address changes nothing. Zero or a different address restarts the test,
        // but an own address already set is not overwritten.
        if (ip != 0) {
            ConnectionOptions& options = theConnectionOptions();
            if (ip == options.you().address()) return true;
            if (options.you().address() == 0) options.setOwnIp(ip);
        }
        gateway_.firewall().retest();
        return true;
    }
    default:
        flockPrintLine(gateway_.context(), "Whats FlockConMessageHandler doing here? %d", int(opcode));
        return false;
    }
}
