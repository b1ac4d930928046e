/*
 * Exercises the i4 threading layer with real threads: the recursive lock, the plain mutex and
 * workers started by i4_add_thread. Threads report through atomics that the tests poll with
 * waitFor, so a positive check ends as soon as the state is reached, while a negative one has to
 * sit out its 100 ms. Shared objects live on the test's stack, so the threads must be done with
 * them before the test returns. The death test runs its workers in a child process, because an
 * escaping exception ends the process.
 */
#include "i4min/threads/i4_threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "WaitFor.h"
#include "i4min/error/i4_error.h"

using namespace std::chrono_literals;

namespace {

// A worker started through i4_add_thread that waits until released.
struct Gate
{
    std::atomic<bool> open{false};
    std::atomic<int> started{0};
};

void waitAtGate(void* arg)
{
    auto* gate = static_cast<Gate*>(arg);
    // Counted before waiting, so started tells how many workers are held here while open is still
    // false.
    gate->started++;
    while (!gate->open)
        i4_thread_yield();
}

}  // namespace

TEST(RecursiveLock, OwnerMustUnlockAsOftenAsItLockedBeforeAnotherThreadGetsIt)
{
    i4_recursive_lock lock;
    lock.init();
    for (int i = 0; i < 3; i++)
        lock.lock();

    std::atomic<bool> otherHasIt{false};
    std::thread other([&] {
        lock.lock();
        otherHasIt = true;
        lock.unlock();
    });

    lock.unlock();
    lock.unlock();
    // Three locks less two unlocks leave one hold, so the other thread must still be blocked in
    // lock().
    EXPECT_FALSE(waitFor([&] { return otherHasIt.load(); }, 100ms))
        << "another thread got the lock while it was still held once";
    lock.unlock();
    EXPECT_TRUE(waitFor([&] { return otherHasIt.load(); }));
    // The other thread may still be inside unlock() when otherHasIt turns true; joining it first
    // keeps destroy() from running under it.
    other.join();
    lock.destroy();
}

TEST(RecursiveLock, UnlockByAThreadThatDoesNotHoldItChangesNothing)
{
    i4_recursive_lock lock;
    lock.lock();
    // Joined in the same statement, so the foreign unlock is over before the next thread tries the
    // lock.
    std::thread([&] { lock.unlock(); }).join();

    std::atomic<bool> otherHasIt{false};
    std::thread other([&] {
        lock.lock();
        otherHasIt = true;
        lock.unlock();
    });
    EXPECT_FALSE(waitFor([&] { return otherHasIt.load(); }, 100ms));
    lock.unlock();
    EXPECT_TRUE(waitFor([&] { return otherHasIt.load(); }));
    other.join();
}

TEST(PlainMutex, TryLockFailsAtOnceWhileAnotherThreadHoldsIt)
{
    i4_plain_mutex m;
    i4_plain_mutex_init(&m);
    ASSERT_TRUE(i4_plain_mutex_lock(&m));

    bool gotIt = true;
    // gotIt is a plain bool; join() orders the thread's write before the read below. The true
    // argument asks for a try instead of a wait.
    std::thread([&] { gotIt = i4_plain_mutex_lock(&m, true); }).join();
    EXPECT_FALSE(gotIt);

    i4_plain_mutex_unlock(&m);
    std::thread([&] {
        gotIt = i4_plain_mutex_lock(&m, true);
        if (gotIt)
            i4_plain_mutex_unlock(&m);
    }).join();
    EXPECT_TRUE(gotIt);
    i4_plain_mutex_destroy(&m);
}

TEST(AddThread, RunningCountFollowsWorkersAndReturnsToItsStartValue)
{
    const uint32_t before = i4_get_running_thread_count();
    Gate gate;
    constexpr int workers = 4;
    for (int i = 0; i < workers; i++)
        ASSERT_EQ(0, i4_add_thread(waitAtGate, 51200, &gate));

    ASSERT_TRUE(waitFor([&] { return gate.started.load() == workers; }));
    // All four workers are held at the gate, so none can end and change the count during the
    // comparison.
    EXPECT_EQ(before + workers, i4_get_running_thread_count());

    gate.open = true;
    // This wait also protects gate, which lives on this stack and is read by the workers until
    // they leave the loop.
    EXPECT_TRUE(waitFor([&] { return i4_get_running_thread_count() == before; }))
        << "count stuck at " << i4_get_running_thread_count();
}

TEST(AddThread, EachThreadHasItsOwnIdAndTheMainThreadIsRecorded)
{
    i4_set_main_thread();
    EXPECT_EQ(i4_get_thread_id(), i4_get_main_thread());
    EXPECT_EQ(i4_get_thread_id(), i4_get_thread_id());

    struct Seen
    {
        std::atomic<i4_thread_id> id{i4_no_thread};
        std::atomic<i4_thread_id> main{i4_no_thread};
    } seen;
    ASSERT_EQ(0, i4_add_thread(
                     [](void* arg) {
                         auto* s = static_cast<Seen*>(arg);
                         // main is stored before id because the test waits for id alone: once id
                         // is set, main is set too.
                         s->main = i4_get_main_thread();
                         s->id = i4_get_thread_id();
                     },
                     0, &seen));
    ASSERT_TRUE(waitFor([&] { return seen.id.load() != i4_no_thread; }));
    EXPECT_NE(i4_get_thread_id(), seen.id.load());
    EXPECT_EQ(i4_get_main_thread(), seen.main.load());
}

TEST(AddThread, KillAndAliveAreStubs)
{
    // The thread names itself as the one to kill and is still there to run the next check.
    EXPECT_EQ(0, i4_kill_thread(i4_get_thread_id()));
    EXPECT_EQ(1, i4_thread_alive_stub(i4_get_thread_id()));
}

// An exception escaping a worker ends the whole process with status 2 after
// printing the message. The child sends the console to stderr so the death
// test can read it.
TEST(AddThreadDeathTest, EscapingErrorPrintsItAndEndsTheProcessWithStatus2)
{
    // The threadsafe style starts the test program afresh for the child instead of only forking,
    // which matters in a process that has already run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        i4_thread_func_type entry;
        const char* output;
    };
    const Case cases[] = {
        {[](void*) { I4_ERROR("tests/threads")("worker failed %d", 42); },
         "Thread error : worker failed 42\n"},
        {[](void*) { throw std::runtime_error("not an i4_err"); }, "Thread unkown error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // The child's main thread never leaves the pause() loop, so the exit has to come from the
        // worker. dup2 must precede i4_add_thread, or the message could go to the old stdout,
        // which the death test does not read.
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                i4_add_thread(c.entry, 0, nullptr);
                for (;;)
                    pause();
            },
            testing::ExitedWithCode(2), c.output);
    }
}
