/*
 * Keeps a byte stream in one memory block, copying data in and out at a shared position. Writes
 * and seeks go through growTo when they need more room, while reads stop at the end of the data.
 * The operations keep 0 <= pos_ <= end_ <= capacity_.
 */
#include "i4min/file/i4_ram_file.h"

#include <cstring>

#include "i4min/memory/i4_memory.h"

i4_ram_file_class::i4_ram_file_class(void* buffer, int64_t size, int64_t growStep)
{
    setBuffer(buffer, size, growStep);
}

void i4_ram_file_class::setBuffer(void* buffer, int64_t size, int64_t growStep)
{
    buf_ = static_cast<uint8_t*>(buffer);
    capacity_ = buffer && size > 0 ? size : 0;
    end_ = capacity_;
    pos_ = 0;
    step_ = growStep > 0 ? growStep : 0;
}

i4_ram_file_class* i4_ram_file_class::duplicate() const
{
    // The constructor sets end_ to the capacity and pos_ to 0, so both are copied afterwards. The
    // copy is usable only while this file's block is neither moved nor freed.
    auto* copy = new i4_ram_file_class(buf_, capacity_, 0);
    copy->end_ = end_;
    copy->pos_ = pos_;
    return copy;
}

uint8_t* i4_ram_file_class::memoryAt(int64_t offset)
{
    if (!buf_ || offset < 0 || offset > capacity_) return nullptr;
    return buf_ + offset;
}

bool i4_ram_file_class::growTo(int64_t needed)
{
    if (needed <= capacity_) return true;
    if (step_ == 0) return false;
    // Rounds the shortfall up: capacity 100, step 64 and needed 170 give (70 + 63) / 64 = 2 steps,
    // so 228 bytes.
    int64_t steps = (needed - capacity_ + step_ - 1) / step_;
    int64_t newCapacity = capacity_ + steps * step_;
    buf_ = static_cast<uint8_t*>(i4_realloc(buf_, static_cast<size_t>(newCapacity)));
    capacity_ = newCapacity;
    return true;
}

int64_t i4_ram_file_class::read(void* buffer, int64_t n)
{
    if (!buf_ || !buffer || n <= 0) return 0;
    int64_t avail = end_ - pos_;
    if (n > avail) n = avail;
    if (n <= 0) return 0;
    std::memcpy(buffer, buf_ + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
}

int64_t i4_ram_file_class::write(const void* buffer, int64_t n)
{
    if (!buffer || n <= 0) return 0;
    // Room is measured to capacity_, not end_, so a write can extend the data into spare space
    // before growing.
    if (n > capacity_ - pos_ && !growTo(pos_ + n)) n = capacity_ - pos_;
    if (n <= 0) return 0;
    std::memcpy(buf_ + pos_, buffer, static_cast<size_t>(n));
    pos_ += n;
    if (pos_ > end_) end_ = pos_;
    return n;
}

int64_t i4_ram_file_class::seek(int64_t position)
{
    if (position < 0) position = 0;
    if (position > capacity_ && !growTo(position)) position = capacity_;
    if (!buf_) return pos_ = 0;
    if (position > end_) {
        // Bytes between the old end and the new position read as zeros.
        std::memset(buf_ + end_, 0, static_cast<size_t>(position - end_));
        end_ = position;
    }
    return pos_ = position;
}

i4SelfCleaningRamFile::i4SelfCleaningRamFile(int64_t initialSize, int64_t growStep)
{
    int64_t size = initialSize > 0 ? initialSize : 1;
    setBuffer(i4_realloc(nullptr, static_cast<size_t>(size)), size, growStep);
    // setBuffer counted the whole new block as data.
    end_ = 0;
}

i4SelfCleaningRamFile::~i4SelfCleaningRamFile()
{
    i4_free(buf_);
    buf_ = nullptr;
}
