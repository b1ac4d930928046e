#include "net/peer/BWDoor.h"

#include <cstdio>

#include "i4min/string/i4_str.h"
#include "net/ConnectionOptions.h"
#include "net/ConnectionService.h"
#include "net/peer/BWConnection.h"

BWDoor::BWDoor(uint32_t port, uint8_t protocolByte) : TCPDoor(port), protocol_(protocolByte) {}

int32_t BWDoor::acceptBound(int32_t maxCon)
{
    const int64_t twice = 2 * int64_t(maxCon);
    const int64_t plusTen = int64_t(maxCon) + 10;
    return static_cast<int32_t>(twice < plusTen ? twice : plusTen);
}

bool BWDoor::mayAccept()
{
    const int32_t count = theConnectionService ? theConnectionService->connectionCount() : 0;
    return count < acceptBound(theConnectionOptions().maxCon());
}

Connection* BWDoor::makeConnection(i4_socket* socket)
{
    return new BWConnection(socket, protocol_);
}

const char* BWDoor::describe(i4_str& scratch)
{
    char line[64];
    std::snprintf(line, sizeof line, "BWDoor %d", int(listeningPort()));
    scratch = line;
    return scratch.c_str();
}
