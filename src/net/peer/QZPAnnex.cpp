#include "net/peer/QZPAnnex.h"

#include <algorithm>
#include <cstring>

#include "core/ui/AppUI.h"
#include "i4min/file/i4_file.h"
#include "net/FrameFormat.h"

QZPAnnex::QZPAnnex(uint8_t protocolByte) : UDPDynamicAnnex(protocolByte) {}

QZPAnnex::QZPAnnex(uint32_t port, int32_t waitMs, uint8_t protocolByte)
    : UDPDynamicAnnex(port, waitMs, protocolByte)
{
}

void QZPAnnex::foreignDatagram(int64_t length)
{
    // Stray datagrams go to the verbose output only, so that a sender cannot
    // flood the console. No classic-protocol peer is ever registered here,
    // so nothing else happens with them.
    i4_file* stream = receiveStream();
    uiPrintVerbose("Buffer length: %d\n", int(length));
    for (int64_t i = 0; i < length && stream->tell() < stream->size(); ++i)
        uiPrintVerbose("%d\n", int(stream->read_8()));
    uiPrintVerbose("--\n");
}

// ------------------------------------------------------------------ packets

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
    QZPPacketOwner* owner = owner_;
    if (!owner) return;
    owner_ = nullptr;
    owner->packetDone(this);
    owner->packetSent();
}
