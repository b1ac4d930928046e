#pragma once

#include "i4min/threads/i4_threads.h"

#include <atomic>
#include <cstdint>

// Base of every thread of the system: a detached thread that calls run()
// over and over until a stop is requested. A step is never interrupted; the
// state is only looked at between two steps.
//
// The owner must stop the thread (stopAndWait) before destroying the object:
// the destructor neither stops nor waits.
class Thread {
public:
    enum State : int32_t { Running = 0, StopRequested = 1, Stopped = 2 };

    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Run once on the new thread before its first step.
    virtual void onStart();
    // Starts the step loop on a new thread when stopped; revives a thread
    // whose stop was requested but which is still inside its step; does
    // nothing when running.
    virtual void start();
    // Run on the thread after its last step, unless the thread was stopped
    // through stopAndWait.
    virtual void onStop();
    // One step of the thread's work.
    virtual void run() = 0;

    // Asks the thread to end after its current step; returns at once.
    void requestStop();
    // When running: requests the stop (without onStop) and waits, polling
    // every 200 ms, until the thread has left its loop. Returns at once when
    // the thread is stopped or a stop was already requested.
    void stopAndWait();
    // The base library cannot tell a dead thread, so this is always false.
    bool isDead() const;
    // Marks the thread stopped without touching the running thread.
    void kill();
    // Thread priorities are not supported: the request is accepted and has
    // no effect.
    void setPriority(int32_t) {}

    State state() const { return static_cast<State>(state_.load()); }

private:
    static void stepLoop(void* self);

    i4_recursive_lock lock_;
    std::atomic<int32_t> state_{Stopped};
    bool skipStopHook_ = false;
};
