#pragma once
// The upload side's packet that reports when it has left, and its owner.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/frame/TCPPacket.h"

// Told when a QZPPacket has been written out.
class QZPPacketOwner {
public:
    virtual ~QZPPacketOwner();
    virtual void packetSent() = 0;

    // The owner's packets still queued; each is detached when the owner
    // ends, so that it never calls back a gone owner.
    void packetQueued(class QZPPacket* packet);
    void packetDone(class QZPPacket* packet);
    size_t queuedPackets() const { return packets_.size(); }

private:
    std::vector<class QZPPacket*> packets_;
};

class QZPPacket : public TCPPacket {
public:
    // A packet of totalSize bytes (frame included), protocol byte 0, written
    // by its user from its start.
    QZPPacket(uint32_t totalSize, QZPPacketOwner* owner);
    // Takes over a packet: same size and bytes; owns it.
    explicit QZPPacket(TCPPacket* wrapped);
    ~QZPPacket() override;

    void onSent() override;
    // The owner ends or gives the packet up: no call-back from then on.
    void detachOwner() { owner_ = nullptr; }
    QZPPacketOwner* owner() const { return owner_; }

private:
    TCPPacket* wrapped_ = nullptr;
    QZPPacketOwner* owner_ = nullptr;
};
