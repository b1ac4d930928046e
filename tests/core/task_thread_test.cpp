/*
 * Most of these tests drive a TaskThread by calling cycle() or run() on the test's own thread,
 * with a clock that moves only by hand, so elapsed times can be compared exactly. Added and
 * removed tasks are queued and take effect when a cycle begins. Later tests start real threads,
 * where waitFor polls for progress and the count of running threads shows when one has left. The
 * last test feeds TickThread made-up elapsed times without starting it.
 */
#include "core/msg/MessageQ.h"
#include "core/task/TaskThread.h"
#include "core/task/Thread.h"
#include "core/task/TickThread.h"
#include "core/task/TimeSliceTask.h"
#include "i4min/threads/i4_threads.h"

#include "WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace {

// A clock the test moves by hand.
struct SteppedClock {
    // fn() hands out a lambda holding the address of this object, so the clock must outlive the
    // thread or queue that reads it and must not be moved. The tests declare it first for that
    // reason.
    int64_t now = 1000;
    TaskThread::Clock fn() {
        return [this] { return now; };
    }
};

// add() may run on a task thread while the test polls size(), hence the mutex. Tests that read
// calls directly do so after cycles on their own thread or after stopAndWait().
struct CallLog {
    std::mutex mutex;
    std::vector<std::pair<int, int32_t>> calls;  // task id, elapsed
    void add(int id, int32_t elapsed) {
        std::lock_guard<std::mutex> hold(mutex);
        calls.emplace_back(id, elapsed);
    }
    std::vector<int> ids() {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<int> out;
        for (auto& c : calls) out.push_back(c.first);
        return out;
    }
    size_t size() {
        std::lock_guard<std::mutex> hold(mutex);
        return calls.size();
    }
};

// The call is logged before onCall runs, so a callback already finds its own call in the log. busy
// is simply what doTask answers, which lets a test choose the result of the cycle.
struct LoggingTask : TimeSliceTask {
    LoggingTask(CallLog& log, int id, bool busy = false) : log(log), id(id), busy(busy) {}
    bool doTask(int32_t elapsed) override {
        log.add(id, elapsed);
        if (onCall) onCall();
        return busy;
    }
    CallLog& log;
    int id;
    bool busy;
    std::function<void()> onCall;
};

}  // namespace

TEST(TaskThread, CallsTasksInRegistrationOrderWithOneElapsedValue) {
    SteppedClock clock;
    TaskThread thread;
    thread.setClock(clock.fn());
    CallLog log;
    LoggingTask a(log, 1), b(log, 2), c(log, 3);
    thread.addTask(&a);
    thread.addTask(&b);
    thread.addTask(&c);

    // The clock goes 1000, 1030, 1037. The first cycle measures 30 from the reading taken before
    // this step, and the second measures 7 from the first cycle, the same value for the three
    // tasks.
    clock.now += 30;
    EXPECT_FALSE(thread.cycle());
    clock.now += 7;
    thread.cycle();

    std::vector<std::pair<int, int32_t>> expected{{1, 30}, {2, 30}, {3, 30}, {1, 7}, {2, 7}, {3, 7}};
    EXPECT_EQ(log.calls, expected);
}

// Two adds waiting for the same cycle count as one, and so does an add for a task already listed.
// Two cycles therefore give two calls, not three or four.
TEST(TaskThread, RegisteringATaskAgainKeepsItOnce) {
    TaskThread thread;
    CallLog log;
    LoggingTask a(log, 1);
    thread.addTask(&a);
    thread.addTask(&a);
    thread.cycle();
    thread.addTask(&a);  // already in the list
    thread.cycle();
    EXPECT_EQ(log.ids(), (std::vector<int>{1, 1}));
    EXPECT_EQ(thread.tasks().size(), 1u);
}

// The removal has to cancel an add that is still waiting. If the add won, task 1 would show up in
// the log and in tasks().
TEST(TaskThread, TaskAddedAndRemovedBeforeTheSameCycleNeverRuns) {
    TaskThread thread;
    CallLog log;
    LoggingTask a(log, 1), b(log, 2);
    thread.addTask(&a);
    thread.addTask(&b);
    thread.removeTask(&a);
    thread.cycle();
    thread.cycle();
    EXPECT_EQ(log.ids(), (std::vector<int>{2, 2}));
    EXPECT_EQ(thread.tasks(), (std::vector<TimeSliceTask*>{&b}));
}

