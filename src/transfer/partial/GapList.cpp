/*
 * Keeps track of which byte ranges of a download are still absent, as a plain vector of half-open
 * gaps guarded by one recursive mutex. Two opposite edits drive it: fillRange cuts arrived bytes
 * out, and addRange puts bytes back when they must be fetched again. Lists built with appendGap or
 * readFrom skip the merging, so normalize or clipAndNormalize has to follow where their input may
 * overlap. The mutex is recursive because methods call one another while holding it, as assign
 * does through copyTo and appendGap.
 */
#include "transfer/partial/GapList.h"

#include <algorithm>

#include "core/ui/AppUI.h"
#include "i4min/file/i4_file.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The largest offset a 32-bit stream field can hold; writeTo compares against it before it narrows
// an offset.
constexpr uint64_t kMaxStreamOffset = 0xFFFFFFFFull;
constexpr uint64_t kMaxStreamCount = 0xFFFF;

}  // namespace

// Only the other list's mutex is needed, since nobody else can see this object yet. The mutex
// itself is not copied: the new list starts with its own.
GapList::GapList(const GapList& other) {
    Lock theirs(other.mutex_);
    gaps_ = other.gaps_;
}

GapList& GapList::operator=(const GapList& other) {
    if (this != &other) assign(other);
    return *this;
}

GapList::~GapList() = default;

void GapList::clear() {
    Lock lock(mutex_);
    gaps_.clear();
}

void GapList::assign(const GapList& other) {
    // Without this test a self-assignment would clear the gaps first and then copy an empty list.
    if (&other == this) return;
    Lock lock(mutex_);
    gaps_.clear();
    // copyTo takes a snapshot under the other list's mutex and appends it here gap by gap, locking
    // this mutex again for each one.
    other.copyTo(*this);
}

bool GapList::isComplete() const {
    Lock lock(mutex_);
    return gaps_.empty();
}

uint32_t GapList::gapCount() const {
    Lock lock(mutex_);
    return static_cast<uint32_t>(gaps_.size());
}

// The copy lets a caller walk the gaps without the lock, even while it changes this list; copyTo
// relies on that.
std::vector<Gap> GapList::gaps() const {
    Lock lock(mutex_);
    return gaps_;
}

bool GapList::overlaps(uint64_t start, uint64_t end) const {
    Lock lock(mutex_);
    for (const Gap& g : gaps_) {
        // The first two tests catch a gap that holds an edge of the range, the third a gap that
        // lies inside it. For the range [10, 20), the gap [12, 15) holds neither edge and is found
        // only by the third.
        if (g.start <= start && start < g.end) return true;
        if (g.start < end && end <= g.end) return true;
        if (start <= g.start && g.end <= end) return true;
    }
    return false;
}

uint32_t GapList::collectGapsInRange(uint64_t start, uint64_t end, GapList& target) const {
    std::vector<Gap> found;
    {
        Lock lock(mutex_);
        // Both comparisons are strict, so a gap that merely touches the range adds nothing: [0,
        // 10) does not meet [10, 20).
        for (const Gap& g : gaps_)
            if (g.start < end && g.end > start)
                found.push_back({std::max(start, g.start), std::min(end, g.end)});
    }
    // The target may be this list: append after releasing the walk.
    for (const Gap& g : found) target.appendGap(g.start, g.end);
    return static_cast<uint32_t>(found.size());
}

uint64_t GapList::missingBytesInRange(uint64_t start, uint64_t end) const {
    Lock lock(mutex_);
    uint64_t missing = 0;
    for (const Gap& g : gaps_) {
        const uint64_t s = std::max(start, g.start);
        const uint64_t e = std::min(end, g.end);
        // The test comes before the subtraction because the offsets are unsigned and a gap outside
        // the range would wrap. With gaps [10, 20) and [30, 40), the range [15, 35) gives 5 + 5 =
        // 10.
        if (s < e) missing += e - s;
    }
    return missing;
}

// A gap strictly inside the range is passed over, as [5, 8) is for [0, 10), so false does not mean
// that the range is complete; overlaps answers that question.
bool GapList::firstGapInRange(uint64_t start, uint64_t end, Gap& out) const {
    Lock lock(mutex_);
    for (const Gap& g : gaps_) {
        const bool holdsStart = g.start <= start && start < g.end;
        const bool holdsEnd = g.start < end && end <= g.end;
        if (holdsStart || holdsEnd) {
            out = {std::max(start, g.start), std::min(end, g.end)};
            return true;
        }
    }
    return false;
}

void GapList::copyTo(GapList& other) const {
    const std::vector<Gap> copy = gaps();
    for (const Gap& g : copy) other.appendGap(g.start, g.end);
}

void GapList::appendGap(uint64_t start, uint64_t end) {
    // Keeps empty and inverted ranges out, so length() of an appended gap cannot wrap.
    if (end <= start) return;
    Lock lock(mutex_);
    gaps_.push_back({start, end});
}

