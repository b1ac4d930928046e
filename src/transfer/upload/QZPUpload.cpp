/*
 * Builds and sends the blocks of an upload over a compact connection. makeBlock has the connection
 * create a packet, writes the header and lets the base class fill in the file data; queueBlock
 * counts it and hands it over. When a packet has left, packetSent asks the base class for the
 * next, which keeps the upload going.
 */
#include "transfer/upload/QZPUpload.h"

#include <algorithm>
#include <functional>

#include "i4min/file/i4_file.h"
#include "net/peer/ConnectionInterface.h"

CompactConnection* compactConnectionOf(ConnectionInterface* connection) {
    // A connection that reports the kind but doesn't implement CompactConnection still gives null,
    // through the cast.
    if (connection == nullptr || !connection->isQZPConnection()) return nullptr;
    return dynamic_cast<CompactConnection*>(connection);
}

namespace {

using Fill = std::function<bool(uint8_t*, uint32_t)>;

// The 'z' packet of length bytes at position, made by the connection and
// filled by fill; null when there is no compact connection or the bytes
// can't be read.
QZPPacket* makeCompactBlock(ConnectionInterface* connection, QZPPacketOwner* owner, uint32_t position,
                            uint32_t length, const Fill& fill) {
    CompactConnection* compact = compactConnectionOf(connection);
    if (compact == nullptr) return nullptr;
    QZPPacket* packet = compact->newCompactPacket(length + compact_upload::kHeader, owner);
    if (packet == nullptr) return nullptr;
    i4_file& s = packet->stream();
    s.write_8(compact_upload::kDataOpcode);
    s.write_32(position);
    const int64_t at = s.tell();
    // The data goes straight into the packet's memory behind the header, so the room is checked
    // first: 1280 bytes starting at 5 need a size of 1285. The sum is 64-bit so that it can't
    // wrap.
    if (packet->data() == nullptr || packet->size() < at + int64_t{length} || !fill(packet->data() + at, length)) {
        // Taken out of the owner's packets, so it is no longer in flight.
        delete packet;
        return nullptr;
    }
    return packet;
}

// Takes the packet over in either case. The unchecked cast relies on it coming from makeBlock.
void sendCompactBlock(ConnectionInterface* connection, TCPPacket* packet) {
    auto* compact = static_cast<QZPPacket*>(packet);
    if (CompactConnection* c = compactConnectionOf(connection))
        c->sendCompact(compact);
    else
        delete compact;
}

}  // namespace

// --- CompactUploadOf ---------------------------------------------------------------------

template <class Base>
void CompactUploadOf<Base>::packetSent() {
    this->sendNext();
}

template <class Base>
uint32_t CompactUploadOf<Base>::blockLimit() const {
    return std::min(this->block_, compact_upload::kBlock);
}

template <class Base>
TCPPacket* CompactUploadOf<Base>::makeBlock(uint32_t stop) {
    // stop is exclusive and must not lie below pos_, or the unsigned length would wrap.
    return makeCompactBlock(this->connection_, this, this->pos_, stop - this->pos_,
                            [this](uint8_t* buffer, uint32_t length) { return this->fillBuffer(buffer, length); });
}

template <class Base>
void CompactUploadOf<Base>::queueBlock(TCPPacket* packet) {
    // Counted before the send, since the packet may not be touched once it is handed over; the
    // header bytes count too.
    this->countSent(static_cast<uint64_t>(packet->size()));
    sendCompactBlock(this->connection_, packet);
}

// The member bodies are visible only here, so each base in use needs its instantiation.
template class CompactUploadOf<Ql4zUpload>;
template class CompactUploadOf<PartUpload>;
