#pragma once
// StatLogger: once an hour, the estimated number of users of the network
// (as the facade reckons it) and the number of entries this node stores
// ("Users: %u, Indexing: %u").

#include "dht/node/IntervalTask.h"

class StatLogger : public IntervalTask {
public:
    static constexpr int32_t kIntervalMs = 3600000;

    explicit StatLogger(FlockContext& context) : IntervalTask(context, kIntervalMs) {}

protected:
    void run() override;
};
