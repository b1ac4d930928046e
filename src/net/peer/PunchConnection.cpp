/*
 * Opens an outgoing connection from a chosen local port, handing connectWith that port, narrowed
 * to 16 bits, and SO_REUSEADDR.
 */
#include "net/peer/PunchConnection.h"

#include <sys/socket.h>

PunchConnection::PunchConnection(uint32_t ip, uint32_t port, uint8_t protocolByte, bool keep,
                                 uint32_t localPort)
    : BWConnection(ip, port, protocolByte, keep), localPort_(localPort)
{
}

bool PunchConnection::connect(SocketPool* pool)
{
    return connectWith(pool, SO_REUSEADDR, static_cast<uint16_t>(localPort_));
}