TEST(TaskThread, ChangesMadeInsideACycleTakeEffectInTheNextOne) {
    SteppedClock clock;
    TaskThread thread;
    thread.setClock(clock.fn());
    CallLog log;
    LoggingTask first(log, 1), second(log, 2), late(log, 3);
    // The first task removes the second and registers a third while the
    // cycle runs.
    first.onCall = [&] {
        thread.removeTask(&second);
        thread.addTask(&late);
    };
    thread.addTask(&first);
    thread.addTask(&second);

    clock.now += 10;
    thread.cycle();
    EXPECT_EQ(log.ids(), (std::vector<int>{1, 2}));  // removal not yet seen, late not yet in

    // Without this reset the second cycle would remove second and add late once more.
    first.onCall = nullptr;
    clock.now += 20;
    thread.cycle();
    EXPECT_EQ(log.ids(), (std::vector<int>{1, 2, 1, 3}));
    EXPECT_EQ(log.calls.back().second, 20);  // the newcomer gets that cycle's time
}

// The first cycle calls only the idle task and answers false. The second calls both and answers
// true, although the idle task, called first, still returned false.
TEST(TaskThread, AnyBusyTaskMakesTheCycleBusy) {
    TaskThread thread;
    CallLog log;
    LoggingTask idle(log, 1), busy(log, 2, true);
    thread.addTask(&idle);
    EXPECT_FALSE(thread.cycle());
    thread.addTask(&busy);
    EXPECT_TRUE(thread.cycle());
    EXPECT_EQ(log.ids(), (std::vector<int>{1, 1, 2}));
}


namespace {
// Notes the time it runs at, then takes costMs of the stepped clock.
struct Costly : MessageQMessage {
    // now refers to the clock's own field, so execute() moves the time that the queue and the
    // thread read. A slice is thus used up by simulated milliseconds and no real waiting is
    // needed.
    Costly(std::vector<int64_t>& at, int64_t& now, int64_t costMs) : at(at), now(now), costMs(costMs) {}
    void execute() override {
        at.push_back(now);
        now += costMs;
    }
    std::vector<int64_t>& at;
    int64_t& now;
    int64_t costMs;
};
}  // namespace

// A backlog of due messages drains a time slice a cycle, the other tasks
// called between the slices and the short pause after each; a delayed
// message still waits for its time, and an idle loop keeps the long pause.
TEST(TaskThread, ABacklogOfDueMessagesDrainsASliceACycleAtTheShortPause) {
    SteppedClock clock;
    TaskThread thread;
    thread.setClock(clock.fn());
    std::vector<int32_t> pauses;
    // Instead of sleeping, the pause is noted and added to the clock. That also lets the delayed
    // message come due, without which the loop below would not end.
    thread.setPause([&](int32_t ms) {
        pauses.push_back(ms);
        clock.now += ms;
    });
    MessageQ queue;
    queue.setClock(clock.fn());
    // The queue is registered before the other task, so each cycle runs its messages first. The
    // total noted by the other task then includes the slice of that same cycle.
    thread.addTask(&queue);
    std::vector<int64_t> ranAt, delayedAt;
    std::vector<size_t> ranBeforeOther;  // messages run when the other task is called
    CallLog log;
    LoggingTask other(log, 2);
    other.onCall = [&] { ranBeforeOther.push_back(ranAt.size()); };
    thread.addTask(&other);

    const int64_t start = clock.now;
    // Posted ahead of the backlog, so it would run first if its delay were ignored. It costs 0 ms
    // and logs to its own list, which keeps it out of the slice counts.
    queue.post(new Costly(delayedAt, clock.now, 0), 1000);
    constexpr int kBacklog = 1000;  // 1 ms each
    for (int i = 0; i < kBacklog; ++i) queue.post(new Costly(ranAt, clock.now, 1));
    while (queue.pending() > 0) thread.run();

    ASSERT_EQ(ranAt.size(), size_t(kBacklog));
    const size_t cycles = ranBeforeOther.size();
    // At 1 ms a message, a slice holds at most kSliceMs of them, which sets the lowest possible
    // number of cycles. The upper bound leaves room for two extra cycles.
    EXPECT_GE(cycles, size_t(kBacklog / MessageQ::kSliceMs));
    EXPECT_LE(cycles, size_t(kBacklog / MessageQ::kSliceMs + 2));
    for (size_t i = 0; i < cycles; ++i) {
        // The noted totals are cumulative, so the difference between neighbours is what one cycle
        // ran. The first cycle is measured from 0.
        const size_t before = i == 0 ? 0 : ranBeforeOther[i - 1];
        EXPECT_LE(ranBeforeOther[i] - before, size_t(MessageQ::kSliceMs)) << "cycle " << i;
        // Entry i of both lists belongs to the same cycle. Once the total reaches kBacklog nothing
        // more may be due and the pause can be the long one, so those cycles are left out.
        if (ranBeforeOther[i] < size_t(kBacklog)) { EXPECT_EQ(pauses[i], TaskThread::busyPauseMs) << "cycle " << i; }
    }
    // The backlog's own second, plus a short pause a slice.
    EXPECT_LT(ranAt.back() - start, kBacklog + 2 * int64_t(cycles));
    // The delayed one ran once its 1000 ms had passed.
    ASSERT_EQ(delayedAt.size(), 1u);
    EXPECT_GE(delayedAt[0] - start, 1000);
    // Nothing due: back to the long pause.
    thread.run();
    EXPECT_EQ(pauses.back(), TaskThread::idlePauseMs);
}

