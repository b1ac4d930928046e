/*
 * Builds and sends outgoing frames, and assembles incoming ones step by step across calls that may
 * each move only part of the bytes. A sender writes through the stream, finalize() settles the
 * length field, and repeated write() calls advance sent_ until the frame is out. On the reading
 * side, read() completes the header, then fills and grows the body until the stream is laid over
 * it; reset() must follow before the next frame. Growth past the first buffer is charged to the
 * frame budget, and charged_ and waiting_ tie read(), retry(), advance() and reset() together.
 */
#include "net/frame/TCPPacket.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "i4min/file/i4_file.h"
#include "i4min/memory/i4_memory.h"
#include "net/ByteBudgets.h"
#include "net/frame/FrameBudget.h"
#include "net/frame/FrameFormat.h"

// ---------------------------------------------------------------- TCPPacket

TCPPacket::TCPPacket(uint32_t bodyLength, uint8_t protocolByte, bool closeMarker)
    : Packet(int64_t(bodyLength) + frame::kHeaderSize), closeMarker_(closeMarker)
{
    stream_.write_8(protocolByte);
    stream_.write_32(bodyLength);
}

TCPPacket::TCPPacket(uint32_t bodyLength, uint8_t protocolByte, uint8_t* block, int64_t capacity)
    : Packet(0)
{
    adoptBuffer(block, capacity, 0);
    // The size is the frame's length, not the block's capacity, so spare room at the end of the
    // block is not sent.
    size_ = int64_t(bodyLength) + frame::kHeaderSize;
    stream_.write_8(protocolByte);
    stream_.write_32(bodyLength);
}

uint8_t TCPPacket::protocolByte()
{
    const uint8_t* bytes = data();
    return bytes ? bytes[0] : 0;
}

Packet* TCPPacket::clone()
{
    int64_t body = size_ - frame::kHeaderSize;
    // A size below the header would turn into a huge length in the unsigned cast, so it counts as
    // an empty body.
    auto* copy = new TCPPacket(static_cast<uint32_t>(body < 0 ? 0 : body), protocolByte(),
                               closeMarker_);
    copy->stream_.seek(0);
    copy->stream_.write(data(), size_);
    copy->size_ = size_;
    // The copy can be written on from the same position as the original, while its sent_ starts at
    // 0, so it goes out from the first byte.
    copy->stream_.seek(stream_.tell());
    return copy;
}

int TCPPacket::write(i4_file* socket, int64_t& count)
{
    if (sent_ >= size_) return kPacketComplete;
    // A spent upload budget is no error: the packet stays where it is and a later call resumes at
    // sent_. With 105 bytes, 40 sent and 50 allowed, at most bytes 40 to 89 go out now.
    int64_t n = budgetAllows(uploadBudget, size_ - sent_);
    if (n == 0) return kPacketMore;
    int64_t moved = socket->write(data() + sent_, n);
    if (moved < 0) return kPacketError;
    if (moved == 0) return kPacketMore;
    sent_ += moved;
    count += moved;
    spendBudget(uploadBudget, moved);
    return sent_ >= size_ ? kPacketComplete : kPacketMore;
}

void TCPPacket::finalize()
{
    // The stream position marks the end of the frame, so a sender that has seeked back must return
    // to the end first. An opcode and four payload bytes end at 10, which gives a length field of
    // 5.
    int64_t end = stream_.tell();
    if (end < frame::kHeaderSize) end = frame::kHeaderSize;
    size_ = end;
    stream_.seek(1);
    stream_.write_32(static_cast<uint32_t>(size_ - frame::kHeaderSize));
    stream_.seek(end);
}

// ------------------------------------------------------------ TCPReadPacket

TCPReadPacket::TCPReadPacket(uint8_t protocolByte)
    : Packet(0), protocolByte_(protocolByte), bodyLimit_(frame::kMaxBodyLength)
{
}

void TCPReadPacket::setBodyLimit(uint32_t limit)
{
    bodyLimit_ = limit < frame::kMaxBodyLength ? limit : frame::kMaxBodyLength;
}

int TCPReadPacket::refuse(std::string reason)
{
    refusal_ = std::move(reason);
    return kPacketError;
}

TCPReadPacket::~TCPReadPacket()
{
    reset();
}

