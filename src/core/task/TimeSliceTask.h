#pragma once

#include <cstdint>

// A task of the task thread. It is called once a cycle with the milliseconds
// elapsed since the previous cycle and answers whether it has more work
// pending, which makes the task thread come back after a short pause instead
// of a long one. The task thread never owns a task.
class TimeSliceTask {
public:
    virtual ~TimeSliceTask() = default;
    virtual bool doTask(int32_t elapsedMs) = 0;
};
