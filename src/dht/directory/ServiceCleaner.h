#pragma once
// ServiceCleaner: drops the stored entries that nobody refreshed for six
// hours, every 20 minutes.

#include "dht/node/IntervalTask.h"

class ServiceCleaner : public IntervalTask {
public:
    static constexpr int32_t kIntervalMs = 1200000;

    explicit ServiceCleaner(FlockContext& context) : IntervalTask(context, kIntervalMs) {}

protected:
    void run() override;
};
