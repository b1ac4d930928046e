#include "core/task/Thread.h"

#include "i4min/time/i4_time.h"

#include <mutex>

namespace {
constexpr int64_t kThreadStackSize = 51200;
constexpr int64_t kStopPollMs = 200;
}  // namespace

Thread::Thread() = default;

Thread::~Thread() = default;

void Thread::onStart() {}

void Thread::onStop() {}

void Thread::start() {
    std::lock_guard<i4_recursive_lock> hold(lock_);
    switch (state_.load()) {
    case Stopped:
        state_ = Running;
        skipStopHook_ = false;
        if (i4_add_thread(&Thread::stepLoop, kThreadStackSize, this) != 0)
            state_ = Stopped;   // no thread: stay stopped so a later start can retry
        break;
    case StopRequested:
        // The old thread is still inside its step and simply carries on.
        state_ = Running;
        skipStopHook_ = false;
        break;
    default:
        break;
    }
}

void Thread::stepLoop(void* context) {
    Thread* self = static_cast<Thread*>(context);
    self->onStart();
    bool skipStopHook = false;
    for (;;) {
        self->run();
        std::lock_guard<i4_recursive_lock> hold(self->lock_);
        if (self->state_.load() != Running) {
            skipStopHook = self->skipStopHook_;
            // Once this is seen, stopAndWait may let the owner destroy the
            // object: nothing below touches it unless onStop is to run.
            self->state_ = Stopped;
            break;
        }
    }
    if (!skipStopHook) self->onStop();
}

void Thread::requestStop() {
    std::lock_guard<i4_recursive_lock> hold(lock_);
    state_ = StopRequested;
}

void Thread::stopAndWait() {
    {
        std::lock_guard<i4_recursive_lock> hold(lock_);
        if (state_.load() != Running) return;
        skipStopHook_ = true;
        requestStop();
    }
    while (state_.load() != Stopped) i4_sleep_ms(kStopPollMs);
    // The thread sets the state while still holding the lock; wait for it to
    // let go so that the object may be destroyed right after.
    std::lock_guard<i4_recursive_lock> hold(lock_);
}

bool Thread::isDead() const {
    return !i4_thread_alive_stub();
}

void Thread::kill() {
    std::lock_guard<i4_recursive_lock> hold(lock_);
    i4_kill_thread();
    state_ = Stopped;
}
