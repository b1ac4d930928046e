#include "core/msg/MessageQ.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records when it ran and when it was deleted.
struct Trace {
    std::vector<std::string> ran;
    std::vector<std::string> deleted;
};

class TracedMessage : public MessageQMessage {
public:
    TracedMessage(Trace& trace, std::string name, int32_t presetDelay = 0)
        : trace_(trace), name_(std::move(name)) {
        setDelay(presetDelay);
    }
    ~TracedMessage() override { trace_.deleted.push_back(name_); }
    void execute() override {
        trace_.ran.push_back(name_);
        if (then) then();
    }
    std::function<void()> then;

private:
    Trace& trace_;
    std::string name_;
};

using Names = std::vector<std::string>;

}  // namespace

TEST(MessageQ, PostingNullChangesNothing) {
    MessageQ queue;
    queue.post(nullptr, 10);
    EXPECT_EQ(queue.pending(), 0u);
    EXPECT_FALSE(queue.doTask(0));
}

TEST(MessageQ, RunsEveryDueMessageOfAPassInPostingOrder) {
    Trace trace;
    MessageQ queue;
    queue.post(new TracedMessage(trace, "a"));
    queue.post(new TracedMessage(trace, "later"), 100);
    queue.post(new TracedMessage(trace, "b"));
    queue.post(new TracedMessage(trace, "c"));

    EXPECT_FALSE(queue.doTask(50));  // nothing due is left
    EXPECT_EQ(trace.ran, (Names{"a", "b", "c"}));
    EXPECT_EQ(trace.deleted, trace.ran);  // each deleted right after it ran
    EXPECT_EQ(queue.pending(), 1u);
    EXPECT_FALSE(queue.doTask(50));
    EXPECT_EQ(trace.ran, (Names{"a", "b", "c", "later"}));
}

TEST(MessageQ, MessagesFallingDueTogetherRunInPostingOrder) {
    Trace trace;
    MessageQ queue;
    queue.post(new TracedMessage(trace, "slow"), 300);
    queue.post(new TracedMessage(trace, "fast"), 100);
    queue.doTask(300);  // both due now; the first posted goes first
    EXPECT_EQ(trace.ran, (Names{"slow", "fast"}));
}

TEST(MessageQ, DelayedMessageWaitsForItsTimeHoweverFastTheCycles) {
    Trace trace;
    MessageQ queue;
    queue.post(new TracedMessage(trace, "now"), 0);
    queue.post(new TracedMessage(trace, "later"), 1000);
    queue.doTask(1);
    EXPECT_EQ(trace.ran, Names{"now"});
    for (int i = 1; i < 999; ++i) queue.doTask(1);  // 999 ms in all
    EXPECT_EQ(trace.ran, Names{"now"});
    queue.doTask(1);
    EXPECT_EQ(trace.ran, (Names{"now", "later"}));
}

TEST(MessageQ, AnswersMoreWorkExactlyWhileAnotherMessageIsDue) {
    Trace trace;
    MessageQ queue;
    EXPECT_FALSE(queue.hasDueMessages());
    queue.post(new TracedMessage(trace, "later"), 1000);
    EXPECT_FALSE(queue.hasDueMessages());  // nothing due: the pool may wait
    auto* now = new TracedMessage(trace, "now");
    now->then = [&] { queue.post(new TracedMessage(trace, "posted by now")); };
    queue.post(now);
    EXPECT_TRUE(queue.hasDueMessages());

    EXPECT_TRUE(queue.doTask(1));  // "now" ran and posted one due at once
    EXPECT_TRUE(queue.hasDueMessages());
    EXPECT_FALSE(queue.doTask(1));  // "posted by now" ran; "later" still waits
    EXPECT_FALSE(queue.hasDueMessages());
    EXPECT_FALSE(queue.doTask(997));
    EXPECT_EQ(trace.ran, (Names{"now", "posted by now"}));
    EXPECT_FALSE(queue.doTask(1));  // "later" falls due and runs: none left
    EXPECT_EQ(trace.ran, (Names{"now", "posted by now", "later"}));

    // A post from another thread is seen before the next step.
    std::thread poster([&] { queue.post(new TracedMessage(trace, "from afar")); });
    poster.join();
    EXPECT_TRUE(queue.hasDueMessages());
}

