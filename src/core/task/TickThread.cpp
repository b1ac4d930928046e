/*
 * Adds the elapsed time of each pass to a counter per receiver and calls the receiver once its
 * period is exceeded. Receivers enter and leave the shared list through their constructor and
 * destructor, and the list has no lock of its own.
 */
#include "core/task/TickThread.h"

#include <algorithm>

TickThread& TickThread::instance() {
    static TickThread tickTask;
    return tickTask;
}

bool TickThread::doTask(int32_t elapsedMs) {
    // By index: a receiver's tick may add or remove receivers.
    for (size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        entry.accumulatedMs += elapsedMs;
        if (entry.accumulatedMs > entry.periodMs) {
            // Reset before the call: tick() may add a receiver and reallocate the vector, which
            // would leave the entry reference dangling.
            entry.accumulatedMs = 0;
            entry.receiver->tick();
        }
    }
    return false;
}

void TickThread::addReceiver(TickReceiver* receiver, int32_t periodSeconds) {
    if (!receiver) return;
    // Widened before multiplying, since 2,147,484 seconds in milliseconds already exceeds 32 bits.
    entries_.push_back(Entry{receiver, int64_t(periodSeconds) * 1000, 0});
}

void TickThread::removeReceiver(TickReceiver* receiver) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [receiver](const Entry& e) { return e.receiver == receiver; }),
                   entries_.end());
}

TickReceiver::TickReceiver(int32_t periodSeconds) {
    TickThread::instance().addReceiver(this, periodSeconds);
}

TickReceiver::~TickReceiver() {
    TickThread::instance().removeReceiver(this);
}
