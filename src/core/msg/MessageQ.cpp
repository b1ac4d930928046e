#include "core/msg/MessageQ.h"

#include "i4min/time/i4_time.h"

#include <cstddef>
#include <limits>
#include <mutex>
#include <utility>

namespace {

int32_t countDown(int32_t delay, int32_t elapsed) {
    int64_t left = int64_t(delay) - elapsed;
    if (left < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (left > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(left);
}

}  // namespace

MessageQ::MessageQ() : clock_(i4_monotonic_ms) {}

MessageQ::~MessageQ() {
    std::lock_guard<i4_recursive_lock> hold(queue_.getLock());
    while (auto* message = static_cast<MessageQMessage*>(queue_.removeAt(0))) delete message;
}

void MessageQ::post(MessageQMessage* message, uint32_t delayMs) {
    if (!message) return;
    if (delayMs != 0) {
        constexpr uint32_t longest = std::numeric_limits<int32_t>::max();
        message->delay_ = static_cast<int32_t>(delayMs > longest ? longest : delayMs);
    }
    // Read before the append: from then on the task thread may run and
    // delete the message.
    const bool due = message->delay_ < 1;
    {
        std::lock_guard<i4_recursive_lock> hold(queue_.getLock());
        message->order_ = nextOrder_++;
        queue_.append(message);
    }
    // After the append: a step that clears the flag under the list's lock
    // either sees this message or is followed by this store.
    if (due) {
        dueWaiting_ = true;
        std::lock_guard<std::mutex> hold(wakeLock_);
        if (wakeUp_) wakeUp_();
    }
}

void MessageQ::setWakeUp(std::function<void()> wakeUp) {
    std::lock_guard<std::mutex> hold(wakeLock_);
    wakeUp_ = std::move(wakeUp);
}

void MessageQ::setClock(Clock clock) {
    clock_ = clock ? std::move(clock) : Clock(i4_monotonic_ms);
}

bool MessageQ::doTask(int32_t elapsedMs) {
    // Every message due now leaves the queue at once, in queue order; what
    // is posted from here on waits for the next pass.
    std::vector<MessageQMessage*> due;
    {
        std::lock_guard<i4_recursive_lock> hold(queue_.getLock());
        LLIterator it(queue_);
        while (it.hasNext()) {
            auto* message = static_cast<MessageQMessage*>(it.next());
            message->delay_ = countDown(message->delay_, elapsedMs);
            if (message->delay_ >= 1) continue;
            due.push_back(message);
            it.removeCurrent();
            ++inPass_;
        }
        dueWaiting_ = false;
    }
    if (due.empty()) return dueWaiting_.load();

    // Run outside the lock so that a message may post. The slice is checked
    // between messages: one message always runs.
    const int32_t slice = sliceMs_;
    const int64_t start = clock_();
    size_t next = 0;
    try {
        while (next < due.size()) {
            if (next > 0 && (slice <= 0 || clock_() - start >= slice)) break;
            MessageQMessage* message = due[next++];
            message->execute();
            delete message;
            --inPass_;
        }
    } catch (...) {
        --inPass_;  // the message that threw is lost
        putBack({due.begin() + static_cast<std::ptrdiff_t>(next), due.end()});
        throw;
    }
    if (next < due.size()) {
        putBack({due.begin() + static_cast<std::ptrdiff_t>(next), due.end()});
        dueWaiting_ = true;
    }
    return dueWaiting_.load();
}

void MessageQ::putBack(const std::vector<MessageQMessage*>& left) {
    if (left.empty()) return;
    // The queue is in posting order; merge the left-over messages into it.
    std::lock_guard<i4_recursive_lock> hold(queue_.getLock());
    size_t k = 0;
    LLIterator it(queue_);
    while (it.hasNext() && k < left.size()) {
        auto* queued = static_cast<MessageQMessage*>(it.next());
        while (k < left.size() && left[k]->order_ < queued->order_) it.insertBeforeCurrent(left[k++]);
    }
    while (k < left.size()) queue_.append(left[k++]);
    inPass_ -= static_cast<int64_t>(left.size());
}

void MessageQ::runAll() {
    while (auto* message = static_cast<MessageQMessage*>(queue_.removeAt(0))) {
        message->execute();
        delete message;
    }
}

size_t MessageQ::pending() const {
    std::lock_guard<i4_recursive_lock> hold(queue_.getLock());
    return queue_.count() + static_cast<size_t>(inPass_.load());
}
