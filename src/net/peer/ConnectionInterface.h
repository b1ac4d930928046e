#pragma once
// The view of a registered peer connection that the transfer, DHT and friend
// sides hold. A holder that keeps a connection across task-loop cycles takes
// a use (beginUse/endUse) or a reference (addRef/release); a connection
// whose last reference goes and that was not made to be kept closes itself.
#include <cstdint>

#include "net/peer/KeptRole.h"
#include "net/peer/PeerPacketSink.h"

class TCPPacket;
class UserMeta;
class XMLNode;

class ConnectionInterface : public PeerPacketSink {
public:
    ~ConnectionInterface() override = default;

    // A use: the connection is not idle while it has one.
    virtual void beginUse() = 0;
    virtual void endUse() = 0;
    // Closes once everything queued before has been sent.
    virtual void close() = 0;
    virtual void addRef() = 0;
    virtual void release() = 0;

    // The peer's record, filled by its hello.
    virtual UserMeta* getPeer() = 0;
    // A packet whose body is the opcode and the XML text of the node.
    virtual TCPPacket* newTextPacket(uint8_t opcode, const XMLNode* node) = 0;

    virtual uint64_t bytesSent() = 0;
    virtual uint64_t bytesReceived() = 0;
    // Bytes per millisecond.
    virtual double downRate() = 0;
    virtual double upRate() = 0;
    virtual void setRelayed(bool relayed) = 0;
    virtual bool isDirect() = 0;
    // May be closed to make room for another peer.
    virtual bool isIdleDroppable() = 0;
    virtual bool isQZPConnection() = 0;
    // A peer opened it at the door (not counted among the client's own).
    virtual bool isAccepted() { return false; }
    // close() was called or the connection is going: it no longer counts
    // against the connection limit.
    virtual bool isClosing() { return false; }
    // The client keeps the link for a role it gave it (see KeptRole): a
    // connection a peer opened then keeps its place at the door although it
    // is idle (within the door's bound on such links). Every keepFor is
    // matched by one letGoFor, before the holder lets go of the connection.
    virtual void keepFor(KeptRole) {}
    virtual void letGoFor(KeptRole) {}
    virtual bool keptFor(KeptRole) { return false; }
    // The socket took nothing of the last write it was offered and has not
    // become writable since: the peer reads nothing of what waits for it.
    virtual bool sendStalled() { return false; }
};
