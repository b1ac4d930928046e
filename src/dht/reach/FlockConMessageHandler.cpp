/*
 * Decodes the DHT messages that arrive over TCP peer connections and passes each to the part that
 * acts on it: the firewall test, the buddy list or the call asker. The handler keeps no state
 * between messages. The sender's connection is looked up first, because several receivers judge a
 * message by the connection it came over.
 */
#include "dht/reach/FlockConMessageHandler.h"

#include "core/ids/Hash128.h"
#include "dht/reach/BuddyList.h"
#include "dht/reach/CallAsker.h"
#include "dht/node/FlockContext.h"
#include "dht/FlockGateway.h"
#include "i4min/file/i4_file.h"
#include "net/ConnectionOptions.h"
#include "net/IPv4.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/PeerPacketWriters.h"
#include "net/peer/UserMeta.h"

namespace {

Hash128 readId(i4_file* stream)
{
    Hash128 id;
    stream->readAll(id.data(), 16);
    return id;
}

}  // namespace

bool FlockConMessageHandler::handleMessage(UserMeta* peer, uint8_t opcode, i4_file* stream)
{
    ConnectionService* service = gateway_.connectionService();
    // Stays null without a service or a peer; the cases below either check it or pass it on.
    ConnectionInterface* connection = service && peer ? service->findConnection(peer) : nullptr;
    switch (opcode) {
    case peer_op::askAddress:
        return sendCallbackAddress(connection);
    case peer_op::tellAddress: {
        const uint32_t ip = stream->read_32();
        const uint16_t port = stream->read_16();
        // Only an address that a peer could connect to is worth keeping.
        if (isLowID(ip)) return false;
        // The task drops the report unless it came over the current buddy connection, yet the
        // message still counts as handled.
        gateway_.firewall().setReportedAddress(connection, ip, port);
        return true;
    }
    case peer_op::testedOpen:
        // The value is read to move past it and is not used.
        stream->read_32();
        gateway_.reportVerdict(FirewallTask::kOpen);
        return true;
    case peer_op::addressReport: {
        const uint32_t ip = stream->read_32();
        // Address 0 goes straight to a retest. A report equal to the own address changes nothing.
        // A different one starts a retest, but is adopted only while no own address is known, so a
        // single peer cannot replace one already set.
        if (ip != 0) {
            // A low ID is no address: nothing to learn, nothing to retest.
            if (isLowID(ip)) return false;
            ConnectionOptions& options = theConnectionOptions();
            if (ip == options.you().address()) return true;
            if (options.you().address() == 0) options.setOwnIp(ip);
        }
        gateway_.firewall().retest();
        return true;
    }
    case peer_op::askCallBack: {
        // The fields must be read in wire order: 16 bytes of ID, 4 of address, 2 of port, 1 of
        // version. Without a connection there is no one to relay for, so the request ends there.
        const Hash128 id = readId(stream);
        const uint32_t ip = stream->read_32();
        const uint16_t port = stream->read_16();
        const uint8_t version = stream->read_8();
        if (!connection) return false;
        gateway_.buddies().relayCallRequest(connection, id, ip, port, version);
        return true;
    }
    case peer_op::callBackPassed: {
        const Hash128 id = readId(stream);
        const uint32_t ip = stream->read_32();
        const uint16_t port = stream->read_16();
        gateway_.callAsker().onBuddyAnswer(connection, id, ip, port);
        return true;
    }
    case peer_op::noSuchClient:
        gateway_.callAsker().onNodeGone(connection, readId(stream));
        return true;
    default:
        flockPrintLine(gateway_.context(), "Whats FlockConMessageHandler doing here? %d", int(opcode));
        return false;
    }
}
