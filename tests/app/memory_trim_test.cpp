// The memory trim: the allocator's heaps are trimmed only once more than the
// bound lies free in them, at most once an interval, and never between; a
// trim does not lower the free figure, so only memory freed since the last
// trim calls for another; the figures are read and the heaps trimmed on the
// trim's own thread, so the task thread never waits for either.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "app/MemoryTrim.h"

TEST(MemoryTrim, TrimsOnlyWhenMuchLiesFreeAndAtMostOnceAnInterval) {
    size_t free = 0;
    int trims = 0;
    MemoryTrim trim([&] { return free; }, [&] { ++trims; });
    struct Step {
        size_t free;
        int32_t elapsedMs;
        int trims;  // counted after the step
    };
    const std::vector<Step> steps = {
        {MemoryTrim::kFreeBytes * 4, MemoryTrim::kIntervalMs - 1, 0},  // not yet an interval
        {MemoryTrim::kFreeBytes * 4, 1, 1},                            // an interval: trimmed
        {MemoryTrim::kFreeBytes * 4, MemoryTrim::kIntervalMs / 2, 1},  // within the next interval
        {MemoryTrim::kFreeBytes, MemoryTrim::kIntervalMs, 1},          // little free: left alone
        {MemoryTrim::kFreeBytes + 1, -5, 1},                           // a clock stepping back counts nothing
        {MemoryTrim::kFreeBytes + 1, MemoryTrim::kIntervalMs, 2},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        free = steps[i].free;
        EXPECT_FALSE(trim.doTask(steps[i].elapsedMs)) << "step " << i;
        trim.waitIdle();
        EXPECT_EQ(trims, steps[i].trims) << "step " << i;
    }
    EXPECT_EQ(trim.trims(), 2u);
}

// A fragmented heap: the trim gives the pages back but the figure stays
// (as the allocator reports it). Trimming again is for memory freed since.
TEST(MemoryTrim, AFigureTheTrimDoesNotLowerIsTrimmedOnceUntilMoreIsFreed) {
    constexpr size_t kMiB = size_t{1} << 20;
    std::atomic<size_t> free{0};
    MemoryTrim trim([&] { return free.load(); }, [] {});
    struct Step {
        const char* what;
        size_t freeMiB;
        int intervals;
        uint32_t trims;  // counted after the step
    };
    const Step steps[] = {
        {"a flood's buffers freed", 190, 1, 1},
        {"idle, the figure as it was", 190, 30, 1},
        {"a little more freed", 200, 3, 1},
        {"the bound's worth freed since the trim", 206, 1, 2},
        {"used again", 60, 5, 2},
        {"freed again", 80, 1, 3},
        {"idle", 80, 10, 3},
        {"down to the bound", 16, 1, 3},
        {"past it again", 17, 1, 4},
        {"idle", 17, 10, 4},
    };
    for (const Step& s : steps) {
        free = s.freeMiB * kMiB;
        for (int i = 0; i < s.intervals; ++i) {
            trim.doTask(MemoryTrim::kIntervalMs);
            trim.waitIdle();
        }
        EXPECT_EQ(trim.trims(), s.trims) << s.what;
    }
}

// A trim that takes long (a large fragmented heap) runs on the trim's own
// thread: the task thread's calls return at once throughout, no second check
// starts meanwhile, and the figure is read there too.
TEST(MemoryTrim, ALongTrimNeverHoldsTheTaskThread) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> trimming{0};
    std::atomic<int> reads{0};
    std::atomic<bool> readOnCaller{false};
    const std::thread::id caller = std::this_thread::get_id();
    MemoryTrim trim(
        [&] {
            ++reads;
            if (std::this_thread::get_id() == caller) readOnCaller = true;
            return MemoryTrim::kFreeBytes * 8;
        },
        [&] {
            ++trimming;
            released.wait_for(std::chrono::seconds(2));
        });
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 50; ++i) {
        const auto began = std::chrono::steady_clock::now();
        trim.doTask(MemoryTrim::kIntervalMs);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
    }
    EXPECT_LT(slowest, std::chrono::milliseconds(100)) << "the task thread waited for the trim";
    release.set_value();
    trim.waitIdle();
    EXPECT_EQ(trimming.load(), 1) << "one trim at a time";
    EXPECT_EQ(trim.trims(), 1u);
    EXPECT_FALSE(readOnCaller.load()) << "the figures were read on the task thread";
    EXPECT_GE(reads.load(), 1);
}
