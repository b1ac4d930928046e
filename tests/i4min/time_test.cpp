/*
 * Checks the i4 time and random functions with tables of cases, real clocks and repeated draws. A
 * time stamp is a pair of seconds and microseconds, and the cases dwell on where the two meet:
 * carries, borrows, truncation and differences too big for 32 bits. Clock checks use bounds
 * instead of exact values, since the machine decides how long a sleep or spin really takes.
 * Seeding sets the state that later draws continue from, so the order of calls matters in the
 * random tests.
 */
#include "i4min/time/i4_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>

TEST(TimeStamps, DifferenceInMillisecondsTruncatesTowardZero)
{
    struct Case
    {
        i4_time_stamp a, b;
        int64_t ms;
    };
    // The two parts are converted separately and then added: {10, 0} - {11, 500000} gives -1000
    // from the seconds and -500 from the microseconds, so -1500.
    const Case cases[] = {
        {{11, 500000}, {10, 0}, 1500},
        {{10, 0}, {11, 500000}, -1500},
        {{5, 999}, {5, 0}, 0},             // under a millisecond
        {{6, 100}, {5, 999999}, 1},        // borrow: 1000 + (-999899 / 1000)
        {{5, 0}, {5, 1999}, -1},           // -1.999 ms truncates to -1
        {{4102444800, 0}, {0, 0}, 4102444800000},  // year 2100 needs 64 bits
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.ms, i4_time_diff_ms(c.a, c.b))
            << c.a.seconds << "." << c.a.microseconds << " - " << c.b.seconds << "."
            << c.b.microseconds;
}

TEST(TimeStamps, FromMillisecondsSplitsSecondsAndMicroseconds)
{
    i4_time_stamp s;
    i4_time_from_ms(s, 61234);
    // 61234 ms is 61 whole seconds with 234 ms left over, held as 234000 microseconds.
    EXPECT_EQ(61, s.seconds);
    EXPECT_EQ(234000, s.microseconds);

    i4_time_stamp zero;
    i4_time_from_ms(zero, 0);
    // Subtracting a zero stamp turns the pair back into the milliseconds it was made from.
    EXPECT_EQ(61234, i4_time_diff_ms(s, zero));
}

TEST(TimeStamps, ClocksGiveValidStampsAndSleepingAdvancesTheMonotonicOne)
{
    i4_time_stamp wall;
    i4_get_time(wall);
    EXPECT_GT(wall.seconds, 1600000000);  // a date after 2020
    EXPECT_GE(wall.microseconds, 0);
    EXPECT_LT(wall.microseconds, 1000000);

    i4_time_stamp before, after;
    i4_get_monotonic_time(before);
    i4_sleep_ms(30);
    i4_get_monotonic_time(after);
    // Only a lower bound, as a sleep may last longer than asked. The interval is taken from the
    // monotonic clock because the wall clock can be set in the meantime.
    EXPECT_GE(i4_time_diff_ms(after, before), 30);
    EXPECT_GE(after.microseconds, 0);
    EXPECT_LT(after.microseconds, 1000000);

    i4_sleep_ms(-5);  // returns at once
    i4_sleep(0);
    EXPECT_GE(i4_clock(), 0);
}