// Walks the list once and stops at the first deletion. The caller must hold the mutex, must pass a
// non-empty range, and must call again for as long as the answer is true.
bool GapList::fillPass(uint64_t start, uint64_t end) {
    for (size_t i = 0; i < gaps_.size(); ++i) {
        Gap& g = gaps_[i];
        if (start <= g.start) {
            if (end <= g.start) continue;  // wholly before the gap
            if (end >= g.end) {
                // The erase shifts the later gaps down, so the walk ends here and the caller
                // starts a new one. Gaps trimmed already no longer meet the range, which makes the
                // repeat harmless.
                gaps_.erase(gaps_.begin() + static_cast<std::ptrdiff_t>(i));
                return true;
            }
            g.start = end;  // front trimmed
            continue;
        }
        if (start >= g.end) continue;  // wholly after the gap
        // g.start < start < g.end
        if (g.end < end) {
            g.end = start;  // tail trimmed
            continue;
        }
        // The range ends exactly with this gap. As gaps do not overlap, no other gap can hold
        // bytes of the range, and the walk can stop.
        if (g.end == end) {
            g.end = start;
            return false;
        }
        // The range lies in the middle: filling [40, 60) in [0, 100) leaves [0, 40) here and puts
        // [60, 100) at the tail. The rest is copied and g shortened before push_back, which may
        // move the vector's storage and leave g dangling.
        const Gap rest{end, g.end};
        g.end = start;
        gaps_.push_back(rest);
        return false;
    }
    return false;
}

void GapList::fillRange(uint64_t start, uint64_t end) {
    if (end <= start) return;
    Lock lock(mutex_);
    while (fillPass(start, end)) {
    }
}

// Grows the working range over each gap it meets in one walk. The first such gap becomes the
// merged one and later ones are folded into it and erased. With [0, 10) and [20, 30), adding [10,
// 20) first stretches the first gap to [0, 20), then to [0, 30), and drops the second.
void GapList::addRange(uint64_t start, uint64_t end) {
    if (end <= start) return;
    Lock lock(mutex_);
    // The merged gap's index; the working range always equals its extent.
    ptrdiff_t merged = -1;
    for (size_t i = 0; i < gaps_.size();) {
        Gap& g = gaps_[i];
        bool drop = false;
        if (g.start <= start && end <= g.end) {
            // The range (and so the merged gap) lies inside g.
            if (merged >= 0) gaps_.erase(gaps_.begin() + merged);
            return;
        }
        // The comparisons include equality, so touching gaps merge too. A gap already passed is
        // not looked at again: adding [10, 15) to [0, 5), [5, 10) gives [0, 5), [5, 15), which
        // touch but do not overlap.
        if (g.start <= start && start <= g.end) {
            start = g.start;
            if (merged < 0) {
                g.end = end;
                merged = static_cast<ptrdiff_t>(i);
            } else {
                gaps_[merged].start = start;
                drop = true;
            }
        } else if (g.start <= end && end <= g.end) {
            end = g.end;
            if (merged < 0) {
                g.start = start;
                merged = static_cast<ptrdiff_t>(i);
            } else {
                gaps_[merged].end = end;
                drop = true;
            }
        } else if (start <= g.start && g.end <= end) {
            if (merged < 0) {
                g = {start, end};
                merged = static_cast<ptrdiff_t>(i);
            } else {
                drop = true;
            }
        }
        // After an erase, i already names the next gap, so it advances only when nothing was
        // dropped.
        if (drop) {
            gaps_.erase(gaps_.begin() + static_cast<ptrdiff_t>(i));
            if (static_cast<ptrdiff_t>(i) < merged) --merged;
        } else {
            ++i;
        }
    }
    if (merged < 0) gaps_.push_back({start, end});
}

void GapList::invertToSize(uint64_t size) {
    Lock lock(mutex_);
    // The old gaps are moved out, and clear() then gives the moved-from vector a known state.
    // Inverting [20, 50) for a size of 100 starts from [0, 100) and leaves [0, 20) and [50, 100).
    const std::vector<Gap> old = std::move(gaps_);
    gaps_.clear();
    if (size > 0) gaps_.push_back({0, size});
    for (const Gap& g : old) {
        if (g.end <= g.start) continue;
        while (fillPass(g.start, g.end)) {
        }
    }
}

bool GapList::equals(const GapList* other) const {
    if (other == nullptr) return false;
    if (other == this) return true;
    Lock mine(mutex_);
    Lock theirs(other->mutex_);
    if (gaps_.size() != other->gaps_.size()) return false;
    // Order does not matter, because two lists with the same gaps may have been built in a
    // different sequence.
    for (const Gap& g : gaps_)
        if (std::find(other->gaps_.begin(), other->gaps_.end(), g) == other->gaps_.end()) return false;
    return true;
}

