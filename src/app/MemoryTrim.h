#pragma once
// MemoryTrim: gives memory the allocator holds free back to the system, on a
// slow timer of the task thread. Buffers of peers that left (frames, queued
// answers, upload blocks) are freed into the allocator's heaps, which keep
// them for later allocations; once more than kFreeBytes lie free there, the
// heaps are trimmed. No allocation pays for it: large buffers stay in the
// heaps while the client uses them.
//
// Trimming returns the pages of free chunks without making them less free,
// so the free figure alone would call for a trim every interval on a
// fragmented heap. A trim is called for only when memory was freed since the
// last one: the free figure fell to kFreeBytes or below since then, or it
// rose kFreeBytes above the least it has been since then.
//
// Reading the figures and trimming both walk every heap under its lock and
// may take long on a large heap: they run on the trim's own thread. The task
// thread only hands a check over, once an interval, and never waits for it;
// a check still running when the next is due makes that one wait for the
// next interval.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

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
    ~MemoryTrim() override;
    MemoryTrim(const MemoryTrim&) = delete;
    MemoryTrim& operator=(const MemoryTrim&) = delete;

    bool doTask(int32_t elapsedMs) override;
    uint32_t trims() const;
    // Waits until the check handed over last has run.
    void waitIdle();

private:
    // The trim's thread: runs each check handed over.
    void work();
    // One check, on the trim's thread: reads the figure and trims when
    // memory was freed since the last trim.
    void check();

    FreeBytes freeBytes_;
    Trim trim_;
    int64_t sinceCheckMs_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool due_ = false;
    bool running_ = false;
    bool stopping_ = false;
    uint32_t trims_ = 0;

    // The trim's thread alone: whether the figure fell to the bound since
    // the last trim (or none was made), and the least it has been since.
    bool fellToBound_ = true;
    size_t leastSinceTrim_ = 0;
    // Last, so that it starts once every other member is set.
    std::thread worker_;
};
