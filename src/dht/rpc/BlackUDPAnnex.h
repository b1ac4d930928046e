#pragma once
// BlackUDPAnnex: the UDP socket of a DHT node. It is the node's endpoint
// (datagrams go out through the socket pool's send queue) and hands every
// datagram it receives, whole, to the node's dispatch, which drops those of
// black-listed senders and calls the opcode's handler. Datagrams that do not
// start with the protocol byte are not the DHT's and are dropped.

#include <cstdint>

#include "dht/node/FlockEndpoint.h"
#include "net/UDPDynamicAnnex.h"

struct FlockContext;

class BlackUDPAnnex : public UDPDynamicAnnex, public FlockEndpoint {
public:
    // Bound to port (0: the system chooses); raises i4_err when the socket
    // cannot be made.
    BlackUDPAnnex(FlockContext& context, uint32_t port, int32_t waitMs = 2000);

    bool sendDatagram(uint32_t ip, uint16_t port, const void* body, int64_t length) override;

    void dispatch(int64_t length) override;
    void foreignDatagram(int64_t length) override;

private:
    FlockContext& context_;
};
