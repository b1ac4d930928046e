#include "i4min/time/i4_time.h"

#include <gtest/gtest.h>

#include <set>

TEST(TimeStamps, DifferenceInMillisecondsTruncatesTowardZero)
{
    struct Case
    {
        i4_time_stamp a, b;
        int64_t ms;
    };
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
    EXPECT_EQ(61, s.seconds);
    EXPECT_EQ(234000, s.microseconds);

    i4_time_stamp zero;
    i4_time_from_ms(zero, 0);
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
    EXPECT_GE(i4_time_diff_ms(after, before), 30);
    EXPECT_GE(after.microseconds, 0);
    EXPECT_LT(after.microseconds, 1000000);

    i4_sleep_ms(-5);  // returns at once
    i4_sleep(0);
    EXPECT_GE(i4_clock(), 0);
}

TEST(Random, DrawsStayInRangeAndSeedingRepeatsTheSequence)
{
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
    EXPECT_EQ(10u, seen.size()) << "some values in [0, 10) never came";

    // A bad range answers 0 instead of dividing by zero.
    EXPECT_EQ(0, i4_random(0));
    EXPECT_EQ(0, i4_random(-3));

    EXPECT_EQ(1234u, i4_seed_random(1234));
    int first[8];
    for (int& v : first)
        v = i4_random(1000000);
    i4_seed_random(1234);
    for (int v : first)
        EXPECT_EQ(v, i4_random(1000000));
}

TEST(Random, ChanceOfZeroNeverHappensAndAboveOneAlwaysDoes)
{
    i4_seed_random(99);
    int hits = 0;
    for (int i = 0; i < 1000; i++) {
        EXPECT_FALSE(i4_random_chance(0.0));
        EXPECT_TRUE(i4_random_chance(1.5));
        hits += i4_random_chance(0.5) ? 1 : 0;
    }
    EXPECT_GT(hits, 350);
    EXPECT_LT(hits, 650);
}
