#pragma once
// The TCP connection to another client of the peer protocol. The side that
// opened the connection sends the hello (0x01), the other answers it (0x4C);
// both carry the sender's record and a 4-byte check trailer. A connection
// registers with the connection service once its hello is done and from then
// on hands every packet to the service's dispatch. A second connection to a
// user who is already registered is refused at its hello. A refused hello
// drops the connection with one verbose line naming the peer and the reason.
//
// Lifetime: the socket pool detaches a connection when it closes. A
// connection that somebody still holds (a use or a reference) then stays a
// closed object that drops what it is given, and is deleted when the last
// holder lets go.
//
// A connection a peer opened holds a place of the peer door until it is
// deleted (PeerDoorPlaces). It may give that place to a newcomer while no
// transfer runs on it: a transfer runs for kTransferQuietMs after the client
// last offered the peer an upload slot ('U'), sent it file data ('F') or
// asked it for ranges ('G'), and after each piece of file data the peer
// sends once it was asked for ranges. Only what the client itself does
// counts: packets a stranger sends unasked, uses and references (which a
// stranger can come by as a buddy or by a chat message) do not keep a place.
// Nor may it give way while the client keeps it for a role it granted
// (keepFor: its buddy, a node it serves as buddy, a friend's chat), within
// the door's bound on such links (PeerDoorPlaces).
#include <cstdint>

#include "net/frame/TCPConnection.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/PeerDoorPlaces.h"
#include "net/peer/UserMeta.h"

class BWConnectionService;

class BWConnection : public TCPConnection, public ConnectionInterface, public DoorPlaceHolder {
public:
    // Without a packet for this long after its birth, or for
    // kIdleAfterPacketMs after its last one, an unused connection closes.
    static constexpr int32_t kIdleAtBirthMs = 60000;
    static constexpr int32_t kIdleLimitMs = 120000;
    static constexpr int32_t kIdleAfterPacketMs = kIdleLimitMs;
    // An idle connection may be dropped for room after this long.
    static constexpr int32_t kDroppableIdleMs = 5999;
    // A transfer runs this long after its last sign (see above).
    static constexpr int32_t kTransferQuietMs = 30000;

    // Outgoing to ip:port.
    BWConnection(uint32_t ip, uint32_t port, uint8_t protocolByte, bool keep);
    // Accepted; owns the socket; always kept. Holds a place of the peer
    // door (PeerDoorPlaces::shared) for the socket's peer address until it
    // is deleted or gives way.
    BWConnection(i4_socket* socket, uint8_t protocolByte);
    ~BWConnection() override;

    // TCPConnection
    void clockTick(int32_t elapsedMs) override;
    void detach() override;
    const char* describe(i4_str& scratch) override;
    bool processMessage(uint8_t opcode, i4_file* stream) override;
    int receiveMessage(uint8_t opcode, i4_file* stream) override;
    void startHello() override;
    void cantConnect() override;

    // ConnectionInterface
    UserMeta* getPeer() override { return &peer_; }
    TCPPacket* newPacket(uint32_t bodySize) override;
    TCPPacket* newTextPacket(uint8_t opcode, const XMLNode* node) override;
    void send(TCPPacket* packet, int flag) override;
    void beginUse() override;
    void endUse() override;
    void close() override;
    void addRef() override;
    void release() override;
    bool isIdleDroppable() override;
    uint64_t bytesSent() override { return totalSent(); }
    uint64_t bytesReceived() override { return totalReceived(); }
    double downRate() override { return averageReceivedRate(); }
    double upRate() override { return averageSentRate(); }
    void setRelayed(bool relayed) override { relayed_ = relayed; }
    bool isDirect() override { return true; }
    bool isQZPConnection() override { return false; }
    bool isAccepted() override { return accepted(); }
    bool isClosing() override { return closed_; }
    bool sendStalled() override { return socketFull(); }
    int32_t peerRevision() override { return peerRevision_; }
    void keepFor(KeptRole role) override;
    void letGoFor(KeptRole role) override;
    bool keptFor(KeptRole role) override { return kept_[keptRoleIndex(role)] > 0; }
    uint32_t remoteIp() override;
    uint16_t remotePort() override;

    // DoorPlaceHolder
    bool mayGiveWay() override;
    void giveWay() override;
    // Whether a transfer runs on it (see above).
    bool inTransfer() const { return sinceTransferMs_ <= kTransferQuietMs; }

    int32_t idleMs() const { return idleMs_; }
    int32_t userCount() const { return users_; }
    int32_t refCount() const { return refs_; }
    bool keep() const { return keep_; }
    bool isRegistered() const { return registered_; }
    bool isClosed() const { return closed_; }
    bool isRelayed() const { return relayed_; }

protected:
    // Reads the rest of a hello or answer: null when it is accepted, else
    // why it is refused (the connection is then dropped).
    const char* onHello(i4_file* stream, bool answer);
    // Writes the own record, the server-or-buddy field and the trailer into
    // a packet begun with its opcode (and the id size), and queues it.
    void sendHello(TCPPacket* packet);

private:
    void deleteWhenUnheld();
    void unregister();

    bool keep_;
    int32_t refs_ = 0;
    bool relayed_ = false;
    int32_t users_ = 0;
    int32_t idleMs_ = kIdleAtBirthMs;
    UserMeta peer_;
    int32_t peerRevision_ = 0;
    bool registered_ = false;
    bool closed_ = false;     // close() called or the pool let it go
    bool detached_ = false;   // the pool has let go; deleted when unheld
    bool inDetach_ = false;
    bool holdsDoorPlace_ = false;
    uint64_t doorTicket_ = 0;  // of its door place
    int32_t kept_[kKeptRoles] = {};  // keepFor calls not yet let go, by role
    bool askedRanges_ = false;  // the client asked the peer for ranges
    int32_t sinceTransferMs_ = kTransferQuietMs + 1;
};
