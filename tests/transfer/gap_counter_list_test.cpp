/*
 * Runs tables of weighted adds against a list of half-open byte ranges, each with a signed count,
 * and compares the whole result, order included. One table drives the list itself, another checks
 * the rule that joins a count with a weight without any list. The last test goes through the named
 * wrappers on one list, then copies that list into one already holding a counter and prints it, so
 * its later steps rest on the earlier ones.
 */
#include "transfer/partial/GapCounterList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "CapturingUI.h"

namespace {

using Counters = std::vector<GapCounter>;

struct Op {
    uint32_t start, end;
    int32_t weight;
};

struct Case {
    const char* name;
    std::vector<Op> ops;
    Counters after;  // in list order
};

}  // namespace

TEST(GapCounterList, WeightsSplitCountersAndMergeEqualNeighbours) {
    const Case cases[] = {
        {"one gap", {{100, 200, 1}}, {{100, 200, 1}}},
        {"overlap splits and appends the uncovered rest",
         {{100, 200, 1}, {150, 300, 1}},
         {{100, 150, 1}, {150, 200, 2}, {200, 300, 1}}},
        {"a range inside a counter splits it in three",
         {{0, 1000, 1}, {400, 600, 1000}},
         {{0, 400, 1}, {400, 600, 1001}, {600, 1000, 1}}},
        {"end clipped to the size", {{900, 5000, 1}}, {{900, 1000, 1}}},
        {"a start beyond the size does nothing", {{2000, 3000, 1}}, {}},
        {"a negative weight makes no counter", {{0, 100, -1}}, {}},
        {"a count brought to 0 stays", {{0, 100, 1}, {0, 100, -1}, {100, 200, 1}}, {{0, 100, 0}, {100, 200, 1}}},
        {"touching equal counters merge", {{0, 100, 1}, {100, 200, 1}}, {{0, 200, 1}}},
        {"pieces taken back to equal counts merge again",
         {{0, 1000, 1}, {400, 600, 1}, {400, 600, -1}},
         {{0, 1000, 1}}},
        {"stretches between counters go to the tail",
         {{500, 600, 1}, {0, 1000, 1}},
         {{500, 600, 2}, {0, 500, 1}, {600, 1000, 1}}},
        {"a full range ignores marks and single gaps",
         {{0, 100, 2000}, {0, 100, 1000}, {0, 100, 1}},
         {{0, 100, 2000}}},
        {"taking the full weight away empties it", {{0, 100, 5}, {0, 100, 2000}, {0, 100, -2000}}, {{0, 100, 0}}},
    };
    for (const Case& c : cases) {
        // A fresh list for each row, so no row sees another's counters. The size 1000 bounds the
        // ranges: 900-5000 is kept as 900-1000.
        GapCounterList list(1000);
        for (const Op& op : c.ops) list.add(op.start, op.end, op.weight);
        // Order counts here: adding 0-1000 over 500-600 raises that counter to 2 in place, then
        // appends 0-500 and 600-1000 behind it.
        EXPECT_EQ(list.counters(), c.after) << c.name;
    }
}

TEST(GapCounterList, MarksAreNotPlainSums) {
    struct Apply {
        int32_t count, weight, result;
    };
    // Ordinary sums hold at 999 + 1000 = 1999, but 1000 + 1000 stays 1000 and 998 + 1 gives 1000.
    // At 2000, neither 1 nor -1000 moves the count; -2000 brings it to 0.
    const Apply cases[] = {
        {0, 1, 1},        {5, 1000, 1005},   {999, 1000, 1999},  {1000, 1000, 1000}, {998, 1, 1000},
        {1000, -1, 1000}, {2000, 1, 2000},   {2000, -1000, 2000}, {3, 2000, 2000},  {2000, -2000, 0},
        {3, -2000, -1997}, {1001, -1000, 1}, {0, -1, -1},
        // A sum past the 32-bit range stops at its end rather than wrap to
        // the other sign.
        {INT32_MAX, 1, INT32_MAX}, {INT32_MIN, -1, INT32_MIN}, {INT32_MIN + 500, -1000, INT32_MIN},
        {INT32_MAX - 1, INT32_MAX, INT32_MAX},
    };
    for (const Apply& a : cases)
        EXPECT_EQ(GapCounterList::applied(a.count, a.weight), a.result) << a.count << " + " << a.weight;
}

TEST(GapCounterList, WrappersCopyAndDump) {
    GapCounterList list(500);
    list.addGap(0, 100);
    list.markRange(50, 100);
    list.fillRange(200, 300);
    list.unfillRange(200, 300);
    list.removeGap(0, 50);
    list.unmarkRange(50, 100);
    // 0-50 gains one gap and loses it again; 50-100 keeps its gap once the mark is gone. Counters
    // back at 0 remain listed.
    const Counters expected{{0, 50, 0}, {50, 100, 1}, {200, 300, 0}};
    EXPECT_EQ(list.counters(), expected);

    GapCounterList copy(500);
    copy.addGap(400, 500);
    // Copying appends: the target's own 400-500 stays first and the three copied counters follow
    // in their order.
    list.copyTo(copy);
    const Counters copied{{400, 500, 1}, {0, 50, 0}, {50, 100, 1}, {200, 300, 0}};
    EXPECT_EQ(copy.counters(), copied);

    CapturingUI ui;
    list.dump();
    const std::vector<std::string> lines{"#   (start- end)   count", "(1) (0-50) 0", "(2) (50-100) 1", "(3) (200-300) 0"};
    EXPECT_EQ(ui.lines, lines);
}
