/*
 * Manages a packet's buffer through its stream, which holds the only pointer to the block; the
 * transfer hooks here move nothing.
 */
#include "net/frame/Packet.h"

#include <cstring>

#include "i4min/memory/i4_memory.h"

Packet::Packet(int64_t size)
{
    if (size < 1) return;
    auto* block = static_cast<uint8_t*>(i4_realloc(nullptr, static_cast<size_t>(size)));
    std::memset(block, 0, static_cast<size_t>(size));
    adoptBuffer(block, size, kGrowStep);
}

Packet::~Packet()
{
    freeBuffer();
}

Packet* Packet::clone()
{
    return nullptr;
}

int Packet::read(i4_file*, int64_t&)
{
    return kPacketMore;
}

int Packet::write(i4_file*, int64_t&)
{
    return kPacketMore;
}

void Packet::onSent() {}

void Packet::finalize() {}

void Packet::adoptBuffer(uint8_t* block, int64_t size, int64_t growStep)
{
    // The old block is freed first, so the new one must not be the block already in use.
    freeBuffer();
    size_ = size;
    stream_.setBuffer(block, size, growStep);
}

void Packet::freeBuffer()
{
    // Capacity tells whether a block is owned.
    if (stream_.capacity() > 0) i4_free(stream_.memoryAt(0));
    stream_.setBuffer(nullptr, 0, 0);
}
