/*
 * Links queued packets with the owner waiting for them to leave. A packet enters its owner's list
 * when made and leaves it when sent or destroyed, and an owner that ends first detaches those
 * remaining. Neither side thus keeps a pointer to one that is gone.
 */
#include "net/peer/QZPPacket.h"

#include <algorithm>
#include <cstring>

#include "net/frame/FrameFormat.h"

QZPPacketOwner::~QZPPacketOwner()
{
    for (QZPPacket* packet : packets_) packet->detachOwner();
    packets_.clear();
}

void QZPPacketOwner::packetQueued(QZPPacket* packet)
{
    if (packet && std::find(packets_.begin(), packets_.end(), packet) == packets_.end())
        packets_.push_back(packet);
}

void QZPPacketOwner::packetDone(QZPPacket* packet)
{
    packets_.erase(std::remove(packets_.begin(), packets_.end(), packet), packets_.end());
}

QZPPacket::QZPPacket(uint32_t totalSize, QZPPacketOwner* owner)
    : TCPPacket(totalSize >= frame::kHeaderSize ? uint32_t(totalSize - frame::kHeaderSize) : 0, 0),
      owner_(owner)
{
    stream().seek(0);
    if (owner_) owner_->packetQueued(this);
}

QZPPacket::QZPPacket(TCPPacket* wrapped)
    : TCPPacket(wrapped && wrapped->size() >= frame::kHeaderSize
                    ? uint32_t(wrapped->size() - frame::kHeaderSize) : 0, 0),
      wrapped_(wrapped)
{
    // The sizes differ when the wrapped packet is shorter than a header, and then nothing is
    // copied.
    if (wrapped_ && wrapped_->size() > 0 && size() == wrapped_->size())
        std::memcpy(data(), wrapped_->data(), size_t(size()));
    stream().seek(0);
}

QZPPacket::~QZPPacket()
{
    if (owner_) owner_->packetDone(this);
    delete wrapped_;
}

void QZPPacket::onSent()
{
    // The link is cut before the calls, so a packet reports once and its destructor stays silent.
    // packetSent comes last because no member is used after it.
    QZPPacketOwner* owner = owner_;
    if (!owner) return;
    owner_ = nullptr;
    owner->packetDone(this);
    owner->packetSent();
}
