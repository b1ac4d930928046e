#pragma once
// WrittenRanges: which sender wrote which bytes of a file, by the sender's
// id (FileSourceInterface::id()); bytes no sender is recorded for (written
// before a restart, or whose sender's record was given back) belong to
// kUnknown. Every byte has one writer at most, so the record is one map of
// runs over the file: a block written costs a look-up and touches only the
// runs it overlaps, however many writers there are. Neighbouring runs of
// one writer are joined, so the record grows with the number of places
// where writers alternate, not with the number of blocks written.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "transfer/partial/GapList.h"

class WrittenRanges {
public:
    // The writer of bytes whose sender is not recorded.
    static constexpr uint64_t kUnknown = 0;

    // A writer's bytes: who and where.
    struct Piece {
        uint64_t writer = kUnknown;
        Gap range;
        bool operator==(const Piece&) const = default;
    };

    // writer wrote [start, end): those bytes are its own from now on.
    void wrote(uint64_t writer, uint64_t start, uint64_t end);
    // The bytes of [0, size) that writer did not write (in order, merged).
    std::vector<Gap> notWrittenBy(uint64_t writer, uint64_t size) const;
    // The number of bytes writer wrote.
    uint64_t bytesOf(uint64_t writer) const;
    // The recorded writers (not kUnknown), in increasing order.
    std::vector<uint64_t> writers() const;
    // Whose the bytes in ranges are (in order; kUnknown's are not named).
    std::vector<Piece> piecesIn(const std::vector<Gap>& ranges) const;
    // Takes the record of the bytes in ranges out (they become no one's):
    // whose they were, to be given back by put.
    std::vector<Piece> take(const std::vector<Gap>& ranges);
    void put(const std::vector<Piece>& pieces);
    // The number of runs held (the record's size).
    size_t rangeCount() const { return runs_.size(); }
    bool empty() const { return runs_.empty(); }
    void clear();

private:
    struct Run {
        uint64_t end;
        uint64_t writer;
    };
    using Runs = std::map<uint64_t, Run>;  // start -> run; runs never overlap

    // A run that holds at strictly inside is cut in two there.
    void cutAt(uint64_t at);
    // Joins the run at `at` with the one before it when both are one writer's.
    void joinBefore(Runs::iterator at);

    Runs runs_;
    std::map<uint64_t, uint64_t> bytes_;  // writer -> bytes it holds
};