namespace {
// A clock the test steps; every message "takes" costMs of it.
struct SliceFixture {
    Trace trace;
    MessageQ queue;
    int64_t now = 5000;
    SliceFixture() { queue.setClock([this] { return now; }); }
    void post(const std::string& name, int64_t costMs, uint32_t delayMs = 0) {
        auto* message = new TracedMessage(trace, name);
        message->then = [this, costMs] { now += costMs; };
        queue.post(message, delayMs);
    }
};
}  // namespace

// The time slice bounds a pass: the messages it leaves over stay first in
// line and the queue asks to be called again soon.
TEST(MessageQ, ThePassEndsOnceItHasTakenItsSlice) {
    struct Case {
        int32_t slice;
        int64_t cost;
        Names firstPass;
    };
    const Case cases[] = {
        {20, 5, {"m0", "m1", "m2", "m3"}},      // 20 ms used after four
        {20, 7, {"m0", "m1", "m2"}},            // the third crosses the slice
        {20, 30, {"m0"}},                       // one always runs
        {20, 0, {"m0", "m1", "m2", "m3", "m4", "m5"}},
        {0, 0, {"m0"}},                         // no slice: one a pass
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "slice " << c.slice << " cost " << c.cost);
        SliceFixture f;
        f.queue.setSliceMs(c.slice);
        for (int i = 0; i < 6; ++i) f.post("m" + std::to_string(i), c.cost);
        const bool more = f.queue.doTask(1);
        EXPECT_EQ(f.trace.ran, c.firstPass);
        EXPECT_EQ(more, c.firstPass.size() < 6);
        EXPECT_EQ(f.queue.hasDueMessages(), more);
        while (f.queue.doTask(0)) {
        }
        EXPECT_EQ(f.trace.ran, (Names{"m0", "m1", "m2", "m3", "m4", "m5"}));
    }
}

// Messages a pass left over keep their places among the others: one posted
// earlier with a delay that falls due beside them still goes first, and
// those posted meanwhile come after them.
TEST(MessageQ, MessagesLeftOverByASliceKeepTheirPlaceInPostingOrder) {
    SliceFixture f;
    f.post("delayed", 0, 30);
    f.post("a", 10);
    f.post("b", 10);
    f.post("c", 10);
    f.post("d", 10);
    EXPECT_TRUE(f.queue.doTask(10));
    EXPECT_EQ(f.trace.ran, (Names{"a", "b"}));
    f.post("posted after", 0);
    EXPECT_TRUE(f.queue.doTask(20));  // "delayed" is due now as well
    EXPECT_EQ(f.trace.ran, (Names{"a", "b", "delayed", "c", "d"}));
    EXPECT_FALSE(f.queue.doTask(0));
    EXPECT_EQ(f.trace.ran, (Names{"a", "b", "delayed", "c", "d", "posted after"}));
    EXPECT_EQ(f.trace.deleted, f.trace.ran);
}

// Passes cut short by the slice still count every delay down: a delayed
// message behind a slow backlog runs once its time has passed, not earlier.
TEST(MessageQ, DelaysKeepCountingWhileASliceHoldsMessagesBack) {
    SliceFixture f;
    for (int i = 0; i < 4; ++i) f.post("busy" + std::to_string(i), 25);
    f.post("in 100 ms", 0, 100);
    int64_t elapsed = 0;
    while (f.trace.ran.size() < 5) {
        f.queue.doTask(10);
        elapsed += 10;
        if (f.trace.ran.size() < 5) { EXPECT_LT(elapsed, 100) << "ran " << f.trace.ran.size(); }
    }
    EXPECT_EQ(elapsed, 100);
    EXPECT_EQ(f.trace.ran.back(), "in 100 ms");
}

TEST(MessageQ, PresetDelaySurvivesAPostWithZero) {
    Trace trace;
    MessageQ queue;
    queue.post(new TracedMessage(trace, "preset", 500), 0);
    queue.post(new TracedMessage(trace, "replaced", 500), 20);
    queue.doTask(20);
    EXPECT_EQ(trace.ran, Names{"replaced"});
    queue.doTask(479);
    EXPECT_EQ(trace.ran, Names{"replaced"});
    queue.doTask(1);
    EXPECT_EQ(trace.ran, (Names{"replaced", "preset"}));
}

TEST(MessageQ, LongestDelayIsNotTakenAsNegative) {
    Trace trace;
    MessageQ queue;
    queue.post(new TracedMessage(trace, "far"), 0xFFFFFFFFu);
    queue.doTask(1000);
    EXPECT_TRUE(trace.ran.empty());
    EXPECT_EQ(queue.pending(), 1u);
}

