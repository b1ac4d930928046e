// The memory trim: the allocator's heaps are trimmed only once more than the
// bound lies free in them, at most once an interval, and never between.
#include <gtest/gtest.h>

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
        EXPECT_EQ(trims, steps[i].trims) << "step " << i;
    }
    EXPECT_EQ(trim.trims(), 2u);
}
