/*
 * Turns a socket that arrives at the peer door into a BWConnection, or refuses it by returning
 * null. makeConnection tests the share of the peer's address first, then the door's total, and
 * only at a full door asks the shared PeerDoorPlaces to free a place. The limits are worked out
 * anew for each newcomer, so a changed connection limit takes effect at once. The door's tick also
 * drives the clock by which PeerDoorPlaces ends its bars.
 */
#include "net/peer/BWDoor.h"

#include <cstdio>
#include <memory>

#include "core/ui/AppUI.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_socket.h"
#include "i4min/string/i4_str.h"
#include "net/IPv4.h"
#include "net/peer/PeerDoorPlaces.h"
#include "net/ConnectionOptions.h"
#include "net/ConnectionService.h"
#include "net/peer/BWConnection.h"

BWDoor::BWDoor(uint32_t port, uint8_t protocolByte) : TCPDoor(port), protocol_(protocolByte) {}

int32_t BWDoor::acceptBound(int32_t maxCon)
{
    // Worked out in 64 bits so that doubling a large limit cannot overflow. The two terms meet at
    // 10: a limit of 4 gives 8 (not 14), a limit of 30 gives 40 (not 60).
    const int64_t twice = 2 * int64_t(maxCon);
    const int64_t plusTen = int64_t(maxCon) + 10;
    return static_cast<int32_t>(twice < plusTen ? twice : plusTen);
}

bool BWDoor::hasRoom()
{
    // Without a service the count is 0, so any bound above 0 has room.
    const int32_t count = theConnectionService ? theConnectionService->connectionCount() : 0;
    return count < acceptBound(theConnectionOptions().maxCon());
}

void BWDoor::clockTick(int32_t elapsedMs)
{
    PeerDoorPlaces::shared().advance(elapsedMs);
    TCPDoor::clockTick(elapsedMs);
}

Connection* BWDoor::makeConnection(i4_socket* socket)
{
    std::unique_ptr<i4_address> peer(socket->peerAddress());
    const uint32_t ip = socketPeerAddress(peer.get());
    const int32_t bound = acceptBound(theConnectionOptions().maxCon());
    PeerDoorPlaces& places = PeerDoorPlaces::shared();
    // This comes before the room test, so an address at its share is refused even while the door
    // has room, and never makes another give way.
    if (!places.hasPlaceFor(ip, bound)) {
        i4_str text;
        uiPrintVerbose("Peer connection from %s closed: that address already holds %d of the door's places\n",
                       ipToText(ip, text), int(places.takenBy(ip)));
        return nullptr;
    }
    if (!hasRoom()) {
        // Full: closed at once, unless an address holding more places than
        // this one gives one up.
        const PeerDoorPlaces::Room room = places.makeRoomFor(ip, bound);
        if (!room.made) return nullptr;
        i4_str from, to;
        uiPrintVerbose("Peer connection from %s gives way to one from %s: the door is full and that address held "
                       "%d of its places\n",
                       ipToText(room.fromIp, from), ipToText(ip, to), int(room.held));
    }
    return new BWConnection(socket, protocol_);
}

const char* BWDoor::describe(i4_str& scratch)
{
    char line[64];
    std::snprintf(line, sizeof line, "BWDoor %d", int(listeningPort()));
    scratch = line;
    return scratch.c_str();
}
