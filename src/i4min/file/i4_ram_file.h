#pragma once

#include <cstdint>

#include "i4min/file/i4_file.h"

// A stream over a memory buffer: capacity (bytes allocated), end (bytes of
// valid data), position, and a grow step.
//
// A write past the capacity grows the buffer (with i4_realloc) by the
// smallest whole number of steps that holds it; with step 0 the write is cut
// to what fits. A seek past the capacity grows it the same way (or stops at
// the capacity with step 0). A seek past the end raises the end to the
// position and zero-fills the bytes in between. Reads stop at the end.
//
// A buffer given to the constructor or setBuffer stays the caller's; its
// bytes count as data (end = size). With a non-zero step it must be a block
// from i4_realloc, since growing may move it: read the current block back
// with memoryAt(0). Without a buffer the file reads 0 and seeks nowhere; with
// a step its first write allocates one.
class i4_ram_file_class : public i4_file {
public:
    i4_ram_file_class() = default;
    i4_ram_file_class(void* buffer, int64_t size, int64_t growStep);

    int64_t read(void* buffer, int64_t n) override;
    int64_t write(const void* buffer, int64_t n) override;
    int64_t seek(int64_t position) override;
    int64_t size() override { return end_; }
    int64_t tell() override { return pos_; }
    // buffer + offset; null without a buffer or beyond the capacity.
    uint8_t* memoryAt(int64_t offset) override;
    bool hasMemory() override { return true; }

    // Capacity and end = size, position 0.
    void setBuffer(void* buffer, int64_t size, int64_t growStep);
    // A new file over the same bytes, end and position. It never grows
    // (step 0): growing would move the block under this file.
    i4_ram_file_class* duplicate() const;

    int64_t capacity() const { return capacity_; }
    int64_t growStep() const { return step_; }

protected:
    // Makes room for capacity >= needed; false when it cannot (step 0).
    bool growTo(int64_t needed);

    uint8_t* buf_ = nullptr;
    int64_t capacity_ = 0;
    int64_t pos_ = 0;
    int64_t step_ = 0;
    int64_t end_ = 0;
};

// A memory file that owns its buffer: initial capacity initialSize (0 is
// taken as 1), grown by growStep, freed on destruction. It starts empty
// (size 0) whatever its initial capacity.
class i4SelfCleaningRamFile : public i4_ram_file_class {
public:
    explicit i4SelfCleaningRamFile(int64_t initialSize = 0, int64_t growStep = 1024);
    ~i4SelfCleaningRamFile() override;

    i4SelfCleaningRamFile(const i4SelfCleaningRamFile&) = delete;
    i4SelfCleaningRamFile& operator=(const i4SelfCleaningRamFile&) = delete;
};