bool GapList::covers(const GapList* other) const {
    if (other == nullptr) return false;
    if (other == this) return true;
    Lock mine(mutex_);
    Lock theirs(other->mutex_);
    for (const Gap& b : other->gaps_) {
        // A gap must fit into one single gap here. Two touching gaps that only together contain it
        // do not count, so normalize first where that matters.
        const bool inside = std::any_of(gaps_.begin(), gaps_.end(), [&](const Gap& a) {
            return a.start <= b.start && b.end <= a.end;
        });
        if (!inside) return false;
    }
    return true;
}

void GapList::normalize() {
    Lock lock(mutex_);
    bool mergedAny = true;
    while (mergedAny) {
        mergedAny = false;
        // Each round widens one gap by all it meets, then starts over, since the wider gap may now
        // reach gaps that were compared before. The loop ends after a round without a merge.
        for (size_t a = 0; a < gaps_.size() && !mergedAny; ++a) {
            for (size_t b = 0; b < gaps_.size();) {
                if (b == a) {
                    ++b;
                    continue;
                }
                Gap& A = gaps_[a];
                const Gap B = gaps_[b];
                const bool overlap = A.end > B.start && A.start < B.end;
                const bool touches = A.end == B.start || B.end == A.start;
                if (overlap || touches) {
                    A = {std::min(A.start, B.start), std::max(A.end, B.end)};
                    gaps_.erase(gaps_.begin() + static_cast<ptrdiff_t>(b));
                    // Erasing a gap in front of a shifts the widened gap down by one, and a has to
                    // follow it.
                    if (b < a) --a;
                    mergedAny = true;
                } else {
                    ++b;
                }
            }
        }
    }
}

void GapList::clipAndNormalize(uint64_t size) {
    Lock lock(mutex_);
    std::vector<Gap> kept;
    for (Gap g : gaps_) {
        g.end = std::min(g.end, size);
        // Drops gaps that were empty or inverted as well as those that start at or beyond size.
        if (g.start < g.end) kept.push_back(g);
    }
    // Sorting a copy keeps the check linear however many gaps a file lists.
    std::vector<Gap> sorted = kept;
    std::sort(sorted.begin(), sorted.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
    bool overlapping = false;
    // Once sorted by start, checking neighbours is enough: if any two gaps overlap, some
    // neighbouring pair does. Touching gaps do not count here.
    for (size_t i = 1; i < sorted.size() && !overlapping; ++i) overlapping = sorted[i].start < sorted[i - 1].end;
    if (!overlapping) {
        // Already sound: the list keeps its order.
        gaps_ = std::move(kept);
        return;
    }
    gaps_.clear();
    // With size 100, the gaps [50, 120), [0, 10), [40, 60) are clipped, sorted and merged into [0,
    // 10), [40, 100). This path joins touching gaps too.
    for (const Gap& g : sorted) {
        if (!gaps_.empty() && g.start <= gaps_.back().end)
            gaps_.back().end = std::max(gaps_.back().end, g.end);
        else
            gaps_.push_back(g);
    }
}

bool GapList::writeTo(i4_file* stream) const {
    Lock lock(mutex_);
    // Both limits are checked before the first byte goes out, so a list that does not fit leaves
    // the stream untouched.
    if (gaps_.size() > kMaxStreamCount) return false;
    for (const Gap& g : gaps_)
        if (g.end > kMaxStreamOffset) return false;
    bool ok = stream->write_16(static_cast<uint16_t>(gaps_.size())) == 2;
    for (const Gap& g : gaps_) {
        // Once a write falls short, ok stays false and the remaining writes are skipped.
        ok = ok && stream->write_32(static_cast<uint32_t>(g.start)) == 4;
        ok = ok && stream->write_32(static_cast<uint32_t>(g.end)) == 4;
    }
    return ok;
}

void GapList::readFrom(i4_file* stream) {
    Lock lock(mutex_);
    gaps_.clear();
    const uint16_t count = stream->read_16();
    for (uint16_t i = 0; i < count; ++i) {
        const uint64_t start = stream->read_32();
        const uint64_t end = stream->read_32();
        // Pairs are stored just as they were read, in any order, and may be empty or overlapping.
        // Callers need clipAndNormalize before they rely on the list's rules.
        gaps_.push_back({start, end});
    }
}

void GapList::dump() const {
    AppUI* ui = theAppUI();
    if (ui == nullptr) return;
    Lock lock(mutex_);
    ui->printLine("\n#   (start- end)");
    int n = 1;
    for (const Gap& g : gaps_)
        ui->printLine("(%d) (%llu-%llu)", n++, static_cast<unsigned long long>(g.start),
                      static_cast<unsigned long long>(g.end));
    ui->printRaw("\n");
}
