#include "i4min/threads/i4_threads.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "i4min/error/i4_error.h"

namespace {

std::atomic<i4_thread_id> nextThreadId{1};
std::atomic<uint32_t> runningThreads{0};

// Ids are handed out on a thread's first request and never reused.
i4_thread_id currentThreadId()
{
    thread_local const i4_thread_id id = nextThreadId.fetch_add(1);
    return id;
}

// Static initialisers run on the main thread; main confirms it at entry.
std::atomic<i4_thread_id> mainThreadId{currentThreadId()};

// What a new thread is to run; owned by the new thread once it is created.
struct StartBlock
{
    i4_thread_func_type fn;
    void* context;
};

[[noreturn]] void endProcessAfterThreadError()
{
    // Other threads still run: leave without the exit handlers and static
    // destructors, after making sure the message is out.
    std::fflush(nullptr);
    _exit(2);
}

void* trampoline(void* arg)
{
    StartBlock start = *static_cast<StartBlock*>(arg);
    delete static_cast<StartBlock*>(arg);
    try {
        start.fn(start.context);
    } catch (const i4_err& e) {
        i4_printf("Thread error : %s\n", e.message());
        endProcessAfterThreadError();
    } catch (...) {
        i4_printf("Thread unkown error\n");
        endProcessAfterThreadError();
    }
    runningThreads.fetch_sub(1);
    return nullptr;
}

}  // namespace

int i4_add_thread(i4_thread_func_type fn, int64_t /*stack_size*/, void* context)
{
    runningThreads.fetch_add(1);
    auto* start = new StartBlock{fn, context};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (err != 0) {
        i4_printf("pthread_attr_setdetachstate error %d\n", err);
    } else {
        pthread_t thread;
        err = pthread_create(&thread, &attr, trampoline, start);
        if (err != 0)
            i4_printf("pthread_create error %d\n", err);
    }
    pthread_attr_destroy(&attr);

    if (err != 0) {
        delete start;
        runningThreads.fetch_sub(1);
    }
    return err;
}

uint32_t i4_get_running_thread_count()
{
    return runningThreads.load();
}

i4_thread_id i4_get_thread_id()
{
    return currentThreadId();
}

void i4_set_main_thread()
{
    mainThreadId.store(currentThreadId());
}

i4_thread_id i4_get_main_thread()
{
    return mainThreadId.load();
}

void i4_thread_yield()
{
    sched_yield();
}

int i4_kill_thread(i4_thread_id)
{
    return 0;
}

int i4_thread_alive_stub(i4_thread_id)
{
    return 1;
}

// The owner field is read without the mutex: a thread can only find its own
// id there while it holds the lock, so the test is exact for the caller.
void i4_recursive_lock::lock()
{
    const i4_thread_id me = currentThreadId();
    if (owner_.load(std::memory_order_relaxed) != me) {
        mutex_.lock();
        owner_.store(me, std::memory_order_relaxed);
    }
    count_++;
}

void i4_recursive_lock::unlock()
{
    if (owner_.load(std::memory_order_relaxed) != currentThreadId() || count_ == 0)
        return;
    if (--count_ == 0) {
        owner_.store(i4_no_thread, std::memory_order_relaxed);
        mutex_.unlock();
    }
}

void i4_plain_mutex_init(i4_plain_mutex*) {}

bool i4_plain_mutex_lock(i4_plain_mutex* m, bool try_only)
{
    if (try_only)
        return m->mutex.try_lock();
    m->mutex.lock();
    return true;
}

void i4_plain_mutex_unlock(i4_plain_mutex* m)
{
    m->mutex.unlock();
}

void i4_plain_mutex_destroy(i4_plain_mutex*) {}
