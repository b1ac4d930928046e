#pragma once
// Doubles of a peer connection for the tests and the fuzz targets.
//
// RecordingSink keeps every frame the packet writers queue on it, whole
// (header included). FakePeerConnection is a registered peer connection
// built on it that counts its uses and references as the real one does: a
// use holds a reference, and when the last reference goes a connection that
// was not made to be kept closes. It counts the roles it is kept for too.
//
// What the real connection would not survive (a frame whose body is not
// exactly filled or whose header does not say so, a frame sent with a flag,
// a reference released that was never taken) stops the program with a message: under a test it fails the
// test, under the fuzzer it is a finding. Needs no GoogleTest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/frame/FrameFormat.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/PeerPacketSink.h"
#include "net/peer/UserMeta.h"

namespace peerfake {

// Bytes as lower-case hex, for comparing frames.
inline std::string hex(const uint8_t* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}
inline std::string hex(const std::string& bytes)
{
    return hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

[[noreturn]] inline void misuse(const char* what)
{
    std::fprintf(stderr, "fake peer connection: %s\n", what);
    std::abort();
}

// The packet side of a connection (PeerPacketSink or a class built on it):
// makes real packets and keeps the frames sent on it.
template <class Base>
class FrameRecorder : public Base {
public:
    TCPPacket* newPacket(uint32_t bodySize) override
    {
        if (keepsFrames) requestedSizes.push_back(bodySize);
        return makesPackets ? new TCPPacket(bodySize, frame::kPeerProtocol) : nullptr;
    }
    void send(TCPPacket* packet, int flag) override
    {
        if (flag != 0) misuse("a frame sent with a flag");
        if (packet->stream().tell() != packet->size()) misuse("a frame sent with its body not exactly filled");
        const uint8_t* head = packet->data();
        const uint32_t length = head[1] | head[2] << 8 | head[3] << 16 | uint32_t(head[4]) << 24;
        if (head[0] != frame::kPeerProtocol || length != packet->size() - 5)
            misuse("a frame whose header is not its protocol byte and body length");
        if (keepsFrames)
            frames.emplace_back(reinterpret_cast<const char*>(packet->data()), static_cast<size_t>(packet->size()));
        delete packet;
    }
    int32_t peerRevision() override { return revision; }
    uint32_t remoteIp() override { return ip; }
    uint16_t remotePort() override { return port; }

    // The frames sent since the last call; forgets them.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(frames);
        return out;
    }
    // The one frame sent; "" unless exactly one was.
    std::string onlyFrame() const { return frames.size() == 1 ? frames[0] : std::string(); }
    // The body (opcode first) of the one frame sent; "" unless exactly one
    // was.
    std::string body() const { return frames.size() == 1 ? frames[0].substr(5) : std::string(); }
    // The opcodes of the frames sent, in order, as characters.
    std::string opcodes() const
    {
        std::string out;
        for (const std::string& f : frames) out += f.size() > 5 ? f[5] : '?';
        return out;
    }

    // The peer's revision as its hello gave it.
    int32_t revision = 0;
    // The socket's peer address.
    uint32_t ip = 0;
    uint16_t port = 0;
    // Whether newPacket makes packets (else it answers null, as a connection
    // that can take no more does).
    bool makesPackets = true;
    // Whether frames and sizes are kept (else they are checked and dropped,
    // as a connection that lives through a long fuzz run wants).
    bool keepsFrames = true;
    // The body sizes newPacket was asked for, in order.
    std::vector<uint32_t> requestedSizes;
    // Every frame sent, header included, in order.
    std::vector<std::string> frames;
};

// Keeps the frames the packet writers queue on it.
using RecordingSink = FrameRecorder<PeerPacketSink>;

// A registered peer connection with no socket.
class FakePeerConnection : public FrameRecorder<ConnectionInterface> {
public:
    FakePeerConnection() { revision = 1; }
    // The socket's peer address is the record's (even when the test
    // changes the record later).
    explicit FakePeerConnection(const UserMeta& user) : peer(user) { revision = 1; }
    // A socket whose peer address is not the record's.
    FakePeerConnection(const UserMeta& user, uint32_t socketIp, uint16_t socketPort) : peer(user)
    {
        revision = 1;
        ip = socketIp;
        port = socketPort;
    }

    uint32_t remoteIp() override { return ip != 0 ? ip : peer.address(); }
    uint16_t remotePort() override { return port != 0 ? port : peer.port(); }
    void beginUse() override
    {
        ++uses;
        addRef();
    }
    void endUse() override
    {
        if (uses <= 0) misuse("a use ended that was never begun");
        --uses;
        release();
    }
    void close() override { closed = true; }
    void addRef() override { ++holds; }
    void release() override
    {
        if (holds <= 0) misuse("released more often than held");
        if (--holds < 1 && !keep) closed = true;
    }
    UserMeta* getPeer() override { return &peer; }
    TCPPacket* newTextPacket(uint8_t, const XMLNode*) override { return nullptr; }
    uint64_t bytesSent() override { return 0; }
    uint64_t bytesReceived() override { return 0; }
    double downRate() override { return rate; }
    double upRate() override { return 0; }
    void setRelayed(bool) override {}
    bool isDirect() override { return true; }
    bool isIdleDroppable() override { return false; }
    bool isQZPConnection() override { return false; }
    void keepFor(KeptRole role) override { ++kept[keptRoleIndex(role)]; }
    void letGoFor(KeptRole role) override
    {
        if (kept[keptRoleIndex(role)] <= 0) misuse("a role let go that was never kept");
        --kept[keptRoleIndex(role)];
    }
    bool keptFor(KeptRole role) override { return kept[keptRoleIndex(role)] > 0; }

    UserMeta peer;
    // keepFor calls not yet let go, by role.
    int kept[kKeptRoles] = {};
    int uses = 0;  // a use keeps a connection from closing as idle
    int holds = 0;
    // Made to be kept: does not close when its last reference goes.
    bool keep = false;
    bool closed = false;
    double rate = 0.0;  // bytes per millisecond, downloading
};

}  // namespace peerfake
