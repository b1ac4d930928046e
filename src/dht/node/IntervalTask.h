#pragma once
// A task that does its work once its timer has passed an interval (strictly
// more than it), then starts timing again.

#include <cstdint>

#include "core/task/TimeSliceTask.h"

struct FlockContext;

class IntervalTask : public TimeSliceTask {
public:
    IntervalTask(FlockContext& context, int64_t intervalMs) : context_(context), intervalMs_(intervalMs) {}

    bool doTask(int32_t elapsedMs) override
    {
        timerMs_ += elapsedMs;
        if (timerMs_ <= intervalMs_) return false;
        timerMs_ = 0;
        run();
        return false;
    }

protected:
    virtual void run() = 0;

    FlockContext& context_;

private:
    int64_t intervalMs_;
    int64_t timerMs_ = 0;
};
