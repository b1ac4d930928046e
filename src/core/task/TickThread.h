#pragma once

#include "core/task/TimeSliceTask.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class TickReceiver;

// The tick task: calls each of its receivers every N seconds of task-thread
// time. One process-wide object, reached through instance().
class TickThread : public TimeSliceTask {
public:
    static TickThread& instance();

    TickThread() = default;
    ~TickThread() override = default;

    bool doTask(int32_t elapsedMs) override;

    // Appends an entry; a receiver may be added more than once.
    void addReceiver(TickReceiver* receiver, int32_t periodSeconds);
    // Removes every entry of the receiver.
    void removeReceiver(TickReceiver* receiver);
    size_t receiverCount() const { return entries_.size(); }

private:
    struct Entry {
        TickReceiver* receiver;
        int64_t periodMs;
        int64_t accumulatedMs;
    };
    std::vector<Entry> entries_;
};

// An object called every N seconds by the tick task; it registers itself on
// construction and leaves on destruction.
class TickReceiver {
public:
    explicit TickReceiver(int32_t periodSeconds);
    virtual ~TickReceiver();
    TickReceiver(const TickReceiver&) = delete;
    TickReceiver& operator=(const TickReceiver&) = delete;

    virtual void tick() = 0;
};
