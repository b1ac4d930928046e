#pragma once
#include <cstdint>

#include "net/TCPDoor.h"

class Connection;
class i4_socket;
class i4_str;

// The peer door: accepts while the connection count is below
// min(2 x maxCon, maxCon + 10), and while the peer's address holds fewer
// than its share of that bound (PeerDoorPlaces); a peer past its share is
// closed at once, with a verbose line.
class BWDoor : public TCPDoor {
public:
    BWDoor(uint32_t port, uint8_t protocolByte);
    bool mayAccept() override;
    Connection* makeConnection(i4_socket* socket) override;
    const char* describe(i4_str& scratch) override;

    // The bound for a connection limit.
    static int32_t acceptBound(int32_t maxCon);

private:
    uint8_t protocol_;
};
