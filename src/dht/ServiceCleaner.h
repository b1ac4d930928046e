#pragma once
// ServiceCleaner: drops the stored entries that nobody refreshed for six
// hours, every 20 minutes.

#include <cstdint>

#include "core/task/TimeSliceTask.h"

struct FlockContext;

class ServiceCleaner : public TimeSliceTask {
public:
    static constexpr int32_t kIntervalMs = 1200000;

    explicit ServiceCleaner(FlockContext& context) : context_(context) {}
    bool doTask(int32_t elapsedMs) override;

private:
    FlockContext& context_;
    int64_t timerMs_ = 0;
};
