/*
 * Keeps entries in a flat vector searched front to back, so downloads waiting on the same peer
 * share one queue request. askSource adds an entry or raises its count, and remove undoes one such
 * step. Age is checked only in findByUser, which askSource and setQueueRank go through; remove and
 * findByHash still see an expired entry.
 */
#include "transfer/sources/SourceList.h"

#include "core/ids/Hash128.h"
#include "i4min/time/i4_time.h"

namespace {

int64_t monotonicMs() {
    i4_time_stamp now;
    i4_get_monotonic_time(now);
    return now.seconds * 1000 + now.microseconds / 1000;
}

}  // namespace

SourceList::SourceList() : clock_(monotonicMs) {}

// An empty function would throw once now() called it, hence the fallback.
void SourceList::setClock(Clock clock) { clock_ = clock ? std::move(clock) : Clock(monotonicMs); }

int64_t SourceList::now() const { return clock_(); }

SourceList::Entry* SourceList::findByUser(const UserMeta* user) {
    if (!user) return nullptr;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!(*it)->user.matches(user)) continue;
        if (now() - (*it)->createdMs < kLifetimeMs) return it->get();
        // Erasing invalidates the iterator, so the search ends here; pointers handed out earlier
        // for this entry dangle from now on.
        entries_.erase(it);
        return nullptr;
    }
    return nullptr;
}

void SourceList::askSource(QueuedSource& source) {
    const UserMeta* user = source.queueUser();
    if (Entry* entry = findByUser(user)) {
        ++entry->count;
        return;
    }
    if (!user || !source.hasConnection()) return;
    source.sendStartUploadRequest();
    if (source.peerIsExtended()) source.sendSourceExtensionRequest();
    auto entry = std::make_unique<Entry>();
    entry->user.copyFrom(user);
    entry->createdMs = now();
    entries_.push_back(std::move(entry));
}

void SourceList::setQueueRank(const UserMeta* user, uint32_t rank) {
    if (Entry* entry = findByUser(user)) entry->rank = rank;
}

int64_t SourceList::remove(const UserMeta* user) {
    if (!user) return -1;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!(*it)->user.matches(user)) continue;
        // Copied out before the erase destroys the entry: count 2 answers 1 and stays, count 1
        // answers 0 and goes.
        const uint32_t left = --(*it)->count;
        if (left == 0) entries_.erase(it);
        return left;
    }
    return -1;
}

SourceList::Entry* SourceList::findByHash(const Hash128& hash) {
    for (auto& entry : entries_)
        if (entry->user.userId().equals(hash)) return entry.get();
    return nullptr;
}

void SourceList::clear() { entries_.clear(); }

SourceList& theSourceList() {
    static SourceList list;
    return list;
}
