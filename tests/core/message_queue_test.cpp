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

TEST(MessageQ, RunsOneDueMessageACycleInPostingOrder) {
    Trace trace;
    MessageQ queue;
    queue.post(new TracedMessage(trace, "a"));
    queue.post(new TracedMessage(trace, "b"));
    queue.post(new TracedMessage(trace, "c"));

    EXPECT_TRUE(queue.doTask(50));  // b and c are due as well
    EXPECT_EQ(trace.ran, Names{"a"});
    EXPECT_EQ(trace.deleted, Names{"a"});  // deleted right after it ran
    EXPECT_TRUE(queue.doTask(50));
    EXPECT_FALSE(queue.doTask(50));   // c was the last one due
    EXPECT_EQ(trace.ran, (Names{"a", "b", "c"}));
    EXPECT_EQ(queue.pending(), 0u);
}

TEST(MessageQ, MessagesFallingDueTogetherRunInPostingOrder) {
    Trace trace;
    MessageQ queue;
    queue.post(new TracedMessage(trace, "slow"), 300);
    queue.post(new TracedMessage(trace, "fast"), 100);
    queue.doTask(300);  // both due now; the first posted goes first
    queue.doTask(0);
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

TEST(MessageQ, MessagePostedWhileRunningWaitsForTheNextCycle) {
    Trace trace;
    MessageQ queue;
    auto* first = new TracedMessage(trace, "first");
    first->then = [&] { queue.post(new TracedMessage(trace, "second")); };
    queue.post(first);
    queue.doTask(10);
    EXPECT_EQ(trace.ran, Names{"first"});
    queue.doTask(10);
    EXPECT_EQ(trace.ran, (Names{"first", "second"}));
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
