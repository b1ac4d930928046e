/*
 * Runs registered tasks in repeated cycles, each given the time since the cycle before. Requests
 * to add or remove a task wait in two pending lists, and cycle() applies them before it walks
 * tasks_, so a task may make such requests from its own doTask() without changing the list being
 * walked. run() wraps one cycle and picks the pause from its answer.
 */
#include "core/task/TaskThread.h"

#include "core/task/TimeSliceTask.h"
#include "i4min/time/i4_time.h"

#include <limits>
#include <mutex>
#include <utility>

namespace {

// Set by noteProgress during a cycle of the thread.
thread_local bool progressNoted = false;

int32_t clampToInt32(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

}  // namespace

TaskThread::TaskThread() : clock_(i4_monotonic_ms) {
    lastCycleMs_ = clock_();
}

TaskThread::~TaskThread() = default;

void TaskThread::onStart() {
    i4_seed_random(0);
}

void TaskThread::start() {
    {
        // An earlier thread may still be inside a cycle, so the time is changed under its lock.
        // The new reading keeps the time spent stopped out of the first elapsed value.
        std::lock_guard<i4_recursive_lock> hold(cycleLock_);
        lastCycleMs_ = clock_();
    }
    Thread::start();
}

void TaskThread::noteProgress() { progressNoted = true; }

// The flag is cleared before the cycle so that it reflects this cycle's tasks alone. It suppresses
// the default sleep, not an installed pause.
void TaskThread::run() {
    progressNoted = false;
    const int32_t ms = cycle() ? busyPauseMs : idlePauseMs;
    if (pause_) pause_(ms);
    else if (!progressNoted) i4_sleep_ms(ms);
}

bool TaskThread::cycle() {
    bool busy = false;
    {
        // This lock covers the intake alone, so addTask() on another thread need not wait for the
        // tasks to finish.
        std::lock_guard<i4_recursive_lock> hold(registerLock_);
        LLIterator it(pendingAdd_);
        while (it.hasNext()) tasks_.addUnique(it.next());
        pendingAdd_.clear();
    }

    std::lock_guard<i4_recursive_lock> hold(cycleLock_);
    // Removals follow the intake, so a task pending in both lists ends up unregistered.
    LLIterator removals(pendingRemove_);
    while (removals.hasNext()) tasks_.remove(removals.next());
    pendingRemove_.clear();

    // Elapsed time from absolute readings, so that the fractions of a
    // millisecond are not lost from one cycle to the next.
    int64_t now = clock_();
    int32_t elapsed = clampToInt32(now - lastCycleMs_);
    lastCycleMs_ = now;

    LLIterator it(tasks_);
    while (it.hasNext()) {
        auto* task = static_cast<TimeSliceTask*>(it.next());
        if (task->doTask(elapsed)) busy = true;
    }
    return busy;
}

void TaskThread::addTask(TimeSliceTask* task) {
    std::lock_guard<i4_recursive_lock> hold(registerLock_);
    pendingAdd_.addUnique(task);
}

// The task stays registered until the next cycle starts and may still be called in the current
// one, so it must stay alive until then.
void TaskThread::removeTask(TimeSliceTask* task) {
    pendingRemove_.addUnique(task);
}

void TaskThread::setClock(Clock clock) {
    std::lock_guard<i4_recursive_lock> hold(cycleLock_);
    // Readings of two clocks are not comparable, so the start time is taken again from the new
    // one.
    clock_ = clock ? std::move(clock) : Clock(i4_monotonic_ms);
    lastCycleMs_ = clock_();
}

void TaskThread::setPause(Pause pause) {
    pause_ = std::move(pause);
}

std::vector<TimeSliceTask*> TaskThread::tasks() const {
    std::lock_guard<i4_recursive_lock> hold(cycleLock_);
    std::vector<TimeSliceTask*> out;
    LLIterator it(const_cast<LL&>(tasks_));
    while (it.hasNext()) out.push_back(static_cast<TimeSliceTask*>(it.next()));
    return out;
}
