#pragma once

#include "core/lists/LL.h"
#include "core/task/Thread.h"
#include "i4min/threads/i4_threads.h"

#include <cstdint>
#include <functional>
#include <vector>

class TimeSliceTask;

// The thread that runs every TimeSliceTask of the system. Each cycle it takes
// in the tasks registered since the last one, drops those marked for removal,
// calls every task in registration order with the milliseconds elapsed since
// the previous cycle, and pauses 1 ms when a task reported more work, else
// 50 ms. A cycle in which a task moved data (noteProgress) is not followed
// by the sleep: the tasks' own waits for events pace the next one.
class TaskThread : public Thread {
public:
    // Milliseconds from a monotonic clock; tests install one they can step.
    using Clock = std::function<int64_t()>;
    // The pause after a cycle, given its milliseconds; the base library's
    // sleep unless a test installs one that steps its clock instead.
    using Pause = std::function<void(int32_t)>;

    static constexpr int32_t busyPauseMs = 1;
    static constexpr int32_t idlePauseMs = 50;

    TaskThread();
    ~TaskThread() override;

    // Seeds the process's random numbers on the task thread.
    void onStart() override;
    // Takes the current time as the start of the first cycle, then starts.
    void start() override;
    // One cycle followed by its pause.
    void run() override;

    // Called by a task, on the task thread, whose pass moved data (bytes
    // read from or sent to a peer): the sleep after this cycle is skipped.
    // A test's installed pause is still called.
    static void noteProgress();

    // One cycle without the pause: intake, removals, every task once.
    // Answers true when some task reported more work.
    bool cycle();

    // Registers a task from any thread; it is called from the next cycle on.
    // A task already registered or pending is not added twice.
    void addTask(TimeSliceTask* task);
    // Marks a task for removal; it is dropped at the start of the next cycle.
    // Call it on the task thread or while the task thread is stopped.
    void removeTask(TimeSliceTask* task);

    // Replaces the clock (the default is the base library's monotonic clock)
    // and restarts the elapsed-time count from its current reading.
    void setClock(Clock clock);
    // Replaces the pause (null: the base library's sleep). Set it before the
    // thread runs.
    void setPause(Pause pause);

    // The registered tasks in calling order; waits for a running cycle to
    // end.
    std::vector<TimeSliceTask*> tasks() const;

    // Held by the task thread for the whole of each cycle.
    i4_recursive_lock& cycleLock() const { return cycleLock_; }

private:
    mutable i4_recursive_lock registerLock_;  // guards pendingAdd_
    mutable i4_recursive_lock cycleLock_;
    LL tasks_;
    LL pendingAdd_;
    LL pendingRemove_;
    Clock clock_;
    Pause pause_;
    int64_t lastCycleMs_ = 0;
};
