#pragma once
// GapCache: a copy of a download's gaps (start inclusive, end exclusive), in
// the gap list's order, for viewers that walk them one by one without
// holding the gap list's lock. Two arrays, starts and ends; they are
// re-allocated only when the number of gaps changed, so a viewer refreshing
// an unchanged download allocates nothing.

#include <cstdint>
#include <vector>

#include "transfer/partial/GapList.h"

class GapCache {
public:
    // The cache becomes gaps.
    void refresh(const std::vector<Gap>& gaps);
    uint32_t count() const { return static_cast<uint32_t>(starts_.size()); }
    // Gap i into start and end; false (both untouched) when there is no
    // gap i.
    bool gap(uint32_t i, uint64_t& start, uint64_t& end) const;
    // How often the arrays were allocated.
    uint32_t allocations() const { return allocations_; }

private:
    std::vector<uint64_t> starts_;
    std::vector<uint64_t> ends_;
    uint32_t allocations_ = 0;
};