void TCPReadPacket::drawOn(FrameBudget* budget, uint32_t ip, bool atDoor)
{
    // Both calls work on the old budget and address, so they must come before the new ones are
    // stored.
    stopWaiting();
    giveBack();
    budget_ = budget;
    budgetIp_ = ip;
    atDoor_ = atDoor;
}

void TCPReadPacket::giveBack()
{
    if (budget_) budget_->give(budgetIp_, atDoor_, charged_);
    charged_ = 0;
}

void TCPReadPacket::reset()
{
    // The stream may still point into body_, so it is detached before the block is freed.
    stream_.setBuffer(nullptr, 0, 0);
    stopWaiting();
    quietMs_ = 0;
    growError_ = 0;
    giveBack();
    i4_free(body_);
    body_ = nullptr;
    bodyCap_ = 0;
    bodyRead_ = 0;
    bodyLength_ = 0;
    headerRead_ = 0;
    size_ = 0;
    complete_ = false;
    refusal_.clear();
}

int TCPReadPacket::read(i4_file* socket, int64_t& count)
{
    if (complete_) return kPacketComplete;
    if (headerRead_ < kHeader) {
        int result = readHeader(socket, count);
        // kPacketMore is also the answer for a header just completed; headerRead_ tells the two
        // apart, and a complete one goes straight on to the body.
        if (result != kPacketMore || headerRead_ < kHeader) return result;
    }
    return readBody(socket, count);
}

bool TCPReadPacket::acceptsMarker(uint8_t marker) const
{
    return marker == protocolByte_;
}

int TCPReadPacket::readHeader(i4_file* socket, int64_t& count)
{
    // Asking only for the missing header bytes leaves the body in the socket for readBody().
    int64_t moved = socket->read(header_ + headerRead_, kHeader - headerRead_);
    if (moved < 0) return kPacketError;
    if (moved == 0) return kPacketMore;
    headerRead_ += static_cast<int>(moved);
    count += moved;
    if (headerRead_ < kHeader) return kPacketMore;

    if (!acceptsMarker(header_[0])) {
        char text[48];
        std::snprintf(text, sizeof text, "wrong protocol byte 0x%02X", unsigned(header_[0]));
        return refuse(text);
    }
    uint32_t length = uint32_t(header_[1]) | uint32_t(header_[2]) << 8 |
                      uint32_t(header_[3]) << 16 | uint32_t(header_[4]) << 24;
    if (length == 0) return refuse("empty frame (no opcode)");
    // More than any peer may send at this point of the connection.
    if (length > bodyLimit_) {
        char text[80];
        std::snprintf(text, sizeof text, "frame of %u bytes over the limit of %u", unsigned(length),
                      unsigned(bodyLimit_));
        return refuse(text);
    }

    bodyLength_ = length;
    size_ = int64_t(length) + kHeader;
    // The length is at least 1 here, so the capacity is never 0 and doubling always makes
    // progress.
    bodyCap_ = length < frame::kInitialBodyBuffer ? length : frame::kInitialBodyBuffer;
    body_ = static_cast<uint8_t*>(i4_realloc(nullptr, static_cast<size_t>(bodyCap_)));
    return kPacketMore;
}

void TCPReadPacket::stopWaiting()
{
    if (!waiting_) return;
    waiting_ = false;
    waitedMs_ = 0;
    if (budget_) budget_->waitEnds();
}

int TCPReadPacket::growBody()
{
    int64_t wanted = bodyCap_ * 2;
    if (wanted > bodyLength_) wanted = bodyLength_;
    if (budget_ && wanted > frame::kInitialBodyBuffer) {
        // From here on the whole buffer counts.
        std::string why;
        // Only the difference to what is already held is taken. If a 40,000 byte first buffer
        // grows for a 100,000 byte body, the first step takes 80,000 and the second 20,000.
        const FrameBudget::Grant grant = budget_->take(budgetIp_, atDoor_, wanted - charged_, &why);
        if (grant == FrameBudget::Grant::kWait) {
            // Nothing more is read until another frame gives bytes back.
            if (!waiting_) {
                // Later attempts come through here again, so waitBegins() is called once per wait,
                // matched by the one waitEnds() in stopWaiting().
                waiting_ = true;
                waitedMs_ = 0;
                budget_->waitBegins();
            }
            return kPacketMore;
        }
        stopWaiting();
        if (grant == FrameBudget::Grant::kRefused) {
            char text[48];
            std::snprintf(text, sizeof text, "frame of %u bytes: ", unsigned(bodyLength_));
            return refuse(text + why);
        }
        charged_ = wanted;
        quietMs_ = 0;  // a granted wait counts as progress
    }
    body_ = static_cast<uint8_t*>(i4_realloc(body_, static_cast<size_t>(wanted)));
    bodyCap_ = wanted;
    return kPacketMore;
}

