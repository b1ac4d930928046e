#pragma once

#include "core/lists/LL.h"
#include "core/task/TimeSliceTask.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

// Base of every message posted to the task thread. A subclass may preset a
// delay before posting; MessageQ::post replaces it only with a non-zero one.
class MessageQMessage {
public:
    MessageQMessage() = default;
    virtual ~MessageQMessage() = default;
    MessageQMessage(const MessageQMessage&) = delete;
    MessageQMessage& operator=(const MessageQMessage&) = delete;

    // The work; runs on the task thread (or on the main thread during the
    // shutdown drain).
    virtual void execute() = 0;

    int32_t delay() const { return delay_; }
    void setDelay(int32_t delayMs) { delay_ = delayMs; }

private:
    friend class MessageQ;
    int32_t delay_ = 0;   // milliseconds still to wait
    uint64_t order_ = 0;  // place in posting order, given by post
};

// The queue of messages to run on the task thread; itself a task. Each cycle
// it counts every delay down by the elapsed time, then runs the messages that
// are due, in posting order, one after another, until none is left or the
// pass has taken its time slice; the messages left over stay first in line
// and the queue reports more work, so that the task thread serves its other
// tasks (the sockets) and comes back after its short pause. A message posted
// while a pass runs waits for the next pass. A posted message belongs to the
// queue: it is deleted after it has run, or unrun when the queue is destroyed.
class MessageQ : public TimeSliceTask {
public:
    // Milliseconds from a monotonic clock; tests install one they can step.
    using Clock = std::function<int64_t()>;
    // How long one pass may run messages before it leaves the rest to the
    // next pass; a pass always runs at least one due message.
    static constexpr int32_t kSliceMs = 20;

    MessageQ();
    ~MessageQ() override;
    MessageQ(const MessageQ&) = delete;
    MessageQ& operator=(const MessageQ&) = delete;

    // From any thread, also from inside a running message. A null message is
    // ignored; a zero delay keeps the message's own delay. Delays above the
    // 32-bit signed range are held at its top.
    void post(MessageQMessage* message, uint32_t delayMs = 0);

    // One pass of the queue; answers whether a message is due after it (one
    // the time slice left over, or one posted meanwhile without a delay).
    bool doTask(int32_t elapsedMs) override;

    // Replaces the clock that times a pass (null: the base library's
    // monotonic clock) and the slice (at most one message a pass when not
    // positive). Set them before the task thread runs.
    void setClock(Clock clock);
    void setSliceMs(int32_t sliceMs) { sliceMs_ = sliceMs; }

    // Whether a message is due now, as of the last step and the posts made
    // since; any thread. Tasks that wait (the socket pool) do not wait while
    // it holds. May answer true once too often, never false while a due
    // message waits.
    bool hasDueMessages() const { return dueWaiting_.load(); }

    // Called by every post of a message that is due at once, from the
    // posting thread (the socket pool ends its wait for socket events, so
    // that the message runs in the next cycle). Empty: none.
    void setWakeUp(std::function<void()> wakeUp);

    // Runs every queued message in queue order, ignoring delays, including
    // those posted by the messages being run, until the queue is empty.
    void runAll();

    // Number of messages not yet run: those queued and those a running pass
    // has taken and not finished.
    size_t pending() const;

private:
    // Puts messages a pass did not run back in their places (posting order).
    void putBack(const std::vector<MessageQMessage*>& left);

    LLsafe queue_;   // MessageQMessage*, in posting order
    uint64_t nextOrder_ = 0;  // under the list's lock
    Clock clock_;
    std::atomic<int32_t> sliceMs_{kSliceMs};
    std::atomic<bool> dueWaiting_{false};
    std::atomic<int64_t> inPass_{0};  // taken by a pass, not yet run or put back
    std::mutex wakeLock_;
    std::function<void()> wakeUp_;
};
