#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// Threads and locks of the base library.
//
// Every thread of the system is started with i4_add_thread as a detached
// thread. The library counts the worker threads still running (the
// application waits for that count to reach zero at shutdown) and records the
// id of the main thread.

// Identity of a thread: a process-unique number, never reused while the
// process lives. -1 (i4_no_thread) stands for "no thread".
using i4_thread_id = int64_t;
constexpr i4_thread_id i4_no_thread = -1;

// Entry function of a thread started by i4_add_thread.
using i4_thread_func_type = void (*)(void* context);

// Starts `fn(context)` on a new detached thread; the stack size is advisory
// and ignored. Returns 0 when the thread was created. When creation fails it
// prints why, leaves the running-thread count unchanged and returns the
// non-zero error number.
//
// An i4_err escaping the entry prints "Thread error : <message>" and ends the
// process with status 2; any other escaping exception prints
// "Thread unkown error" and ends it with status 2 as well.
int i4_add_thread(i4_thread_func_type fn, int64_t stack_size, void* context);

// Number of threads started by i4_add_thread whose entry has not yet returned.
uint32_t i4_get_running_thread_count();

// The calling thread's id.
i4_thread_id i4_get_thread_id();

// Records the calling thread as the main thread (main calls this at entry).
// Until then the main thread is the one that ran the static initialisers.
void i4_set_main_thread();
i4_thread_id i4_get_main_thread();

// Gives up the processor.
void i4_thread_yield();

// Thread killing is not supported: does nothing and returns 0.
int i4_kill_thread(i4_thread_id id = i4_no_thread);

// Liveness cannot be queried: always answers 1 (alive).
int i4_thread_alive_stub(i4_thread_id id = i4_no_thread);

// Recursive lock: the owning thread may lock it again any number of times;
// the lock is released when every lock has been matched by an unlock. There
// is no try-lock. It is usable right after construction; init and destroy are
// kept for callers that pair them explicitly and have no further effect.
// lock/unlock make it usable with std::lock_guard.
class i4_recursive_lock
{
public:
    i4_recursive_lock() = default;
    i4_recursive_lock(const i4_recursive_lock&) = delete;
    i4_recursive_lock& operator=(const i4_recursive_lock&) = delete;

    void init() {}
    void destroy() {}

    void lock();
    // An unlock by a thread that does not hold the lock is ignored.
    void unlock();

private:
    std::mutex mutex_;
    std::atomic<i4_thread_id> owner_{i4_no_thread};
    uint32_t count_ = 0;  // written only by the owner
};

// Plain (non-recursive) mutex.
struct i4_plain_mutex
{
    std::mutex mutex;
};

void i4_plain_mutex_init(i4_plain_mutex* m);
// Blocks until the mutex is held and returns true; with `try_only` set it
// returns false at once when another holder has it.
bool i4_plain_mutex_lock(i4_plain_mutex* m, bool try_only = false);
void i4_plain_mutex_unlock(i4_plain_mutex* m);
void i4_plain_mutex_destroy(i4_plain_mutex* m);