int TCPReadPacket::readBody(i4_file* socket, int64_t& count)
{
    // Each round fills the buffer, or finds the socket or the download
    // budget spent; a full buffer doubles and the next round reads on, so
    // the rounds are bounded by the doublings up to the body length.
    while (bodyRead_ < bodyLength_) {
        // A refusal met in retry() is reported here instead of asking the budget a second time.
        if (bodyRead_ == bodyCap_) {
            int grown = growError_ ? growError_ : growBody();
            if (grown != kPacketMore || waiting_) return grown;
        }
        int64_t missing = bodyCap_ - bodyRead_;
        int64_t n = budgetAllows(downloadBudget, missing);
        if (n == 0) return kPacketMore;
        int64_t moved = socket->read(body_ + bodyRead_, n);
        if (moved < 0) return kPacketError;
        if (moved == 0) return kPacketMore;
        bodyRead_ += moved;
        quietMs_ = 0;
        count += moved;
        spendBudget(downloadBudget, moved);
        if (moved < n) return kPacketMore;  // the socket has no more for now
    }
    return finishBody();
}

bool TCPReadPacket::retry()
{
    if (!waiting_) return true;
    if (growBody() == kPacketError) growError_ = kPacketError;  // told by the next read()
    return !waiting_;
}

bool TCPReadPacket::advance(int32_t elapsedMs)
{
    if (complete_ || elapsedMs <= 0) return false;
    char text[96];
    if (waiting_) {
        // One that holds bytes while it waits keeps them from the others:
        // frames that all wait holding some would wait for one another.
        waitedMs_ += elapsedMs;
        // With ticks of 500 ms, a waiting frame that holds bytes is refused on the fourth tick,
        // one that holds none on the sixtieth.
        if (waitedMs_ < (charged_ > 0 ? kContendedStallMs : kMaxWaitMs)) return false;
        std::snprintf(text, sizeof text, "frame of %u bytes waited %d ms for memory, holding %lld bytes",
                      unsigned(bodyLength_), int(waitedMs_), static_cast<long long>(charged_));
    } else {
        // Silence is counted only for frames that hold budget; one still in its first buffer has
        // charged_ at 0.
        if (charged_ <= 0) return false;
        quietMs_ += elapsedMs;
        // The limit is chosen anew at each tick, so a frame already quiet for 5,000 ms is refused
        // at the next tick once another frame starts to wait.
        const int32_t limit = budget_ && budget_->waiting() > 0 ? kContendedStallMs : kStallMs;
        if (quietMs_ < limit) return false;
        std::snprintf(text, sizeof text, "frame of %u bytes made no progress for %d ms", unsigned(bodyLength_),
                      int(quietMs_));
        if (budget_) budget_->stalled(budgetIp_);
    }
    refuse(text);
    return true;
}

int TCPReadPacket::finishBody()
{
    // An override may fail here; its result then goes to the caller and the frame is not marked
    // complete.
    int result = bodyComplete();
    complete_ = result == kPacketComplete;
    return result;
}

int TCPReadPacket::bodyComplete()
{
    // The stream reads the body where it lies; the packet still owns it.
    stream_.setBuffer(body_, bodyRead_, 0);
    return kPacketComplete;
}

void TCPReadPacket::replaceBody(uint8_t* block, int64_t length)
{
    // The stream lets go of the old body before it is freed. bodyRead_ becomes the new length, so
    // the base bodyComplete(), called afterwards, spans the whole new block, while bodyLength_
    // keeps the length the header announced.
    stream_.setBuffer(nullptr, 0, 0);
    i4_free(body_);
    body_ = block;
    bodyCap_ = length;
    bodyRead_ = length;
}
