/*
 * Checks a list of half-open byte ranges that are still missing, where filling removes bytes and
 * adding puts them back. Tables pin down the exact list order after each edit, then come range
 * queries, whole-list operations and a round trip through a stream. The last test applies random
 * edits to both the list and a flag per byte, and compares the two after every step, which checks
 * coverage but not order.
 */
#include "transfer/partial/GapList.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"

namespace {

// Appending stores each gap as given, without merging or sorting, so tests can build overlapping
// or touching gaps for the clean-up calls to work on.
GapList listOf(std::initializer_list<Gap> gaps) {
    GapList list;
    for (const Gap& g : gaps) list.appendGap(g.start, g.end);
    return list;
}

using Gaps = std::vector<Gap>;

struct Op {
    char kind;  // 'f' fillRange, 'a' addRange
    uint64_t start, end;
};

struct Case {
    const char* name;
    Gaps before;
    std::vector<Op> ops;
    Gaps after;  // in list order
};

}  // namespace

TEST(GapList, FillAndAddKeepInsertionOrderAndMergeRules) {
    // A fill inside a gap shortens it in place and sends the rest to the tail. A fill of 5-65 cuts
    // 0-10 to 0-5, drops the two gaps between, and cuts 60-70 to 65-70. An add that joins several
    // gaps leaves one in the place of the first.
    const Case cases[] = {
        {"fill whole", {{0, 1000}}, {{'f', 0, 1000}}, {}},
        {"fill middle splits, rest at tail", {{0, 1000}}, {{'f', 100, 200}}, {{0, 100}, {200, 1000}}},
        {"split piece goes behind later gaps", {{0, 1000}, {2000, 3000}}, {{'f', 100, 200}},
         {{0, 100}, {2000, 3000}, {200, 1000}}},
        {"front then tail", {{0, 1000}}, {{'f', 0, 100}, {'f', 900, 1000}}, {{100, 900}}},
        {"fill across several gaps", {{0, 10}, {20, 30}, {40, 50}, {60, 70}}, {{'f', 5, 65}},
         {{0, 5}, {65, 70}}},
        {"fill outside every gap", {{10, 20}}, {{'f', 0, 10}, {'f', 20, 30}}, {{10, 20}}},
        {"empty fill", {{0, 100}}, {{'f', 50, 50}}, {{0, 100}}},
        {"add merges touching on both sides", {{0, 100}, {200, 1000}}, {{'a', 100, 200}}, {{0, 1000}}},
        {"add inside changes nothing", {{0, 1000}}, {{'a', 10, 20}}, {{0, 1000}}},
        {"add apart appends", {{0, 1000}}, {{'a', 2000, 2100}}, {{0, 1000}, {2000, 2100}}},
        {"add swallows inner gaps", {{10, 20}, {30, 40}, {100, 200}}, {{'a', 0, 50}}, {{0, 50}, {100, 200}}},
        {"add overlapping end of one and start of another", {{0, 10}, {20, 30}}, {{'a', 5, 25}}, {{0, 30}}},
        {"add to empty list", {}, {{'a', 5, 6}}, {{5, 6}}},
        {"empty add", {}, {{'a', 5, 5}}, {}},
    };
    for (const Case& c : cases) {
        GapList list;
        for (const Gap& g : c.before) list.appendGap(g.start, g.end);
        for (const Op& op : c.ops) {
            if (op.kind == 'f')
                list.fillRange(op.start, op.end);
            else
                list.addRange(op.start, op.end);
        }
        EXPECT_EQ(list.gaps(), c.after) << c.name;
        EXPECT_EQ(list.isComplete(), c.after.empty()) << c.name;
    }
}

TEST(GapList, QueriesOverRanges) {
    const GapList g = listOf({{10, 20}, {40, 100}});
    struct OverlapCase {
        uint64_t start, end;
        // Ends are exclusive: 0-10 only touches the gap 10-20, while 0-11 shares byte 10 with it.
        bool expected;
    } overlapCases[] = {{0, 10, false}, {0, 11, true}, {0, 30, true}, {20, 40, false}, {19, 20, true},
                        {100, 200, false}, {99, 200, true}, {0, 1000, true}};
    for (const auto& c : overlapCases)
        EXPECT_EQ(g.overlaps(c.start, c.end), c.expected) << c.start << "-" << c.end;

    GapList target = listOf({{500, 600}});
    // Pieces are clipped to the range and appended behind what the target holds, so 40-100 arrives
    // as 40-50. The result counts the pieces added, not the target's size.
    EXPECT_EQ(g.collectGapsInRange(0, 50, target), 2u);
    EXPECT_EQ(target.gaps(), (Gaps{{500, 600}, {10, 20}, {40, 50}}));
    EXPECT_EQ(g.collectGapsInRange(20, 40, target), 0u);

    EXPECT_EQ(g.missingBytesInRange(0, 50), 20u);
    // 5 bytes from 15-20 plus 60 from 40-100.
    EXPECT_EQ(g.missingBytesInRange(15, 1000), 65u);

    // Preset to 7 to show that a failed search leaves the output untouched; a hit is clipped to
    // the range, so 40-100 comes back as 50-100.
    Gap out{7, 7};
    EXPECT_FALSE(g.firstGapInRange(20, 30, out));
    EXPECT_EQ(out, (Gap{7, 7}));
    ASSERT_TRUE(g.firstGapInRange(50, 200, out));
    EXPECT_EQ(out, (Gap{50, 100}));
}

