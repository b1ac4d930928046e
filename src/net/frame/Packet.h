#pragma once

#include <cstdint>

#include "i4min/file/i4_ram_file.h"

class i4_file;

// Results of Packet::read and Packet::write.
enum PacketResult : int {
    kPacketMore = 0,      // more remains to be moved
    kPacketComplete = 1,  // the packet is complete
    kPacketError = 2,     // socket error, peer closed, or a bad frame
};

// A byte buffer: size bytes with a memory stream laid over them (growth step
// 1024). A size below 1 gives an empty packet without buffer. The packet owns
// its buffer.
//
// read and write take the socket as a byte stream: a read or write of 0 means
// "would block", -1 means error or peer closed. They add the bytes moved to
// count.
class Packet {
public:
    static constexpr int64_t kGrowStep = 1024;

    explicit Packet(int64_t size);
    virtual ~Packet();
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    // A new unsent copy; null here.
    virtual Packet* clone();
    virtual int read(i4_file* socket, int64_t& count);
    virtual int write(i4_file* socket, int64_t& count);
    // Called once the packet has left.
    virtual void onSent();
    // Called by a sender that did not know the final size in advance.
    virtual void finalize();

    int64_t size() const { return size_; }
    // The stream over the packet's bytes; senders write the body through it.
    i4_ram_file_class& stream() { return stream_; }
    // The first byte of the buffer, null without one.
    uint8_t* data() { return stream_.memoryAt(0); }

protected:
    // Replaces the buffer by a block of i4_realloc (owned from now on) with
    // the given data size; the stream is laid over it at position 0.
    void adoptBuffer(uint8_t* block, int64_t size, int64_t growStep);
    void freeBuffer();

    int64_t size_ = 0;
    i4_ram_file_class stream_;
};
