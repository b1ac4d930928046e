/*
 * Pins down how a download picks the missing bytes to ask for next. A table built from a gap list
 * keeps each 486,400-byte crumb's missing ranges, a weight summed over the sources that offer it,
 * and one preference order over the crumbs. The tests follow its cycle: init reads the gaps,
 * source maps raise and lower weights, getNextRange or getRandomPartRange takes ranges out, and
 * refreshCrumbRange puts back what is still a gap. The table goes on reading the same gap list
 * after init, so gaps are filled first and refreshed second. Where a shuffle decides, results are
 * compared as sets or sorted copies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "CapturingUI.h"
#include "core/bits/boolarray.h"
#include "core/hash/FileHash.h"
#include "i4min/time/i4_time.h"
#include "transfer/download/DLProgress.h"
#include "transfer/partial/GapList.h"

// GoogleTest finds this by argument-dependent lookup, which does not see into the unnamed
// namespace below, so it has to stay outside it. Without it a failed comparison of ranges would
// not print in this half-open form.
void PrintTo(const Gap& gap, std::ostream* out) { *out << "[" << gap.start << ", " << gap.end << ")"; }

namespace {

// Turns the table's callbacks into counts and does nothing else, so a test can tell how many times
// init reported a change.
class CountingOwner : public DLProgressOwner {
public:
    void countChange() override { ++changes; }
    void pause() override { ++pauses; }
    int changes = 0;
    int pauses = 0;
};

// Only the listed bits are set; the rest rely on a new boolarray starting all clear, as do the
// maps called `none` further down.
boolarray mapOf(uint32_t count, std::initializer_list<uint32_t> set) {
    boolarray map(count);
    for (uint32_t i : set) map.set(i, true);
    return map;
}

boolarray fullMap(uint32_t count) {
    boolarray map(count);
    map.fill(true);
    return map;
}

// A table over `gaps` with the owner attached.
struct Table {
    // Starts with the whole file missing and leaves init to the caller, so a test can fill gaps in
    // between. The owner is attached here, before init, because init itself reports a change that
    // is counted.
    explicit Table(uint64_t size) : fileSize(size) {
        gaps.addRange(0, size);
        progress.setOwner(&owner);
    }
    void init() { progress.init(gaps, fileSize); }

    uint64_t fileSize;
    GapList gaps;
    // Declared before progress, as gaps is: members are destroyed in reverse order, so what the
    // table points to outlives it.
    CountingOwner owner;
    DLProgress progress;
};

constexpr uint64_t C = kCrumbSize;
constexpr uint64_t H = kCrumbSize / 2;

// Only a crumb that is both full-sized and wholly missing is split. For 1,000,000 bytes, crumbs 0
// and 1 become halves of 243,200 bytes, while the last crumb has just 27,200 bytes (972,800 to
// 1,000,000) and stays one range. Ten bytes present in a crumb are enough to prevent the split.
TEST(DLProgress, InitSplitsWhollyMissingFullCrumbsInHalves) {
    struct Case {
        const char* what;
        uint64_t size;
        std::vector<Gap> present;  // filled before init
        std::vector<std::vector<Gap>> missing;
        // 0 is a missing crumb that no source offers yet; -1 marks a complete one.
        std::vector<int32_t> weights;
    };
    const Case cases[] = {
        {"fresh 1,000,000 bytes", 1'000'000, {},
         {{{0, H}, {H, C}}, {{C, C + H}, {C + H, 2 * C}}, {{972'800, 1'000'000}}}, {0, 0, 0}},
        {"one byte", 1, {}, {{{0, 1}}}, {0}},
        {"exactly one crumb", C, {}, {{{0, H}, {H, C}}}, {0}},
        {"one crumb and a byte", C + 1, {}, {{{0, H}, {H, C}}, {{C, C + 1}}}, {0, 0}},
        {"a crumb with data is not split", 2 * C, {{0, 10}},
         {{{10, C}}, {{C, C + H}, {C + H, 2 * C}}}, {0, 0}},
        {"a present crumb is complete", 2 * C, {{C, 2 * C}}, {{{0, H}, {H, C}}, {}}, {0, -1}},
        {"holes keep their list order", C, {{100, 200}, {300, 400}},
         {{{0, 100}, {200, 300}, {400, C}}}, {0}},
        {"empty file", 0, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table t(c.size);
        for (const Gap& p : c.present) t.gaps.fillRange(p.start, p.end);
        t.init();
        ASSERT_EQ(t.progress.numCrumbs(), c.missing.size());
        for (uint32_t i = 0; i < c.missing.size(); ++i) {
            EXPECT_EQ(t.progress.missingRanges(i), c.missing[i]) << "crumb " << i;
            EXPECT_EQ(t.progress.getWeight(i), c.weights[i]) << "crumb " << i;
        }
        // One report for each init, however many crumbs there are, and also for the empty file.
        EXPECT_EQ(t.owner.changes, 1);
        // Crumbs that compare equal come in shuffled order, so the test only asks that each index
        // appears exactly once.
        std::vector<uint32_t> sorted = t.progress.order();
        std::sort(sorted.begin(), sorted.end());
        for (uint32_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
    }
}

// The ranking is: first and last crumb, then lower weight, then fewer missing bytes, with complete
// crumbs behind all others. Weights end as 5, 3, 2, 2 for crumbs 1 to 4, so 3 and 4 come before 2,
// and 2 before 1.
TEST(DLProgress, OrderPutsEndsFirstThenRareThenNearlyDoneAndCompleteLast) {
    // Six crumbs; crumb 3 misses fewer bytes than crumb 4 in the first case,
    // the same in the second (the shuffle decides between them).
    std::set<std::vector<uint32_t>> tieOrders;
    // Many seeds are needed because a single run shows just one outcome of the tie. All other
    // places are fixed, so tieOrders can hold two orders at most, and the final check wants both.
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        i4_seed_random(seed);
        for (bool equalMissing : {false, true}) {
            Table t(6 * C);
            // Leaves crumb 3 with 485,400 missing bytes against 486,400 in crumb 4; at equal
            // weight that difference alone puts 3 first.
            if (!equalMissing) t.gaps.fillRange(3 * C, 3 * C + 1000);
            t.init();
            const boolarray one = mapOf(6, {1});
            const boolarray two = mapOf(6, {1, 2});
            const boolarray three = mapOf(6, {1, 2, 3, 4});
            // Crumbs 0 and 5 get large weights: they still come first.
            t.progress.changeCrumbWeight(0, 50);
            // Crumb 5 is lighter than crumb 0 (40 against 50) and still has to come second, so
            // weight does not rank the two ends against each other.
            t.progress.changeCrumbWeight(5, 40);
            t.progress.changeWeight(&three, 2);   // 1..4: 2
            t.progress.changeWeight(&two, 1);     // 1, 2: 3
            t.progress.changeWeight(&one, 2);     // 1: 5
            const std::vector<uint32_t>& order = t.progress.order();
            ASSERT_EQ(order.size(), 6u);
            EXPECT_EQ(order[0], 0u);
            EXPECT_EQ(order[1], 5u);
            EXPECT_EQ(order[4], 2u);
            EXPECT_EQ(order[5], 1u);
            if (!equalMissing) {
                EXPECT_EQ(order[2], 3u);
                EXPECT_EQ(order[3], 4u);
            } else {
                EXPECT_EQ((std::set<uint32_t>{order[2], order[3]}), (std::set<uint32_t>{3, 4}));
                tieOrders.insert(order);
            }

            // A complete crumb 0 goes to the end with the other complete
            // crumbs.
            t.progress.gotCrumb(0);
            t.progress.gotCrumb(2);
            // With crumb 0 complete the other end moves to the front. Which of the two complete
            // crumbs comes last is left open, hence the set.
            EXPECT_EQ(t.progress.order()[0], 5u);
            const std::set<uint32_t> tail{t.progress.order()[4], t.progress.order()[5]};
            EXPECT_EQ(tail, (std::set<uint32_t>{0, 2}));
        }
    }
    EXPECT_EQ(tieOrders.size(), 2u) << "the shuffle never decided a tie both ways";
}

// After every change the order is what a stable insertion sort of the
// previous order gives, the tie-break therefore staying the shuffle's.
TEST(DLProgress, OrderAfterEveryChangeIsTheStableSortOfThePreviousOrder) {
    // A fixed seed makes a failing step repeatable.
    i4_seed_random(7);
    const uint32_t n = 300;
    Table t(n * C - 5);
    // Every seventh crumb already has 4,997 bytes, so it is not split and misses fewer bytes than
    // its neighbours. Otherwise nearly all crumbs would tie on missing bytes and that criterion
    // would hardly be exercised.
    for (uint32_t i = 0; i < n; i += 7) t.gaps.fillRange(i * C + 3, i * C + 5000);
    t.init();
    for (int step = 0; step < 400; ++step) {
        const std::vector<uint32_t> before = t.progress.order();
        boolarray map(n);
        // 0 gives an empty map, 1 sets about a third of the bits, 2 about two thirds, and 3 sets
        // them all.
        const int density = i4_random(4);  // sometimes empty, sometimes full
        for (uint32_t i = 0; i < n; ++i) map.set(i, density == 3 || i4_random(3) < density);
        switch (i4_random(5)) {
            case 0: t.progress.changeWeight(&map, i4_random(7) - 3); break;
            case 1: t.progress.changeCrumbWeight(i4_random(n), i4_random(9) - 4); break;
            case 2: t.progress.gotCrumb(i4_random(n)); break;
            case 3: t.progress.resetCrumb(i4_random(n)); break;
            default: {
                boolarray other(n);
                other.randomize();
                t.progress.changeCrumbs(&map, &other, i4_random(5));
            }
        }
        // Sorts the order saved before the change, using compareCrumbs as it answers after the
        // change. Swapping only on a result above 0 leaves equal crumbs where they were; with >=
        // the expected order would reverse ties and the test would fail.
        std::vector<uint32_t> expected = before;
        for (size_t i = 1; i < expected.size(); ++i)
            for (size_t j = i; j > 0 && t.progress.compareCrumbs(expected[j - 1], expected[j]) > 0; --j)
                std::swap(expected[j - 1], expected[j]);
        ASSERT_EQ(t.progress.order(), expected) << "step " << step;
    }
}

// The table is fresh in most cases, so crumb 0 leads the order and is served first if the map
// offers it. With a limit of 184,320 the first half is cut, its remaining 58,880 bytes stay at the
// front of the list, and the second half is untouched.
TEST(DLProgress, GetNextRangeHandsOutRangesOfOfferedCrumbs) {
    struct Case {
        const char* what;
        uint64_t size;
        std::vector<uint32_t> complete;
        std::vector<uint32_t> offered;  // empty: a map of the wrong size
        bool wrongSize;
        // 0 means no limit: the whole first range is handed out.
        uint64_t maxLength;
        bool found;
        Gap range;
        std::vector<Gap> left;  // the chosen crumb's list afterwards
    };
    const Case cases[] = {
        {"first crumb, length cut", 3 * C, {}, {0, 1, 2}, false, 184'320, true, {0, 184'320},
         {{184'320, H}, {H, C}}},
        {"whole range with length 0", 3 * C, {}, {0, 1, 2}, false, 0, true, {0, H}, {{H, C}}},
        {"range as long as the limit", 3 * C, {}, {0}, false, H, true, {0, H}, {{H, C}}},
        {"the source lacks the ends", 3 * C, {}, {1}, false, 0, true, {C, C + H}, {{C + H, 2 * C}}},
        {"only complete crumbs offered", 3 * C, {1}, {1}, false, 0, false, {}, {}},
        {"nothing offered", 3 * C, {}, {}, false, 0, false, {}, {}},
        {"map of the wrong size", 3 * C, {}, {}, true, 0, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table t(c.size);
        for (uint32_t i : c.complete) t.gaps.fillRange(i * C, (i + 1) * C);
        t.init();
        boolarray map(c.wrongSize ? 2 : t.progress.numCrumbs());
        for (uint32_t i : c.offered) map.set(i, true);
        // All bits are set so that the refusal can only come from the size, 2 bits for 3 crumbs,
        // and not from a lack of offered crumbs.
        if (c.wrongSize) map.fill(true);
        // 77 is a marker: a call that finds nothing must leave start as it was.
        uint64_t start = 77, end = 77;
        EXPECT_EQ(t.progress.getNextRange(&map, start, end, c.maxLength), c.found);
        if (!c.found) {
            EXPECT_EQ(start, 77u);
            continue;
        }
        EXPECT_EQ((Gap{start, end}), c.range);
        // Dividing by the crumb size gives the crumb the range came from; only its list should
        // have shrunk.
        EXPECT_EQ(t.progress.missingRanges(static_cast<uint32_t>(start / C)), c.left);
    }
}

TEST(DLProgress, HandedOutRangesAreNotHandedOutAgainUntilGivenBack) {
    Table t(C);
    t.init();
    const boolarray map = fullMap(1);
    uint64_t s1, e1, s2, e2, s3, e3;
    ASSERT_TRUE(t.progress.getNextRange(&map, s1, e1, 0));
    ASSERT_TRUE(t.progress.getNextRange(&map, s2, e2, 0));
    EXPECT_FALSE(t.progress.getNextRange(&map, s3, e3, 0));
    // The gap list still holds the whole crumb here. In this table "missing" means not yet handed
    // out, so it can be false long before the data arrives.
    EXPECT_FALSE(t.progress.hasMissing());

    // The first request failed: its range comes back from the gap list.
    t.progress.refreshCrumbRange(s1, e1);
    ASSERT_TRUE(t.progress.getNextRange(&map, s3, e3, 0));
    EXPECT_EQ((Gap{s3, e3}), (Gap{s1, e1}));

    // Data arrived for half of the second range before it was given back:
    // only what is still a gap returns.
    t.gaps.fillRange(s2, s2 + 1000);
    t.progress.refreshCrumbRange(s2, e2);
    EXPECT_EQ(t.progress.missingRanges(0), (std::vector<Gap>{{s2 + 1000, e2}}));
}

// A refresh first cuts the range out of the crumb's list, then appends whatever the gap list still
// has inside it. In the first case 0-1000 loses 400-600: 0-400 keeps its place and the tail
// 600-1000 goes behind 2000-3000. With nothing present, 200-800 is cut out and comes back last.
TEST(DLProgress, RefreshCutsTheRangeOutOfTheMissingList) {
    // The crumb starts with `initial` missing (the gap list); then `present`
    // is filled and [from, to) refreshed.
    struct Case {
        const char* what;
        std::vector<Gap> initial;
        Gap present;
        Gap refresh;
        std::vector<Gap> after;
    };
    const Case cases[] = {
        {"cut in the middle: the tail goes last", {{0, 1000}, {2000, 3000}}, {400, 600}, {400, 600},
         {{0, 400}, {2000, 3000}, {600, 1000}}},
        {"cut at the start", {{0, 1000}}, {0, 300}, {0, 300}, {{300, 1000}}},
        {"cut over the end", {{0, 1000}}, {700, 1500}, {700, 1500}, {{0, 700}}},
        {"cut over several ranges", {{0, 100}, {200, 300}, {400, 500}}, {50, 450}, {50, 450},
         {{0, 50}, {450, 500}}},
        {"nothing present: the gaps come back in gap-list order", {{0, 1000}}, {0, 0}, {200, 800},
         {{0, 200}, {800, 1000}, {200, 800}}},
        {"empty range", {{0, 1000}}, {0, 0}, {500, 500}, {{0, 1000}}},
        {"past the file", {{0, 1000}}, {0, 0}, {5 * C, 6 * C}, {{0, 1000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built without Table, whose gaps start as the whole file. A few hundred or thousand
        // missing bytes in a crumb of 486,400 also keep init from splitting it, so the list starts
        // equal to `initial`.
        GapList gaps;
        for (const Gap& g : c.initial) gaps.appendGap(g.start, g.end);
        DLProgress progress;
        progress.init(gaps, C);
        ASSERT_EQ(progress.missingRanges(0), c.initial);
        gaps.fillRange(c.present.start, c.present.end);
        progress.refreshCrumbRange(c.refresh.start, c.refresh.end);
        EXPECT_EQ(progress.missingRanges(0), c.after);
    }
}

TEST(DLProgress, ARangeOverTwoCrumbsReturnsToBoth) {
    Table t(3 * C);
    t.init();
    const boolarray map = fullMap(3);
    uint64_t start, end;
    // Hand out everything, then give back a range that crosses crumbs 0-1.
    while (t.progress.getNextRange(&map, start, end, 0)) {}
    // No data arrived, so all 200 bytes are still gaps. They are divided at the border, 100 to
    // each crumb, because a crumb's list holds only its own bytes.
    t.progress.refreshCrumbRange(C - 100, C + 100);
    EXPECT_EQ(t.progress.missingRanges(0), (std::vector<Gap>{{C - 100, C}}));
    EXPECT_EQ(t.progress.missingRanges(1), (std::vector<Gap>{{C, C + 100}}));
    EXPECT_TRUE(t.progress.missingRanges(2).empty());
}

TEST(DLProgress, WeightsNeverGoBelowZeroAndCompleteCrumbsKeepTheirs) {
    // Never passed on: it collects messages simply by existing, so it must be constructed before
    // the calls whose errors are checked.
    CapturingUI ui;
    Table t(4 * C);
    t.gaps.fillRange(3 * C, 4 * C);
    t.init();
    const boolarray all = fullMap(4);
    t.progress.changeWeight(&all, 2);
    EXPECT_EQ(t.progress.getWeight(0), 2);
    EXPECT_EQ(t.progress.getWeight(3), -1);
    // 2 - 3 would be -1, so each of the four sums is held at 0 and reported once. The complete
    // crumb reads -1 before and after, which is its mark and not its sum.
    t.progress.changeWeight(&all, -3);
    EXPECT_EQ(t.progress.getWeight(0), 0);
    EXPECT_EQ(t.progress.getWeight(3), -1);
    // The complete crumb keeps its sum too, and it went below 0 as well.
    EXPECT_EQ(ui.errors, std::vector<std::string>(4, "DLProgress::changeWeight\n"));
    EXPECT_FALSE(t.progress.allCrumbsAvailable());

    ui.errors.clear();
    t.progress.changeCrumbs(&all, &all, 5);  // same maps: nothing moves
    const boolarray none(4);
    t.progress.changeCrumbs(&none, &all, 4);
    // 4, not 3: the earlier underflow was really cut to 0 and left no hidden debt of -1 to be paid
    // off by the next source.
    EXPECT_EQ(t.progress.getWeight(1), 4);
    EXPECT_TRUE(t.progress.allCrumbsAvailable());
    // Taking 6 from 4 underflows again, this time through a map change, and is reported under that
    // method's name.
    t.progress.changeCrumbs(&all, &none, 6);
    EXPECT_EQ(t.progress.getWeight(1), 0);
    EXPECT_EQ(ui.errors, std::vector<std::string>(4, "DLProgress::changeCrumbs\n"));

    // Maps of another size or none do nothing; bad indices are reported.
    ui.errors.clear();
    const boolarray small(3);
    t.progress.changeWeight(&small, 1);
    t.progress.changeWeight(nullptr, 1);
    t.progress.changeCrumbs(&none, &small, 1);
    EXPECT_EQ(t.progress.getWeight(0), 0);
    // Index 4 is one past the last crumb, 3, so this and the next call test the exact bound, while
    // 9 is well outside it.
    t.progress.changeCrumbWeight(4, 1);
    t.progress.gotCrumb(4);
    t.progress.resetCrumb(9);
    EXPECT_EQ(ui.lines, std::vector<std::string>{"Problem DLProgress::changeWeight2"});
    EXPECT_EQ(ui.errors, (std::vector<std::string>{"ERROR: DLProgress::gotCrumb(4) 4\n",
                                                   "ERROR: DLProgress::resetCrumb(9) 4\n"}));
}

// A source adds its weight to the crumbs of its map and takes exactly that
// back when its state, its map or the source itself goes, whatever the
// crumbs went through meanwhile: verified, failed and reset, in any order.
// The crumb reset has the weight of the sources that still offer it.
TEST(DLProgress, ASourceTakesBackWhatItAddedWhateverItsCrumbsWentThrough) {
    // Got and Reset act on crumb 1 alone; the other steps add or take 6 on crumbs 1 and 2. Crumb 2
    // therefore shows the same bookkeeping without ever being complete.
    enum Step { Add, Take, MoveIn, MoveOut, Got, Reset };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int32_t weightAfterReset;  // of crumb 1 right after the last Reset
    };
    const Case cases[] = {
        {"verified, then failed", {Add, Got, Reset, Take}, 6},
        {"added while complete", {Got, Add, Reset, Take}, 6},
        {"map moved while complete", {Got, MoveIn, Reset, MoveOut}, 6},
        {"verified, failed, verified, failed", {Add, Got, Reset, Got, Reset, Take}, 6},
        {"gone while complete", {Add, Got, Take, Reset}, 0},
        {"map moved out while complete", {MoveIn, Got, MoveOut, Reset}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingUI ui;
        Table t(4 * C);
        t.init();
        const boolarray none(4);
        const boolarray map = mapOf(4, {1, 2});
        // A second source of weight 1 offers crumb 1 throughout.
        const boolarray other = mapOf(4, {1});
        t.progress.changeWeight(&other, 1);
        // A value getWeight does not give in these tests, so a case that never reached a Reset
        // would fail instead of passing by chance.
        int32_t afterReset = -2;
        for (const Step step : c.steps) {
            switch (step) {
            case Add: t.progress.changeWeight(&map, 6); break;
            case Take: t.progress.changeWeight(&map, -6); break;
            case MoveIn: t.progress.changeCrumbs(&none, &map, 6); break;
            case MoveOut: t.progress.changeCrumbs(&map, &none, 6); break;
            case Got: t.progress.gotCrumb(1); break;
            case Reset:
                t.progress.resetCrumb(1);
                afterReset = t.progress.getWeight(1);
                break;
            }
        }
        // The 1 is the second source's weight. In "gone while complete" the hidden sum goes 1, 7,
        // 1 while the crumb is complete, so the reset shows 1; in "added while complete" it shows
        // 7.
        EXPECT_EQ(afterReset, c.weightAfterReset + 1);
        EXPECT_EQ(t.progress.getWeight(1), 1);
        EXPECT_EQ(t.progress.getWeight(2), 0);
        t.progress.changeWeight(&other, -1);
        EXPECT_EQ(t.progress.getWeight(1), 0);
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(ui.errors.empty()) << ui.errors.front();
    }
}

// Crumb 0 is reset without having been complete and keeps its weight of 7, while crumb 2 goes from
// -1 back to its sum of 0. In both, the result is one range, whereas init would have split crumb 0
// in halves.
TEST(DLProgress, ResetCrumbMakesTheWholeCrumbMissing) {
    Table t(2 * C + 10);
    t.init();
    t.progress.changeCrumbWeight(0, 7);
    t.progress.resetCrumb(0);
    EXPECT_EQ(t.progress.getWeight(0), 7);
    EXPECT_EQ(t.progress.missingRanges(0), (std::vector<Gap>{{0, C}}));  // no split
    t.progress.gotCrumb(2);
    EXPECT_EQ(t.progress.getWeight(2), -1);
    t.progress.resetCrumb(2);
    EXPECT_EQ(t.progress.getWeight(2), 0);
    EXPECT_EQ(t.progress.missingRanges(2), (std::vector<Gap>{{2 * C, 2 * C + 10}}));
}

TEST(DLProgress, RandomPartRangeIsARunOfMissingBytes) {
    // Two parts; only part 1 misses data, in three pieces, two of them
    // adjacent across a crumb border.
    const uint64_t size = 2 * kPartSize;
    // The part is picked at random, but only part 1 has anything missing, so every seed must give
    // the same two runs in the same order.
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        i4_seed_random(seed);
        GapList gaps;
        gaps.appendGap(kPartSize + C - 500, kPartSize + C);
        gaps.appendGap(kPartSize + C, kPartSize + C + 700);
        gaps.appendGap(kPartSize + 3 * C, kPartSize + 3 * C + 10);
        DLProgress progress;
        progress.init(gaps, size);
        uint64_t start, end;
        ASSERT_TRUE(progress.getRandomPartRange(start, end));
        // The run joins two ranges kept under different crumbs, 500 bytes before the border and
        // 700 after it, into one of 1,200 bytes.
        EXPECT_EQ((Gap{start, end}), (Gap{kPartSize + C - 500, kPartSize + C + 700}));
        ASSERT_TRUE(progress.getRandomPartRange(start, end));
        EXPECT_EQ((Gap{start, end}), (Gap{kPartSize + 3 * C, kPartSize + 3 * C + 10}));
        EXPECT_FALSE(progress.getRandomPartRange(start, end));
        EXPECT_FALSE(progress.hasMissing());
    }

    // Ranges of one crumb that do not join: each call hands out one run
    // and nothing that is present.
    GapList holes;
    // The 100 present bytes between the two holes end the first run; a range from 100 to 400 would
    // ask for data already there.
    holes.appendGap(100, 200);
    holes.appendGap(300, 400);
    DLProgress progress;
    progress.init(holes, 1000);
    uint64_t start, end;
    ASSERT_TRUE(progress.getRandomPartRange(start, end));
    EXPECT_EQ((Gap{start, end}), (Gap{100, 200}));
    ASSERT_TRUE(progress.getRandomPartRange(start, end));
    EXPECT_EQ((Gap{start, end}), (Gap{300, 400}));
    EXPECT_FALSE(progress.getRandomPartRange(start, end));

    // A table that was never initialised has no parts to choose from and must answer false.
    DLProgress empty;
    EXPECT_FALSE(empty.getRandomPartRange(start, end));
}

// In the first list a line is crumb, weight, ranges; in the second it is place, crumb, weight,
// ranges. The file has one full crumb, shown as halves, and a last one of 13,600 bytes. Both are
// ends, so crumb 0 comes first.
TEST(DLProgress, DumpListsCrumbsThenThePreferenceOrder) {
    CapturingUI ui;
    Table t(500'000);
    t.init();
    t.progress.changeCrumbWeight(1, 3);
    t.progress.dump();
    EXPECT_EQ(ui.lines, (std::vector<std::string>{"Progress Array:", "0) 0 (0-243200) (243200-486400)",
                                                  "1) 3 (486400-500000)", "Preferred Array:",
                                                  "0) 0 : 0 (0-243200) (243200-486400)",
                                                  "1) 1 : 3 (486400-500000)"}));
}

}  // namespace
