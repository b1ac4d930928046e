#pragma once
// GapCounterList: a count per byte range of a file, bounded by the file's
// size, e.g. how many sources offer each range. A counter covers
// [start, end) and holds a signed count. Counters are kept in list order:
// a counter made for a stretch no counter covers goes to the tail, and the
// pieces of a split counter follow it directly.
//
// Counts of 1000 and 2000 are marks rather than sums: adding 1000 to a
// count above 999 changes nothing, a sum of 999 becomes 1000, and once a
// count is 2000 (or 2000 is added) it stays 2000 until 2000 is taken away,
// which brings it to 0.
//
// Every operation holds the list's recursive mutex; copyTo takes this list's
// mutex first, then the other's.

#include <cstdint>
#include <mutex>
#include <vector>

struct GapCounter {
    uint32_t start = 0;
    uint32_t end = 0;  // exclusive
    int32_t count = 0;
    bool operator==(const GapCounter&) const = default;
};

class GapCounterList {
public:
    static constexpr int32_t kMark = 1000;
    static constexpr int32_t kFull = 2000;

    explicit GapCounterList(uint32_t size) : size_(size) {}
    GapCounterList(const GapCounterList&) = delete;
    GapCounterList& operator=(const GapCounterList&) = delete;

    uint32_t size() const { return size_; }
    // A copy of the counters in list order.
    std::vector<GapCounter> counters() const;

    // Adds weight over [start, end), end clipped to the size. Counters are
    // split where the range begins and ends inside them; a stretch no counter
    // covers gets a new counter only for a positive weight. Afterwards
    // neighbouring counters that touch and hold equal counts are merged.
    void add(uint32_t start, uint32_t end, int32_t weight);
    // The count after weight is applied to count. A sum beyond the 32-bit
    // range stays at the range's end instead of wrapping to the other sign.
    static int32_t applied(int32_t count, int32_t weight);

    // One source more (or less) offers the gap.
    void addGap(uint32_t start, uint32_t end) { add(start, end, 1); }
    void removeGap(uint32_t start, uint32_t end) { add(start, end, -1); }
    // Marks of a range: kMark and kFull, set and taken away.
    void markRange(uint32_t start, uint32_t end) { add(start, end, kMark); }
    void unmarkRange(uint32_t start, uint32_t end) { add(start, end, -kMark); }
    void fillRange(uint32_t start, uint32_t end) { add(start, end, kFull); }
    void unfillRange(uint32_t start, uint32_t end) { add(start, end, -kFull); }

    // Appends a copy of every counter, in order, to the other list.
    void copyTo(GapCounterList& other) const;
    // "#   (start- end)   count" then "(n) (start-end) count" per counter.
    void dump() const;

private:
    void mergeNeighbours();

    const uint32_t size_;
    mutable std::recursive_mutex mutex_;
    std::vector<GapCounter> counters_;
};
