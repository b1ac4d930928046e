#pragma once
// StatLogger: once an hour, the estimated network size and the number of
// entries this node stores ("Users: %u, Indexing: %u").

#include <cstdint>

#include "core/task/TimeSliceTask.h"

struct FlockContext;

class StatLogger : public TimeSliceTask {
public:
    static constexpr int32_t kIntervalMs = 3600000;

    explicit StatLogger(FlockContext& context) : context_(context) {}
    bool doTask(int32_t elapsedMs) override;

private:
    FlockContext& context_;
    int64_t timerMs_ = 0;
};