// The clock falls from 1000 to 995 and the task receives -5: the difference is neither clamped to
// 0 nor turned into a huge unsigned number. Tasks have to cope with negative values.
TEST(TaskThread, ClockGoingBackPassesNegativeElapsed) {
    SteppedClock clock;
    TaskThread thread;
    thread.setClock(clock.fn());
    CallLog log;
    LoggingTask a(log, 1);
    thread.addTask(&a);
    clock.now -= 5;
    thread.cycle();
    EXPECT_EQ(log.calls.at(0).second, -5);
}

TEST(TaskThread, RunsCyclesOnItsOwnThreadUntilStopped) {
    TaskThread thread;
    CallLog log;
    // Written on the task thread and read here, so it is atomic. It starts as i4_no_thread, a
    // value that does not stand for the test's own thread.
    std::atomic<i4_thread_id> ranOn{i4_no_thread};
    LoggingTask a(log, 1, true);
    a.onCall = [&] { ranOn = i4_get_thread_id(); };
    thread.addTask(&a);

    uint32_t threadsBefore = i4_get_running_thread_count();
    thread.start();
    ASSERT_TRUE(waitFor([&] { return log.size() >= 5; }));
    EXPECT_NE(ranOn.load(), i4_get_thread_id());

    // The task and its log are declared after the thread and so are destroyed before it. The
    // thread has to be stopped while they still exist.
    thread.stopAndWait();
    EXPECT_EQ(thread.state(), Thread::Stopped);
    size_t calls = log.size();
    // The state is Stopped before the system thread has fully gone, so the count is polled.
    // Comparing the log size after that shows that no call came in once stopAndWait() had
    // returned.
    ASSERT_TRUE(waitFor([&] { return i4_get_running_thread_count() == threadsBefore; }));
    EXPECT_EQ(log.size(), calls);
}

TEST(TaskThread, ElapsedTimeAddsUpToTheClockAcrossRealCycles) {
    TaskThread thread;
    CallLog log;
    LoggingTask a(log, 1);
    thread.addTask(&a);
    thread.start();
    ASSERT_TRUE(waitFor([&] { return log.size() >= 4; }));
    thread.stopAndWait();
    // Pauses lie between calls, so the first call may report next to nothing. Four calls have
    // three pauses between them and must add up to at least 150 ms.
    int64_t total = 0;
    for (auto& c : log.calls) {
        EXPECT_GE(c.second, 0);
        total += c.second;
    }
    // Idle cycles pause 50 ms each.
    EXPECT_GE(total, int64_t(log.calls.size() - 1) * TaskThread::idlePauseMs);
}

namespace {

// A thread whose step can be held and released by the test.
class GatedThread : public Thread {
public:
    // Each call is one step, which waits until the gate is open or the thread is told to stop
    // itself. Waiting releases the mutex, so the test can change the flags meanwhile.
    void run() override {
        steps++;
        std::unique_lock<std::mutex> hold(mutex);
        inside = true;
        cv.notify_all();
        cv.wait(hold, [&] { return open || stopSelf; });
        inside = false;
        if (stopSelf) requestStop();
    }
    void onStart() override { starts++; }
    void onStop() override { stops++; }

    void setOpen(bool value) {
        std::lock_guard<std::mutex> hold(mutex);
        open = value;
        cv.notify_all();
    }
    // With the gate open, a step sets and clears inside without ever releasing the mutex, so this
    // sees only a step that is really held. Call setOpen(false) before start(), or it may wait
    // forever.
    void waitInside() {
        std::unique_lock<std::mutex> hold(mutex);
        cv.wait(hold, [&] { return inside; });
    }
    // This only sets a flag. The held step wakes and calls requestStop() itself, so the request
    // comes from the thread's own body. The flag is not cleared again.
    void stopItself() {
        std::lock_guard<std::mutex> hold(mutex);
        stopSelf = true;
        cv.notify_all();
    }

