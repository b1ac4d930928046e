#pragma once
// Shared by the frame-reader fuzz targets: a socket stand-in that hands out
// bytes in pieces, and the read loop of a connection's read steps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "net/ByteBudgets.h"
#include "net/frame/TCPPacket.h"

struct FuzzInput {
    const uint8_t* splits = nullptr;
    size_t splitCount = 0;
    int32_t budget = 0;  // per step; 0: unlimited
    const uint8_t* stream = nullptr;
    size_t streamSize = 0;

    FuzzInput(const uint8_t* data, size_t size)
    {
        if (size == 0) return;
        splitCount = data[0] & 0x0F;
        if (size < 2 + splitCount) {
            splitCount = 0;
            stream = data;
            streamSize = size;
            return;
        }
        splits = data + 1;
        budget = data[1 + splitCount];
        stream = data + 2 + splitCount;
        streamSize = size - 2 - splitCount;
    }
};

// Reads like a non-blocking socket: up to the current piece, then one "would
// block" (0) before the next piece; 0 for ever once everything was read.
class PiecewiseSource : public i4_file {
public:
    explicit PiecewiseSource(const FuzzInput& in) : in_(in) { nextPiece(); }

    int64_t read(void* buffer, int64_t n) override
    {
        if (pos_ >= in_.streamSize) return 0;
        if (blocked_) {
            blocked_ = false;
            return 0;
        }
        int64_t take = n < pieceLeft_ ? n : pieceLeft_;
        if (take > int64_t(in_.streamSize - pos_)) take = int64_t(in_.streamSize - pos_);
        __builtin_memcpy(buffer, in_.stream + pos_, static_cast<size_t>(take));
        pos_ += static_cast<size_t>(take);
        pieceLeft_ -= take;
        if (pieceLeft_ == 0) {
            nextPiece();
            blocked_ = true;
        }
        return take;
    }
    int64_t write(const void*, int64_t) override { return -1; }
    int64_t seek(int64_t) override { return 0; }
    int64_t size() override { return 0; }
    int64_t tell() override { return 0; }

    bool exhausted() const { return pos_ >= in_.streamSize; }

private:
    void nextPiece()
    {
        if (in_.splitCount == 0) {
            pieceLeft_ = int64_t(in_.streamSize);
        } else {
            uint8_t s = in_.splits[piece_++ % in_.splitCount];
            pieceLeft_ = s == 0 ? 1 : s;
        }
    }

    const FuzzInput& in_;
    size_t pos_ = 0;
    size_t piece_ = 0;
    int64_t pieceLeft_ = 0;
    bool blocked_ = false;
};

// Runs read steps until the bytes are used up or the reader refuses the
// stream; checks every delivered frame.
inline void drainFrames(TCPReadPacket& packet, const FuzzInput& in)
{
    PiecewiseSource source(in);
    int idle = 0;
    while (idle < 3) {
        downloadBudget = in.budget == 0 ? kUnlimitedBudget : in.budget;
        int64_t moved = 0;
        int result = packet.read(&source, moved);
        if (result == kPacketError) return;
        if (result == kPacketComplete) {
            i4_ram_file_class& body = packet.stream();
            if (body.size() < 1 || body.tell() != 0) abort();
            try {
                body.read_8();
                char sink[4096];
                int64_t got = 1, n;
                while ((n = body.read(sink, sizeof sink)) > 0) got += n;
                if (got != body.size()) abort();
            } catch (const i4_err&) {
                abort();
            }
            packet.reset();
            idle = 0;
            continue;
        }
        idle = (moved == 0 && source.exhausted()) ? idle + 1 : 0;
    }
}
