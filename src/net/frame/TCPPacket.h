#pragma once

#include <cstdint>
#include <string>

#include "net/frame/FrameFormat.h"
#include "net/frame/Packet.h"

class FrameBudget;

// An outgoing frame: protocol byte, u32 little-endian body length L, body.
// Constructed for a body of L bytes with the header written and the stream
// positioned at the body (offset 5). The sender writes the opcode and the
// payload and queues the packet on its connection, which owns it from then
// on.
class TCPPacket : public Packet {
public:
    TCPPacket(uint32_t bodyLength, uint8_t protocolByte, bool closeMarker = false);

    // A new unsent packet with a copy of every byte.
    Packet* clone() override;
    // Sends at most min(unsent, uploadBudget) bytes from the unsent offset
    // and takes them off the budget.
    int write(i4_file* socket, int64_t& count) override;
    // Sets the size to the bytes written so far and rewrites the length
    // field as size - 5.
    void finalize() override;

    bool isCloseMarker() const { return closeMarker_; }
    int64_t bytesSent() const { return sent_; }
    uint8_t protocolByte();

protected:
    // A frame laid over a block of i4_realloc of capacity bytes (at least
    // bodyLength + 5), owned from now on; its bytes are not cleared. For
    // senders that write every byte of the body themselves.
    TCPPacket(uint32_t bodyLength, uint8_t protocolByte, uint8_t* block, int64_t capacity);

    int64_t sent_ = 0;
    bool closeMarker_ = false;
};

// An incoming frame, reused frame after frame. read() first completes the
// 5-byte header (outside the download budget), checks the protocol byte and
// the length, then reads the body straight into its buffer under the
// download budget. The body buffer starts at most frame::kInitialBodyBuffer
// large and doubles each time the bytes received fill it, so a header alone
// never makes it allocate in proportion to what it announces. A buffer grown
// past that size draws on the frame budget the packet was given (see
// net/frame/FrameBudget.h) until reset(). A growth the budget cannot grant now
// leaves the frame waiting: read() reads nothing more (answering
// kPacketMore) until a later read() or retry() gets the bytes.
//
// Bad frames (result kPacketError, with refusal() telling why): a wrong
// protocol byte, L = 0 (no opcode), L above the body limit (16 MiB unless
// the connection sets a smaller one), a buffer growth past the address's
// share of the frame budget. A socket error or the peer's close is
// kPacketError without a refusal. advance() judges the frames that hold
// budget by their progress.
//
// Once read() has answered kPacketComplete, stream() spans exactly the body
// (opcode first) at position 0, until reset().
class TCPReadPacket : public Packet {
public:
    explicit TCPReadPacket(uint8_t protocolByte);
    ~TCPReadPacket() override;

    int read(i4_file* socket, int64_t& count) override;
    // Frees the body and zeroes the counters for the next frame.
    void reset();

    // The budget that buffers past frame::kInitialBodyBuffer draw on, for
    // frames from the address on a connection accepted at a door (atDoor) or
    // opened by the client; null: none (the buffer is bounded only by the
    // body limit). Bytes already taken are given back first.
    void drawOn(FrameBudget* budget, uint32_t ip, bool atDoor);
    // Bytes of the frame budget the current frame holds.
    int64_t budgetHeld() const { return charged_; }

    // A frame holding budget that gets no byte for this long loses its
    // connection; for kContendedStallMs while another frame waits.
    static constexpr int32_t kStallMs = 20000;
    static constexpr int32_t kContendedStallMs = 2000;
    // A frame that waits this long for budget loses its connection; one
    // that holds budget while it waits, after kContendedStallMs.
    static constexpr int32_t kMaxWaitMs = 30000;

    // The frame waits for budget to grow its buffer.
    bool waitingForBudget() const { return waiting_; }
    // Asks the budget again for a waiting frame; true when it no longer
    // waits (granted, or refused: read() then tells).
    bool retry();
    // Time passes for the frame (the connection's clock): a frame that
    // holds budget and got no byte for its stall limit, or waited its wait
    // limit, is refused (true, with refusal() telling why); the connection
    // then closes.
    bool advance(int32_t elapsedMs);

    // Longest body a frame header may announce from now on (at most
    // frame::kMaxBodyLength); checked when a header completes.
    void setBodyLimit(uint32_t limit);
    uint32_t bodyLimit() const { return bodyLimit_; }
    // Why the last kPacketError refused the frame; empty when the error came
    // from the socket. Cleared by reset().
    const std::string& refusal() const { return refusal_; }

    uint8_t expectedProtocol() const { return protocolByte_; }
    int headerBytesRead() const { return headerRead_; }
    bool headerComplete() const { return headerRead_ == kHeader; }
    // Body length announced by the header; 0 before it is complete.
    uint32_t bodyLength() const { return bodyLength_; }
    int64_t bodyBytesRead() const { return bodyRead_; }
    // Bytes allocated for the body so far.
    int64_t bodyCapacity() const { return bodyCap_; }
    // The marker byte of the frame being read (valid once the header is).
    uint8_t marker() const { return header_[0]; }

protected:
    static constexpr int kHeader = static_cast<int>(frame::kHeaderSize);

    // Whether a frame may start with this byte.
    virtual bool acceptsMarker(uint8_t marker) const;
    // The body has fully arrived: lay the stream over it. An override may
    // transform it first (kPacketError refuses the frame).
    virtual int bodyComplete();
    // Replaces the body by a block of i4_realloc of the given length.
    void replaceBody(uint8_t* block, int64_t length);
    // Records why the frame is bad; answers kPacketError.
    int refuse(std::string reason);
    uint8_t* bodyBytes() const { return body_; }

private:
    int readHeader(i4_file* socket, int64_t& count);
    int readBody(i4_file* socket, int64_t& count);
    // Doubles the body buffer (to at most the body length); kPacketError
    // when the frame budget refuses it.
    int growBody();
    int finishBody();
    void giveBack();

    uint8_t protocolByte_;
    uint8_t header_[kHeader] = {};
    int headerRead_ = 0;
    uint32_t bodyLength_ = 0;
    int64_t bodyRead_ = 0;
    uint8_t* body_ = nullptr;  // owned while reading; handed to the stream
    int64_t bodyCap_ = 0;
    bool complete_ = false;
    uint32_t bodyLimit_;
    std::string refusal_;
    FrameBudget* budget_ = nullptr;
    uint32_t budgetIp_ = 0;
    bool atDoor_ = false;
    int64_t charged_ = 0;  // taken from budget_ for the current frame
    bool waiting_ = false;   // for budget_, to grow the buffer
    int32_t quietMs_ = 0;    // since the frame's last byte
    int32_t waitedMs_ = 0;   // since the wait began
    int growError_ = 0;      // kPacketError when a retry was refused
    void stopWaiting();
};