TEST(MessageQ, MessagePostedWhileAPassRunsWaitsForTheNextPass) {
    Trace trace;
    MessageQ queue;
    auto* first = new TracedMessage(trace, "first");
    first->then = [&] { queue.post(new TracedMessage(trace, "posted by first")); };
    queue.post(first);
    queue.post(new TracedMessage(trace, "second"));
    EXPECT_TRUE(queue.doTask(10));
    EXPECT_EQ(trace.ran, (Names{"first", "second"}));
    EXPECT_FALSE(queue.doTask(10));
    EXPECT_EQ(trace.ran, (Names{"first", "second", "posted by first"}));
}

// Whoever waits for the queue to empty (pending() == 0) does not see it empty
// while a pass still runs messages it has taken.
TEST(MessageQ, MessagesTakenByARunningPassStillCountAsPending) {
    Trace trace;
    MessageQ queue;
    std::vector<size_t> seen;
    for (const char* name : {"a", "b", "c"}) {
        auto* message = new TracedMessage(trace, name);
        message->then = [&] { seen.push_back(queue.pending()); };
        queue.post(message);
    }
    queue.post(new TracedMessage(trace, "later"), 100);
    queue.doTask(1);
    EXPECT_EQ(seen, (std::vector<size_t>{4, 3, 2}));
    EXPECT_EQ(queue.pending(), 1u);
}

// A message that re-posts itself at once runs once a pass, not without end.
TEST(MessageQ, AMessageRepostingItselfRunsOnceAPass) {
    struct Again : MessageQMessage {
        Again(MessageQ& queue, int& runs) : queue(queue), runs(runs) {}
        void execute() override {
            ++runs;
            queue.post(new Again(queue, runs));
        }
        MessageQ& queue;
        int& runs;
    };
    MessageQ queue;
    int runs = 0;
    queue.post(new Again(queue, runs));
    for (int pass = 1; pass <= 3; ++pass) {
        EXPECT_TRUE(queue.doTask(1));
        EXPECT_EQ(runs, pass);
    }
}

TEST(MessageQ, DrainRunsDelayedAndNewlyPostedMessages) {
    Trace trace;
    MessageQ queue;
    auto* first = new TracedMessage(trace, "first", 600000);
    first->then = [&] { queue.post(new TracedMessage(trace, "posted by first"), 600000); };
    queue.post(first);
    queue.post(new TracedMessage(trace, "second"), 1000000);
    queue.runAll();
    EXPECT_EQ(trace.ran, (Names{"first", "second", "posted by first"}));
    EXPECT_EQ(trace.deleted, trace.ran);
    EXPECT_EQ(queue.pending(), 0u);
}

TEST(MessageQ, DestroyedQueueDeletesPendingMessagesUnrun) {
    Trace trace;
    {
        MessageQ queue;
        queue.post(new TracedMessage(trace, "a"));
        queue.post(new TracedMessage(trace, "b"), 5000);
    }
    EXPECT_TRUE(trace.ran.empty());
    EXPECT_EQ(trace.deleted, (Names{"a", "b"}));
}

namespace {
struct Counted : MessageQMessage {
    explicit Counted(std::atomic<int>& runs) : runs(runs) {}
    void execute() override { runs++; }
    std::atomic<int>& runs;
};
}  // namespace

TEST(MessageQ, PostsFromManyThreadsWhileTheQueueRunsAreAllRun) {
    MessageQ queue;
    std::atomic<int> runs{0};
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) queue.post(new Counted(runs), i % 3);
        });
    for (int i = 0; i < 1000; ++i) queue.doTask(1);
    for (auto& p : posters) p.join();
    queue.runAll();
    EXPECT_EQ(runs.load(), kThreads * kEach);
}

// A message due at once may be run and deleted by the task thread the moment
// it is queued: posting must not touch it afterwards (the sanitizer build
// reports the late read).
TEST(MessageQ, DueMessageTakenAtOnceByTheRunningQueueIsNotTouchedByItsPoster) {
    MessageQ queue;
    std::atomic<int> runs{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> runners;
    for (int r = 0; r < 2; ++r)
        runners.emplace_back([&] {
            while (!stop.load()) queue.doTask(0);
        });
    constexpr int kPosts = 30000;
    for (int i = 0; i < kPosts; ++i) queue.post(new Counted(runs));
    stop = true;
    for (auto& r : runners) r.join();
    queue.runAll();
    EXPECT_EQ(runs.load(), kPosts);
}