TEST(TimeStamps, AddingMillisecondsCarriesAndBorrowsAcrossSeconds)
{
    struct Case {
        int64_t seconds;
        int32_t micro;
        int64_t ms;
        int64_t wantSeconds;
        int32_t wantMicro;
    };
    // The microseconds stay in [0, 1000000) even when the result is negative: 10 s less 10001 ms
    // is -0.001 s, held as -1 s plus 999000 microseconds.
    const Case cases[] = {
        {10, 0, 1500, 11, 500000},
        {10, 600000, 500, 11, 100000},   // carry into the seconds
        {10, 999999, 1, 11, 999},
        {10, 100000, -200, 9, 900000},   // borrow from the seconds
        {10, 0, -10001, -1, 999000},
        {5, 250000, 0, 5, 250000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        i4_time_stamp t;
        t.seconds = c.seconds;
        t.microseconds = c.micro;
        i4_time_add_ms(t, c.ms);
        EXPECT_EQ(t.seconds, c.wantSeconds);
        EXPECT_EQ(t.microseconds, c.wantMicro);
    }
}

TEST(TimeStamps, TheFourOrderingsCompareSecondsThenMicroseconds)
{
    struct Case {
        int64_t as;
        int32_t au;
        int64_t bs;
        int32_t bu;
        bool less, lessEqual, greater, greaterEqual;
    };
    // The last row, with equal stamps, is the one that tells the strict orderings from those that
    // allow equality.
    const Case cases[] = {
        {1, 999999, 2, 0, true, true, false, false},   // microseconds never outweigh seconds
        {2, 0, 1, 999999, false, false, true, true},
        {3, 5, 3, 6, true, true, false, false},
        {3, 6, 3, 6, false, true, false, true},
    };
    for (const Case& c : cases) {
        i4_time_stamp a, b;
        a.seconds = c.as;
        a.microseconds = c.au;
        b.seconds = c.bs;
        b.microseconds = c.bu;
        SCOPED_TRACE(testing::Message() << c.as << "." << c.au << " vs " << c.bs << "." << c.bu);
        EXPECT_EQ(i4_time_less(a, b), c.less);
        EXPECT_EQ(i4_time_less_equal(a, b), c.lessEqual);
        EXPECT_EQ(i4_time_greater(a, b), c.greater);
        EXPECT_EQ(i4_time_greater_equal(a, b), c.greaterEqual);
    }
}

TEST(TimeStamps, ClockTicksPerSecondIsMeasuredWhileSpinning)
{
    EXPECT_EQ(i4_measure_clock_ticks(0), 0);
    // A short spin keeps the test fast; the processor clock runs at
    // CLOCKS_PER_SEC while this thread spins (less when the machine is busy).
    const int64_t ticks = i4_measure_clock_ticks(60);
    // With a CLOCKS_PER_SEC of 1000000, as on POSIX systems, the result must lie between 100000
    // and 3000000.
    EXPECT_GT(ticks, static_cast<int64_t>(CLOCKS_PER_SEC) / 10);
    EXPECT_LT(ticks, static_cast<int64_t>(CLOCKS_PER_SEC) * 3);
}

TEST(Random, DrawsStayInRangeAndSeedingRepeatsTheSequence)
{
    // A given seed is handed back unchanged, as 1234 is below, but 0 must come back as some other
    // value.
    const uint32_t seed = i4_seed_random(0);
    EXPECT_NE(0u, seed);

    std::set<int> seen;
    for (int i = 0; i < 2000; i++) {
        EXPECT_EQ(0, i4_random(1));
        const int r = i4_random(10);
        ASSERT_GE(r, 0);
        ASSERT_LT(r, 10);
        seen.insert(r);
    }
    // With 2000 even draws the chance of missing one given value is 0.9 to the power 2000, below
    // 1e-91, so a gap means the draws do not cover the range.
    EXPECT_EQ(10u, seen.size()) << "some values in [0, 10) never came";

    // A bad range answers 0 instead of dividing by zero.
    EXPECT_EQ(0, i4_random(0));
    EXPECT_EQ(0, i4_random(-3));

    EXPECT_EQ(1234u, i4_seed_random(1234));
    int first[8];
    for (int& v : first)
        v = i4_random(1000000);
    // Seeding again must rewind the generator. A draw between this call and the loop would shift
    // the sequence and break the comparison.
    i4_seed_random(1234);
    for (int v : first)
        EXPECT_EQ(v, i4_random(1000000));
}

TEST(Random, ChanceOfZeroNeverHappensAndAboveOneAlwaysDoes)
{
    // The fixed seed repeats the same draws on every run, so the bounds on hits cannot fail now
    // and then by chance.
    i4_seed_random(99);
    int hits = 0;
    for (int i = 0; i < 1000; i++) {
        EXPECT_FALSE(i4_random_chance(0.0));
        EXPECT_TRUE(i4_random_chance(1.5));
        hits += i4_random_chance(0.5) ? 1 : 0;
    }
    // About 500 hits are expected with a standard deviation near 16, so both limits lie more than
    // nine deviations away.
    EXPECT_GT(hits, 350);
    EXPECT_LT(hits, 650);
}
