#pragma once
// The datagram seam of one DHT node.
//
// A node sends through a FlockEndpoint and receives through its
// FlockDatagramSink (the node's dispatch). In the client the endpoint is the
// node's UDP socket; in tests and simulations it is an in-memory layer that
// carries datagrams between many nodes of one process. Nothing in the DHT
// touches a socket directly.
#include <cstdint>

class UDPMessageHandler;
class i4_address;

class FlockEndpoint {
public:
    virtual ~FlockEndpoint() = default;
    // Queues one datagram to ip:port (ip in the system's convention, first
    // octet in the lowest byte): the protocol byte 0xE3, then `body` (opcode
    // first, then the payload). False when nothing could be queued (closed
    // endpoint, empty body, body larger than a datagram).
    virtual bool sendDatagram(uint32_t ip, uint16_t port, const void* body, int64_t length) = 0;
};

// Where an endpoint hands every datagram it receives: the node's dispatch.
class FlockDatagramSink {
public:
    virtual ~FlockDatagramSink() = default;
    // One received datagram, whole (protocol byte first, `size` bytes);
    // the sender (IPv4 and UDP port) is valid during the call only. The
    // dispatch bounds every read to these bytes.
    virtual void receiveDatagram(const uint8_t* bytes, int64_t size, const i4_address& sender) = 0;
    // Installs the handler of an opcode; null removes it. Handlers are not
    // owned.
    virtual void setHandler(uint8_t opcode, UDPMessageHandler* handler) = 0;
};
