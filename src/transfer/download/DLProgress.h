#pragma once
// DLProgress: the crumb table of one download. It decides which byte range
// a source asks its peer for next.
//
// The file is cut into crumbs of kCrumbSize bytes (the last may be shorter).
// For each crumb the table keeps
//   - its weight: -1 once the crumb is complete and verified, otherwise the
//     sum of what the sources that offer it contribute (never below 0). The
//     sum is kept while the crumb is complete, so that a crumb that fails
//     later and becomes missing again has the weight of its sources back,
//     and every source takes back exactly what it added;
//   - its missing ranges: the byte ranges (absolute offsets, end exclusive)
//     that are neither present nor handed out to a source, in list order.
// and a preference order of the crumbs: the first and the last crumb of the
// file first, then lower weight (rarer), then fewer missing bytes, ties in a
// shuffled order; complete crumbs last. The order is kept by a stable
// insertion sort after every change of weights or completeness, which costs
// one pass when little changed.
//
// Bit sets (a source's crumb map) must have exactly numCrumbs() bits; a null
// set or one of another size makes the operation do nothing.
//
// The table has no lock: the owning download serialises every call.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transfer/partial/GapList.h"

class PartialFile;
class boolarray;

// What the table tells the download that owns it.
class DLProgressOwner {
public:
    virtual ~DLProgressOwner() = default;
    // Something a viewer shows changed.
    virtual void countChange() = 0;
    // The table is damaged: the download must stop.
    virtual void pause() = 0;
};

class DLProgress {
public:
    static constexpr int32_t kComplete = -1;
    // A missing range shorter than this is joined with a range that
    // continues it before it is handed out (one upload block).
    static constexpr uint64_t kShortPiece = 10'240;

    explicit DLProgress(DLProgressOwner* owner = nullptr) : owner_(owner) {}
    DLProgress(const DLProgress&) = delete;
    DLProgress& operator=(const DLProgress&) = delete;
    virtual ~DLProgress() = default;

    void setOwner(DLProgressOwner* owner) { owner_ = owner; }

    // Rebuilds the table for a file of `size` bytes whose missing bytes are
    // `gaps` (the partial file's gap list, which must outlive the table or
    // the next init). A crumb without a gap is complete; a wholly missing
    // full-size crumb starts as two halves. Then a new shuffled order is
    // sorted. A size with more crumbs than a crumb map can hold gives an
    // empty table.
    void init(const GapList& gaps, uint64_t size);
    // The same over a partial file's gap list and size.
    void init(const PartialFile& file);

    uint32_t numCrumbs() const { return static_cast<uint32_t>(crumbs_.size()); }
    uint64_t fileSize() const { return size_; }

    // Adds delta to the sum of every crumb set in the map (a complete
    // crumb keeps its sum for when it is reset).
    void changeWeight(const boolarray* crumbs, int32_t delta);
    // Adds delta to the sum of crumb i.
    void changeCrumbWeight(uint32_t crumb, int32_t delta);
    // Moves a source's contribution from its old map to its new one: crumbs
    // only in the new map gain delta, crumbs only in the old one lose it.
    void changeCrumbs(const boolarray* oldCrumbs, const boolarray* newCrumbs, int32_t delta);
    // Marks the crumb complete (its missing list is left as it is).
    void gotCrumb(uint32_t crumb);
    // After a failed verification: the whole crumb is missing again, and a
    // complete crumb's weight is again the sum of its sources.
    void resetCrumb(uint32_t crumb);
    // Gives [start, end) back: it is cut out of the missing ranges of every
    // crumb it touches, and the gap list's gaps inside it are added again
    // (a complete crumb with a gap again is no longer complete).
    void refreshCrumbRange(uint64_t start, uint64_t end);

    int32_t getWeight(uint32_t crumb) const;
    // The missing ranges of a crumb, in list order (empty for a bad index).
    std::vector<Gap> missingRanges(uint32_t crumb) const;
    // The preference order (crumb indices, most wanted first).
    const std::vector<uint32_t>& order() const { return order_; }

    // The first range of the most wanted crumb that the map offers and that
    // still has a missing range. With maxLength 0, or when the range is not
    // longer, the whole range is taken out of the crumb's list; a longer
    // range gives its first maxLength bytes and keeps the rest. False when
    // no crumb qualifies.
    bool getNextRange(const boolarray* crumbs, uint64_t& start, uint64_t& end, uint64_t maxLength);
    // The same, passing over the crumbs avoid answers true for.
    bool getNextRange(const boolarray* crumbs, uint64_t& start, uint64_t& end, uint64_t maxLength,
                      const std::function<bool(uint32_t)>& avoid);
    // A run of contiguous missing ranges from a randomly chosen part (parts
    // tried in turn from there); the ranges of the run are taken out of
    // their lists. False when no part has a missing range.
    bool getRandomPartRange(uint64_t& start, uint64_t& end);

    // Some crumb still has a missing range.
    bool hasMissing() const;
    // No crumb has weight 0 (true for an empty table).
    bool allCrumbsAvailable() const;
    uint64_t crumbMissingBytes(uint32_t crumb) const;

    // "Progress Array:" with one line per crumb, "Preferred Array:" with one
    // line per position, on the console.
    void dump() const;
    // The same lines, for callers that print elsewhere.
    std::vector<std::string> dumpLines() const;

    // Negative: crumb a before crumb b; positive: b before a; 0: keep.
    int compareCrumbs(uint32_t a, uint32_t b) const;

private:
    struct Crumb {
        int32_t weight = 0;  // the sources' sum, complete or not
        bool complete = false;
        std::vector<Gap> missing;
    };
    // The sort key of a crumb, in the order of compareCrumbs.
    struct SortKey {
        uint32_t rank;  // 0 first crumb, 1 last crumb, 2 other, 3 complete
        int32_t weight;
        uint64_t missing;
        bool operator<(const SortKey& other) const;
    };

    uint64_t crumbStart(uint32_t crumb) const;
    uint64_t crumbEnd(uint32_t crumb) const;
    bool validMap(const boolarray* crumbs) const;
    // Adds delta and clamps at 0 with the error line; true when it changed.
    bool addWeight(Crumb& crumb, int32_t delta, const char* where);
    void shuffleOrder();
    void sortOrder();
    SortKey keyOf(uint32_t crumb) const;
    static void cutRange(std::vector<Gap>& missing, uint64_t start, uint64_t end);
    void countChange();
    // Reports a corrupt preference order and stops the download.
    void orderCorrupt();

    DLProgressOwner* owner_;
    const GapList* gaps_ = nullptr;
    uint64_t size_ = 0;
    std::vector<Crumb> crumbs_;
    std::vector<uint32_t> order_;
    // Scratch of sortOrder, kept to avoid allocating on every change.
    std::vector<SortKey> keys_;
    std::vector<uint32_t> scratch_;
};
