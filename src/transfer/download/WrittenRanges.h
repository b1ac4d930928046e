#pragma once
// WrittenRanges: which sender wrote which bytes of a file, by the sender's
// id (FileSourceInterface::id()); bytes no sender is recorded for (written
// before a restart, or whose sender's record was given back) belong to
// kUnknown. The ranges of one writer are kept merged, so the record grows
// with the number of places where writers alternate, not with the number
// of blocks written.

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
    // The recorded writers (not kUnknown).
    std::vector<uint64_t> writers() const;
    // Whose the bytes in ranges are (in order; kUnknown's are not named).
    std::vector<Piece> piecesIn(const std::vector<Gap>& ranges) const;
    // Takes the record of the bytes in ranges out (they become no one's):
    // whose they were, to be given back by put.
    std::vector<Piece> take(const std::vector<Gap>& ranges);
    void put(const std::vector<Piece>& pieces);
    // The number of merged ranges held (the record's size).
    size_t rangeCount() const;
    void clear() { byWriter_.clear(); }

private:
    using Ranges = std::map<uint64_t, uint64_t>;  // start -> end, merged
    static void erase(Ranges& ranges, uint64_t start, uint64_t end, std::vector<Gap>* removed);
    static void insert(Ranges& ranges, uint64_t start, uint64_t end);

    std::map<uint64_t, Ranges> byWriter_;
};
