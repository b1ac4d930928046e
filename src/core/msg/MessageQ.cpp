#include "core/msg/MessageQ.h"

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

MessageQ::MessageQ() = default;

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
    queue_.append(message);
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

bool MessageQ::doTask(int32_t elapsedMs) {
    MessageQMessage* chosen = nullptr;
    {
        std::lock_guard<i4_recursive_lock> hold(queue_.getLock());
        bool anotherDue = false;
        LLIterator it(queue_);
        while (it.hasNext()) {
            auto* message = static_cast<MessageQMessage*>(it.next());
            message->delay_ = countDown(message->delay_, elapsedMs);
            if (message->delay_ >= 1) continue;
            if (chosen) {
                anotherDue = true;
            } else {
                chosen = message;
                it.removeCurrent();
            }
        }
        dueWaiting_ = anotherDue;
    }
    // Run outside the lock so that the message may post.
    if (chosen) {
        chosen->execute();
        delete chosen;
    }
    return dueWaiting_.load();
}

void MessageQ::runAll() {
    while (auto* message = static_cast<MessageQMessage*>(queue_.removeAt(0))) {
        message->execute();
        delete message;
    }
}

size_t MessageQ::pending() const {
    return queue_.count();
}
