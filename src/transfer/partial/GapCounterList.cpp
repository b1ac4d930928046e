/*
 * Keeps signed counts over half-open ranges and changes them by walking the requested range
 * stretch by stretch. add splits or creates counters, applied works out each new count under the
 * mark rules, and mergeNeighbours then joins equal pieces that touch. The list is not sorted by
 * offset, so add searches it from the front at each position.
 */
#include "transfer/partial/GapCounterList.h"

#include <algorithm>
#include <iterator>

#include "core/ui/AppUI.h"

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
}

std::vector<GapCounter> GapCounterList::counters() const {
    Lock lock(mutex_);
    return counters_;
}

int32_t GapCounterList::applied(int32_t count, int32_t weight) {
    if (weight == kMark && count > kMark - 1) return count;
    if (count != kFull && weight != kFull) {
        // Clamped: a count never wraps, however often it is taken down.
        const int64_t sum = int64_t{count} + weight;
        // 998 plus 1 becomes 1000, and 1000 minus 1 lands on 1000 again, so single steps do not
        // take a mark down.
        if (sum == kMark - 1) return kMark;
        return static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
    }
    // Reached when the count or the weight is kFull: 5 with 2000 gives 2000, 2000 with -1 stays
    // 2000, and 2000 with -2000 gives 0.
    return weight == -kFull ? 0 : kFull;
}

void GapCounterList::add(uint32_t start, uint32_t end, int32_t weight) {
    end = std::min(end, size_);
    if (start > end) return;
    Lock lock(mutex_);
    uint32_t at = start;
    while (at < end) {
        auto it = std::find_if(counters_.begin(), counters_.end(),
                               [at](const GapCounter& c) { return c.start <= at && at < c.end; });
        if (it == counters_.end()) {
            // The stretch up to the nearest counter that starts after it.
            uint32_t stop = end;
            for (const GapCounter& c : counters_)
                if (c.start > at && c.start < stop) stop = c.start;
            if (weight > 0) counters_.push_back({at, stop, applied(0, weight)});
            at = stop;
            continue;
        }
        // Saved before the splits shorten the counter. If it lies past the range's end, the walk
        // stops after this counter.
        const uint32_t oldEnd = it->end;
        // Adding 1 over [20, 50) to a counter [0, 100) of 1 leaves [0, 20) at 1, [20, 50) at 2 and
        // [50, 100) at 1. insert invalidates iterators, so it is taken anew each time.
        if (it->start < at) {
            // Split at the current start: the covered piece follows.
            const GapCounter tail{at, it->end, it->count};
            it->end = at;
            it = counters_.insert(std::next(it), tail);
        }
        if (it->end > end) {
            const GapCounter tail{end, it->end, it->count};
            it->end = end;
            it = counters_.insert(std::next(it), tail);
            it = std::prev(it);
        }
        it->count = applied(it->count, weight);
        at = oldEnd;
    }
    mergeNeighbours();
}

void GapCounterList::mergeNeighbours() {
    // After a merge the index stays, so the widened counter is compared with its next neighbour
    // too. Counters that touch in offset but lie apart in the list are not joined.
    for (size_t i = 0; i + 1 < counters_.size();) {
        GapCounter& a = counters_[i];
        const GapCounter& b = counters_[i + 1];
        if (a.count == b.count && a.end == b.start) {
            a.end = b.end;
            counters_.erase(counters_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        } else {
            ++i;
        }
    }
}

void GapCounterList::copyTo(GapCounterList& other) const {
    // Inserting a vector's own range into itself is not allowed, so copying to the same list does
    // nothing.
    if (&other == this) return;
    Lock lock(mutex_);
    Lock otherLock(other.mutex_);
    other.counters_.insert(other.counters_.end(), counters_.begin(), counters_.end());
}

void GapCounterList::dump() const {
    AppUI* ui = theAppUI();
    if (ui == nullptr) return;
    Lock lock(mutex_);
    ui->printLine("#   (start- end)   count");
    int n = 1;
    for (const GapCounter& c : counters_)
        ui->printLine("(%d) (%d-%d) %d", n++, static_cast<int>(c.start), static_cast<int>(c.end), c.count);
}
