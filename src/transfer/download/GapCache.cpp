/*
 * Copies a gap list into two parallel arrays that are reused while the number of gaps stays the
 * same.
 */
#include "transfer/download/GapCache.h"

void GapCache::refresh(const std::vector<Gap>& gaps) {
    if (gaps.size() != starts_.size()) {
        // Fresh arrays of the new size; the old ones are freed.
        std::vector<uint64_t>(gaps.size()).swap(starts_);
        std::vector<uint64_t>(gaps.size()).swap(ends_);
        ++allocations_;
    }
    for (size_t i = 0; i < gaps.size(); ++i) {
        starts_[i] = gaps[i].start;
        ends_[i] = gaps[i].end;
    }
}

bool GapCache::gap(uint32_t i, uint64_t& start, uint64_t& end) const {
    // refresh() gives both arrays the same length, so one bound check covers both.
    if (i >= starts_.size()) return false;
    start = starts_[i];
    end = ends_[i];
    return true;
}
