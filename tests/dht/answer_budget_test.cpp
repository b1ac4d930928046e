// The bytes a node answers to unverified senders, per source and in total,
// on a stepped clock.
#include "dht/AnswerBudget.h"

#include <gtest/gtest.h>

#include "dht/FlockClock.h"

namespace {

AnswerBudget::Limits small()
{
    AnswerBudget::Limits limits;
    limits.perSourceBytesPerSecond = 1000;
    limits.perSourceBurst = 2000;
    limits.totalBytesPerSecond = 5000;
    limits.totalBurst = 6000;
    limits.maxSources = 4;
    return limits;
}

}  // namespace

TEST(AnswerBudget, EachSourceGetsItsBurstThenItsRate)
{
    SteppedFlockClock clock;
    AnswerBudget budget(&clock, small());
    EXPECT_TRUE(budget.allow(1, 10, 1500));
    EXPECT_FALSE(budget.allow(1, 10, 600));  // 500 left
    EXPECT_TRUE(budget.allow(1, 11, 600));   // another port is another source
    clock.advance(100);                      // +100 bytes
    EXPECT_TRUE(budget.allow(1, 10, 600));
    EXPECT_FALSE(budget.allow(1, 10, 1));
    clock.advance(60000);  // refilled to the burst, not beyond
    EXPECT_FALSE(budget.allow(1, 10, 2001));
    EXPECT_TRUE(budget.allow(1, 10, 2000));
}

TEST(AnswerBudget, AllUnverifiedSourcesShareTheTotal)
{
    SteppedFlockClock clock;
    AnswerBudget budget(&clock, small());
    EXPECT_TRUE(budget.allow(1, 1, 2000));
    EXPECT_TRUE(budget.allow(2, 1, 2000));
    EXPECT_TRUE(budget.allow(3, 1, 2000));
    EXPECT_FALSE(budget.allow(4, 1, 1));  // the total is spent, though this source is new
    EXPECT_EQ(1u, budget.refused());
    clock.advance(200);  // +1000 in total
    EXPECT_TRUE(budget.allow(4, 1, 1000));
}

TEST(AnswerBudget, VerifiedSourcesAreNotBoundedAndTrackingIsBounded)
{
    SteppedFlockClock clock;
    AnswerBudget budget(&clock, small());
    budget.markVerified(9, 9);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(budget.allow(9, 9, 100000));
    EXPECT_TRUE(budget.allow(1, 1, 10));
    EXPECT_TRUE(budget.allow(2, 1, 10));
    EXPECT_TRUE(budget.allow(3, 1, 10));
    EXPECT_EQ(4u, budget.sources());
    // Full: a fifth source makes room by forgetting the verified one (it is
    // metered again until it next answers a request).
    EXPECT_TRUE(budget.allow(5, 1, 10));
    EXPECT_FALSE(budget.isVerified(9, 9));
    // Full of busy sources: a sixth gets nothing until they are idle (full
    // buckets again) and a second has passed since the last sweep.
    EXPECT_FALSE(budget.allow(6, 1, 10));
    clock.advance(500);
    EXPECT_FALSE(budget.allow(6, 1, 10));
    clock.advance(2000);
    EXPECT_TRUE(budget.allow(6, 1, 10));
    EXPECT_LE(budget.sources(), 4u);
}
