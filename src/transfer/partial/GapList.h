#pragma once
// GapList: the byte ranges of a file that are still missing. A gap covers
// [start, end). The list keeps its gaps in insertion order, not sorted by
// offset: a new gap, and the remainder of a split gap, go to the tail. The
// operations keep the gaps from overlapping; gaps may touch.
//
// Every operation holds the list's recursive mutex for its whole run; an
// operation on two lists takes this list's mutex first, then the other's.
//
// Offsets are 64-bit in memory. The stream form keeps 32-bit fields.
//
// Stream form (little-endian): u16 count, then per gap u32 start, u32 end.

#include <cstdint>
#include <mutex>
#include <vector>

class i4_file;

struct Gap {
    uint64_t start = 0;
    uint64_t end = 0;  // exclusive
    uint64_t length() const { return end - start; }
    bool operator==(const Gap&) const = default;
};

class GapList {
public:
    GapList() = default;
    GapList(const GapList& other);
    GapList& operator=(const GapList& other);
    virtual ~GapList();

    // Frees every gap.
    void clear();
    // clear, then copies every gap of the other list.
    void assign(const GapList& other);
    // No gap is left.
    bool isComplete() const;
    uint32_t gapCount() const;
    // A copy of the gaps in list order.
    std::vector<Gap> gaps() const;

    // Some gap g has g.start <= start < g.end, or g.start < end <= g.end, or
    // lies inside [start, end).
    bool overlaps(uint64_t start, uint64_t end) const;
    // Appends to target, in list order, the part of every gap that meets
    // [start, end); returns how many gaps it appended.
    uint32_t collectGapsInRange(uint64_t start, uint64_t end, GapList& target) const;
    // Sum of the lengths of the gaps' intersections with [start, end).
    uint64_t missingBytesInRange(uint64_t start, uint64_t end) const;
    // The first gap in list order that holds start or end, clipped to
    // [start, end), into out; false (out untouched) when there is none.
    bool firstGapInRange(uint64_t start, uint64_t end, Gap& out) const;
    // Appends a copy of every gap, in order, to the other list.
    void copyTo(GapList& other) const;

    // Removes [start, end) from the gaps: a gap inside the range is deleted,
    // a gap the range cuts is trimmed, a gap holding the range in its middle
    // is split (the piece after the range goes to the tail).
    void fillRange(uint64_t start, uint64_t end);
    // Adds [start, end) as missing, merged with every gap that overlaps or
    // touches it; a new gap goes to the tail. Empty ranges change nothing.
    void addRange(uint64_t start, uint64_t end);
    // Appends [start, end) as it is, without merging (end <= start ignored).
    // For a list that is being built and normalised afterwards.
    void appendGap(uint64_t start, uint64_t end);
    // The gaps become [0, size) minus the old gaps.
    void invertToSize(uint64_t size);
    // Same number of gaps, and every gap of this list is in the other.
    bool equals(const GapList* other) const;
    // Every gap of the other list lies inside some gap of this one.
    bool covers(const GapList* other) const;
    // Merges gaps that overlap or touch until no such pair is left.
    void normalize();
    // Clips every gap to [0, size) and drops empty gaps; when some gaps
    // overlap, all are merged into sorted, separate gaps (otherwise the list
    // keeps its order). For gap lists read from outside.
    void clipAndNormalize(uint64_t size);

    // The stream form; readFrom clears the list first and lets the stream's
    // short-read error through. writeTo answers false when a gap does not
    // fit a 32-bit field or there are more than 65,535 gaps.
    bool writeTo(i4_file* stream) const;
    void readFrom(i4_file* stream);
    // "\n#   (start- end)" then "(n) (start-end)" per gap, on the console.
    void dump() const;

protected:
    std::recursive_mutex& gapMutex() const { return mutex_; }

private:
    // One removal pass of fillRange; true when it deleted a gap.
    bool fillPass(uint64_t start, uint64_t end);

    mutable std::recursive_mutex mutex_;
    std::vector<Gap> gaps_;
};
