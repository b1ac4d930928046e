/*
 * Passes checks from the timer to a worker thread through flags under one mutex. doTask sets due_,
 * work turns it into running_ and calls check outside the lock, and the destructor sets stopping_
 * and joins. wake_ announces a check or the stop; idle_ tells waitIdle that no check is left.
 */
#include "app/MemoryTrim.h"

#include <algorithm>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

size_t allocatorFreeBytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    return mallinfo2().fordblks;
#else
    // Zero never exceeds the bound, so without a figure no trim is made.
    return 0;
#endif
}

void trimAllocator() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace

MemoryTrim::MemoryTrim() : MemoryTrim(&allocatorFreeBytes, &trimAllocator) {}

// The thread starts with the trim, so it is there from the client's start
// on and the count of threads a client keeps while idle holds it.
MemoryTrim::MemoryTrim(FreeBytes freeBytes, Trim trim)
    : freeBytes_(std::move(freeBytes)), trim_(std::move(trim)), worker_([this] { work(); }) {}

MemoryTrim::~MemoryTrim() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

bool MemoryTrim::doTask(int32_t elapsedMs) {
    if (elapsedMs > 0) sinceCheckMs_ += elapsedMs;
    if (sinceCheckMs_ < kIntervalMs) return false;
    // The excess is dropped, not carried over: three calls of 400 ms reach 1200 and the count
    // restarts at 0.
    sinceCheckMs_ = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (due_ || running_ || stopping_) return false;
        due_ = true;
    }
    wake_.notify_one();
    return false;
}

uint32_t MemoryTrim::trims() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trims_;
}

void MemoryTrim::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !due_ && !running_; });
}

void MemoryTrim::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return due_ || stopping_; });
        // The stop wins over a check that is due; clearing due_ after the loop still releases
        // waitIdle.
        if (stopping_) break;
        due_ = false;
        running_ = true;
        // check takes this mutex itself to count a trim, so holding it here would deadlock.
        lock.unlock();
        check();
        lock.lock();
        running_ = false;
        idle_.notify_all();
    }
    due_ = false;
    idle_.notify_all();
}

void MemoryTrim::check() {
    const size_t free = freeBytes_();
    if (free <= kFreeBytes) {
        fellToBound_ = true;
        leastSinceTrim_ = std::min(leastSinceTrim_, free);
        return;
    }
    // Trimmed pages stay in the figure: only memory freed since the last
    // trim is worth another.
    const bool freedSince = fellToBound_ || free >= leastSinceTrim_ + kFreeBytes;
    leastSinceTrim_ = std::min(leastSinceTrim_, free);
    if (!freedSince) return;
    trim_();
    fellToBound_ = false;
    // The new baseline: with 20 MiB still free after the trim, the next comes at 36 MiB, or sooner
    // if the figure drops in between.
    leastSinceTrim_ = freeBytes_();
    std::lock_guard<std::mutex> lock(mutex_);
    ++trims_;
}
