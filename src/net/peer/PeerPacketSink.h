#pragma once
// What the peer packet writers need of a registered peer connection: a new
// outgoing packet of a given body size, a way to queue it, the peer's
// protocol revision and the socket's peer address.
//
// The peer connection's full interface (use counts, rates, the peer record)
// extends this one; the writers take any PeerPacketSink so that they can be
// driven, and their bytes checked, without a live connection.

#include <cstdint>

class TCPPacket;

class PeerPacketSink {
public:
    virtual ~PeerPacketSink() = default;

    // A new outgoing frame for a body of exactly bodySize bytes (opcode
    // included), its stream positioned at the body; null when none can be
    // made.
    virtual TCPPacket* newPacket(uint32_t bodySize) = 0;
    // Queues a packet made by newPacket; the connection owns it from then
    // on. The flag is not used.
    virtual void send(TCPPacket* packet, int flag) = 0;
    // The value of the peer's integer tag "pr" from its hello; 0 without.
    virtual int32_t peerRevision() = 0;
    // IPv4 address (first octet in the lowest byte) and port of the socket's
    // peer; 0 without a socket.
    virtual uint32_t remoteIp() = 0;
    virtual uint16_t remotePort() = 0;
};
