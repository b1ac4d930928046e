#pragma once
// Uploads over a compact connection: the kind of peer connection that
// reports isQZPConnection and makes and sends its own packets. They keep the
// range bookkeeping of Ql4zUpload and PartUpload and differ in the packets:
// blocks of at most kCompactBlock bytes, each a 'z' packet of
//   u8 0x7A, u32 position (little-endian), the data
// made by the compact connection and handed to its send. A packet is in
// flight from when it is made until it leaves or is dropped.
//
// The ordinary peer connections are not compact, so the pool makes these
// only for a connection that is.

#include <cstdint>

#include "net/peer/QZPPacket.h"
#include "transfer/upload/Upload.h"

// What a compact upload needs of its connection.
class CompactConnection {
public:
    virtual ~CompactConnection() = default;
    // A packet of totalSize bytes (the frame's five header bytes included),
    // its stream at its first byte, that tells owner when it has left.
    virtual QZPPacket* newCompactPacket(uint32_t totalSize, QZPPacketOwner* owner) = 0;
    // Sends the packet (taken over).
    virtual void sendCompact(QZPPacket* packet) = 0;
};

// The compact connection behind a peer connection, or null when the
// connection is not of the compact kind.
CompactConnection* compactConnectionOf(ConnectionInterface* connection);

namespace compact_upload {
constexpr uint32_t kBlock = 1280;
constexpr uint8_t kDataOpcode = 0x7A;  // 'z'
constexpr uint32_t kHeader = 5;        // opcode, position
}  // namespace compact_upload

// The compact packets over an upload kind's range bookkeeping (defined for
// Ql4zUpload and PartUpload).
template <class Base>
class CompactUploadOf : public Base, public QZPPacketOwner {
public:
    using Base::Base;
    int inFlight() const override { return static_cast<int>(queuedPackets()); }
    // Each packet that leaves makes room for the next.
    void packetSent() override;

protected:
    uint32_t blockLimit() const override;
    TCPPacket* makeBlock(uint32_t stop) override;
    // Counts the packet's bytes as sent and hands it to the connection.
    void queueBlock(TCPPacket* packet) override;
};

// A complete shared file; connection of the compact kind.
class QZPUpload : public CompactUploadOf<Ql4zUpload> {
public:
    using CompactUploadOf::CompactUploadOf;
};

// The partial file of one of our downloads; connection of the compact kind.
class QZPPartUpload : public CompactUploadOf<PartUpload> {
public:
    using CompactUploadOf::CompactUploadOf;
};