    // The counters are atomic because tests read them without the lock; the three flags below are
    // guarded by mutex.
    std::atomic<int> steps{0}, starts{0}, stops{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true, inside = false, stopSelf = false;
};

}  // namespace

TEST(Thread, StopAndWaitOnANeverStartedThreadReturnsAtOnce) {
    GatedThread thread;
    EXPECT_EQ(thread.state(), Thread::Stopped);
    thread.stopAndWait();
    EXPECT_EQ(thread.starts.load(), 0);
    EXPECT_FALSE(thread.isDead());
}

TEST(Thread, StopAndWaitSkipsTheStopHookButAnOwnStopRunsIt) {
    GatedThread waited;
    waited.start();
    ASSERT_TRUE(waitFor([&] { return waited.steps.load() >= 3; }));
    waited.stopAndWait();
    EXPECT_EQ(waited.state(), Thread::Stopped);
    EXPECT_EQ(waited.starts.load(), 1);
    EXPECT_EQ(waited.stops.load(), 0);

    // The stopped thread may still be on its way out of its body.
    ASSERT_TRUE(waitFor([] { return i4_get_running_thread_count() == 0; }));
    uint32_t threadsBefore = i4_get_running_thread_count();
    GatedThread own;
    // The gate is closed before the start so that the first step is certain to be held when
    // stopItself() is called.
    own.setOpen(false);
    own.start();
    own.waitInside();
    own.stopItself();
    ASSERT_TRUE(waitFor([&] { return own.stops.load() == 1; }));
    EXPECT_EQ(own.state(), Thread::Stopped);
    ASSERT_TRUE(waitFor([&] { return i4_get_running_thread_count() == threadsBefore; }));
}

// A start that arrives while a stop is pending withdraws the stop. No second thread appears, and
// neither hook runs again: starts stays 1 and stops stays 0.
TEST(Thread, StartDuringARequestedStopKeepsTheOneThreadRunning) {
    // Earlier threads of this program may still be on their way out.
    ASSERT_TRUE(waitFor([] { return i4_get_running_thread_count() == 0; }));
    uint32_t threadsBefore = i4_get_running_thread_count();
    GatedThread thread;
    thread.setOpen(false);
    thread.start();
    thread.waitInside();
    thread.requestStop();
    thread.start();  // the old step has not finished yet
    EXPECT_EQ(i4_get_running_thread_count(), threadsBefore + 1);
    thread.setOpen(true);
    // The held step is already in this count. Going more than two beyond it shows that the loop
    // carries on and does not merely finish the old step.
    int steps = thread.steps.load();
    ASSERT_TRUE(waitFor([&] { return thread.steps.load() > steps + 2; }));
    EXPECT_EQ(thread.state(), Thread::Running);
    EXPECT_EQ(thread.starts.load(), 1);
    EXPECT_EQ(thread.stops.load(), 0);
    thread.stopAndWait();
}

TEST(Thread, CanBeStartedAgainOnceStopped) {
    GatedThread thread;
    thread.start();
    ASSERT_TRUE(waitFor([&] { return thread.steps.load() > 0; }));
    thread.stopAndWait();
    thread.start();
    // The start hook may not have run yet when start() returns, so its count is waited for. It
    // reaches 2 because the hook runs once for each start.
    ASSERT_TRUE(waitFor([&] { return thread.starts.load() == 2; }));
    thread.stopAndWait();
    EXPECT_EQ(thread.state(), Thread::Stopped);
}

namespace {
// Constructing a receiver registers it with the TickThread and destroying it takes it out again,
// as the receiver counts below show. A plain int is enough, since doTask is called on the test's
// thread.
struct CountingReceiver : TickReceiver {
    explicit CountingReceiver(int32_t seconds) : TickReceiver(seconds) {}
    void tick() override { ticks++; }
    int ticks = 0;
};
}  // namespace

TEST(TickThread, TicksAReceiverOnceItsPeriodIsExceeded) {
    // The instance is shared by the whole program and may already have receivers, so counts are
    // compared with this starting value.
    TickThread& tickTask = TickThread::instance();
    size_t before = tickTask.receiverCount();
    {
        CountingReceiver every2s(2);
        EXPECT_EQ(tickTask.receiverCount(), before + 1);
        EXPECT_FALSE(tickTask.doTask(2000));  // equal to the period: not yet
        EXPECT_EQ(every2s.ticks, 0);
        tickTask.doTask(1);
        EXPECT_EQ(every2s.ticks, 1);
        // The tick came at 2001 ms. If the spare 1 ms were carried over, this call would reach
        // 2001 again and tick too early.
        tickTask.doTask(2000);  // counting starts again from 0
        EXPECT_EQ(every2s.ticks, 1);
        tickTask.doTask(1);
        EXPECT_EQ(every2s.ticks, 2);
    }
    EXPECT_EQ(tickTask.receiverCount(), before);
}
