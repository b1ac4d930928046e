#pragma once
#include <cstdint>

#include "net/TCPDoor.h"

class Connection;
class i4_socket;
class i4_str;

// The peer door. It admits `acceptBound(maxCon)` connections in all
// (min(2 x maxCon, maxCon + 10), counted as the connection service counts
// them), and a peer's address at most its share of that bound
// (PeerDoorPlaces); a peer past its share is closed at once, with a verbose
// line. While the door is full, a newcomer is let in only when its address
// holds fewer places than the address that holds the most, which then gives
// one connection up for it (PeerDoorPlaces::makeRoomFor, with a verbose
// line); any other is closed at once. A connection the client keeps for a
// role (KeptRole) does not give its place up, within that role's bound.
class BWDoor : public TCPDoor {
public:
    BWDoor(uint32_t port, uint8_t protocolByte);
    // Whether the door holds fewer connections than its bound.
    bool hasRoom();
    void clockTick(int32_t elapsedMs) override;
    Connection* makeConnection(i4_socket* socket) override;
    const char* describe(i4_str& scratch) override;

    // The bound for a connection limit.
    static int32_t acceptBound(int32_t maxCon);

private:
    uint8_t protocol_;
};
