#pragma once
// MemoryTrim: gives memory the allocator holds free back to the system, on a
// slow timer of the task thread. Buffers of peers that left (frames, queued
// answers, upload blocks) are freed into the allocator's heaps, which keep
// them for later allocations; once more than kFreeBytes lie free there, the
// heaps are trimmed. No allocation pays for it: large buffers stay in the
// heaps while the client uses them.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/task/TimeSliceTask.h"

class MemoryTrim : public TimeSliceTask {
public:
    static constexpr int32_t kIntervalMs = 1000;
    static constexpr size_t kFreeBytes = size_t{16} << 20;

    // The bytes the allocator holds free, and the trim; the defaults ask
    // the C library (nothing where it offers no such figures). Tests pass
    // their own.
    using FreeBytes = std::function<size_t()>;
    using Trim = std::function<void()>;
    MemoryTrim();
    MemoryTrim(FreeBytes freeBytes, Trim trim);

    bool doTask(int32_t elapsedMs) override;
    uint32_t trims() const { return trims_; }

private:
    FreeBytes freeBytes_;
    Trim trim_;
    int64_t sinceCheckMs_ = 0;
    uint32_t trims_ = 0;
};