TEST(GapList, CompareInvertNormalizeAndStream) {
    GapList a = listOf({{0, 10}, {20, 30}});
    GapList b = listOf({{20, 30}, {0, 10}});
    // Equality ignores list order, and a null list equals nothing.
    EXPECT_TRUE(a.equals(&b));
    EXPECT_FALSE(a.equals(nullptr));
    GapList wide = listOf({{0, 30}});
    EXPECT_TRUE(wide.covers(&a));
    EXPECT_FALSE(a.covers(&wide));

    // Inverting works in place: the gaps become the stretches of 0-40 that were not gaps before.
    a.invertToSize(40);
    EXPECT_EQ(a.gaps(), (Gaps{{10, 20}, {30, 40}}));

    GapList messy = listOf({{50, 60}, {0, 10}, {10, 20}, {55, 70}, {100, 110}});
    messy.normalize();
    GapList tidy = listOf({{0, 20}, {50, 70}, {100, 110}});
    EXPECT_TRUE(messy.equals(&tidy));

    GapList hostile = listOf({{900, 5000}, {0, 10}, {5, 20}, {2000, 3000}, {20, 30}});
    // These gaps overlap, so they are merged and sorted as well as cut: 2000-3000 lies past the
    // size and vanishes, and 0-10, 5-20 and 20-30 become 0-30.
    hostile.clipAndNormalize(1000);
    EXPECT_EQ(hostile.gaps(), (Gaps{{0, 30}, {900, 1000}}));
    GapList sound = listOf({{500, 600}, {0, 10}, {10, 20}, {900, 1200}});
    // Without overlaps only the end is cut; the order and the touching pair 0-10, 10-20 stay as
    // they were.
    sound.clipAndNormalize(1000);
    EXPECT_EQ(sound.gaps(), (Gaps{{500, 600}, {0, 10}, {10, 20}, {900, 1000}}));

    i4SelfCleaningRamFile stream(0, 64);
    ASSERT_TRUE(tidy.writeTo(&stream));
    // A 16-bit count, then 8 bytes for each of the three gaps.
    EXPECT_EQ(stream.size(), 2 + 3 * 8);
    stream.seek(0);
    // Starts with a gap of its own to show that reading replaces the content instead of adding to
    // it.
    GapList back = listOf({{1, 2}});
    back.readFrom(&stream);
    EXPECT_EQ(back.gaps(), tidy.gaps());

    stream.seek(0);
    GapList cut;
    i4SelfCleaningRamFile shortStream(0, 64);
    // The count promises two gaps but only 4 bytes follow, so reading must throw.
    shortStream.write_16(2);
    shortStream.write_32(0);
    shortStream.seek(0);
    EXPECT_THROW(cut.readFrom(&shortStream), i4_err);
}

// The gap list against a plain model: one flag per byte.
TEST(GapList, RandomFillAndAddMatchAByteModel) {
    // A fixed seed makes a failure repeatable from the round and step in its message.
    std::mt19937 rng(20261212);
    for (int round = 0; round < 200; ++round) {
        const uint64_t size = 1 + rng() % 300;
        std::vector<bool> missing(size, true);
        GapList list;
        list.appendGap(0, size);
        for (int step = 0; step < 60; ++step) {
            // Taking the remainder by size + 1 lets a bound equal the size, so whole-file and
            // empty ranges both occur.
            uint64_t s = rng() % (size + 1), e = rng() % (size + 1);
            if (s > e) std::swap(s, e);
            const bool fill = rng() % 3 != 0;
            if (fill)
                list.fillRange(s, e);
            else
                list.addRange(s, e);
            for (uint64_t i = s; i < e; ++i) missing[i] = !fill;

            // Rebuilds the flags from the gaps. A byte seen twice means overlapping gaps, which
            // comparing the flags alone would not reveal.
            std::vector<bool> seen(size, false);
            const Gaps gaps = list.gaps();
            for (const Gap& g : gaps) {
                ASSERT_LT(g.start, g.end);
                ASSERT_LE(g.end, size);
                for (uint64_t i = g.start; i < g.end; ++i) {
                    ASSERT_FALSE(seen[i]) << "overlapping gaps at " << i;
                    seen[i] = true;
                }
            }
            ASSERT_EQ(seen, missing) << "round " << round << " step " << step;
            ASSERT_EQ(list.isComplete(), std::find(missing.begin(), missing.end(), true) == missing.end());
            // The start is below the size, so the divisor is at least 1 and the query never empty:
            // with size 10 and start 7, the end falls in 8 to 10.
            const uint64_t qs = rng() % size, qe = qs + 1 + rng() % (size - qs);
            bool any = false;
            uint64_t count = 0;
            for (uint64_t i = qs; i < qe; ++i) {
                any = any || missing[i];
                count += missing[i];
            }
            ASSERT_EQ(list.overlaps(qs, qe), any);
            ASSERT_EQ(list.missingBytesInRange(qs, qe), count);
        }
    }
}
