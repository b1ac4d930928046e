// The bytes a node answers to unverified senders, per host and in total,
// on a stepped clock.
#include "dht/rpc/AnswerBudget.h"

#include <gtest/gtest.h>

#include "dht/node/FlockClock.h"

namespace {

AnswerBudget::Limits small()
{
    AnswerBudget::Limits limits;
    limits.perHostBytesPerSecond = 1000;
    limits.perHostBurst = 2000;
    limits.totalBytesPerSecond = 5000;
    limits.totalBurst = 6000;
    limits.creditBurst = 1000000;
    limits.maxSources = 4;
    return limits;
}

}  // namespace

TEST(AnswerBudget, EachHostGetsItsBurstThenItsRateOverAllItsPorts)
{
    SteppedFlockClock clock;
    AnswerBudget budget(&clock, small());
    EXPECT_TRUE(budget.allow(1, 10, 1500));
    EXPECT_FALSE(budget.allow(1, 10, 600));  // 500 left
    EXPECT_FALSE(budget.allow(1, 11, 600));  // another port of the same host
    EXPECT_TRUE(budget.allow(2, 10, 600));   // another host
    clock.advance(100);                      // +100 bytes
    EXPECT_TRUE(budget.allow(1, 12, 600));
    EXPECT_FALSE(budget.allow(1, 13, 1));
    clock.advance(60000);  // refilled to the burst, not beyond
    EXPECT_FALSE(budget.allow(1, 10, 2001));
    EXPECT_TRUE(budget.allow(1, 10, 2000));
}

TEST(AnswerBudget, AFloodFromEveryPortOfOneHostGetsThatHostsBudget)
{
    SteppedFlockClock clock;
    AnswerBudget budget(&clock, AnswerBudget::Limits());
    const AnswerBudget::Limits limits;
    // Ten seconds of node requests (19 bytes, answered with 480) from
    // 1,000 ports a millisecond apart, as a flood aimed at host 7 would come.
    int64_t answered = 0;
    int64_t sent = 0;
    for (int ms = 0; ms < 10000; ++ms) {
        const uint16_t port = uint16_t(1000 + ms % 1000);
        budget.received(7, port, 19);
        sent += 19;
        if (budget.allow(7, port, 480)) answered += 480;
        clock.advance(1);
    }
    EXPECT_LE(answered, limits.perHostBurst + 10 * limits.perHostBytesPerSecond);
    // And never more than a small multiple of what came in, plus the burst.
    EXPECT_LE(answered, limits.answerFactor * sent + limits.creditBurst);
    // Another host is answered all the same, and a verified port of host 7.
    EXPECT_TRUE(budget.allow(8, 1000, 480));
    budget.markVerified(7, 4000);
    EXPECT_TRUE(budget.allow(7, 4000, 480));
}

TEST(AnswerBudget, AllUnverifiedHostsShareTheTotal)
{
    SteppedFlockClock clock;
    AnswerBudget budget(&clock, small());
    EXPECT_TRUE(budget.allow(1, 1, 2000));
    EXPECT_TRUE(budget.allow(2, 1, 2000));
    EXPECT_TRUE(budget.allow(3, 1, 2000));
    EXPECT_FALSE(budget.allow(4, 1, 1));  // the total is spent, though this host is new
    EXPECT_EQ(1u, budget.refused());
    clock.advance(200);  // +1000 in total
    EXPECT_TRUE(budget.allow(4, 1, 1000));
}

TEST(AnswerBudget, UnverifiedSendersAreAnsweredAMultipleOfWhatTheySent)
{
    SteppedFlockClock clock;
    AnswerBudget::Limits limits = small();
    limits.answerFactor = 4;
    limits.creditBurst = 1000;
    AnswerBudget budget(&clock, limits);
    EXPECT_TRUE(budget.allow(1, 1, 1000));  // the burst
    EXPECT_FALSE(budget.allow(2, 1, 1));
    budget.received(2, 1, 100);  // earns 400
    EXPECT_FALSE(budget.allow(2, 1, 401));
    EXPECT_TRUE(budget.allow(2, 1, 400));
    clock.advance(60000);  // time earns no credit
    EXPECT_FALSE(budget.allow(3, 1, 1));
    // A verified sender neither earns nor spends it.
    budget.markVerified(9, 9);
    budget.received(9, 9, 1000);
    EXPECT_FALSE(budget.allow(3, 1, 1));
    EXPECT_TRUE(budget.allow(9, 9, 100000));
    budget.received(3, 1, 10000);  // earns up to the burst only
    EXPECT_TRUE(budget.allow(3, 1, 1000));
    EXPECT_FALSE(budget.allow(3, 1, 1));
}

TEST(AnswerBudget, VerifiedSendersAreNotBoundedAndTrackingIsBounded)
{
    SteppedFlockClock clock;
    AnswerBudget budget(&clock, small());
    budget.markVerified(9, 9);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(budget.allow(9, 9, 100000));
    EXPECT_FALSE(budget.isVerified(9, 10)) << "verified by address and port";
    EXPECT_TRUE(budget.allow(1, 1, 10));
    EXPECT_TRUE(budget.allow(2, 1, 10));
    EXPECT_TRUE(budget.allow(3, 1, 10));
    EXPECT_TRUE(budget.allow(4, 1, 10));
    EXPECT_EQ(4u, budget.sources());
    // Full of busy hosts: a fifth gets nothing until they are idle (full
    // buckets again) and a second has passed since the last sweep.
    EXPECT_FALSE(budget.allow(6, 1, 10));
    clock.advance(500);
    EXPECT_FALSE(budget.allow(6, 1, 10));
    clock.advance(2000);
    EXPECT_TRUE(budget.allow(6, 1, 10));
    EXPECT_LE(budget.sources(), 4u);
    // Verified senders past the bound are forgotten, and metered again.
    for (uint16_t port = 0; port < 4; ++port) budget.markVerified(20, port);
    EXPECT_FALSE(budget.isVerified(9, 9));
    EXPECT_TRUE(budget.isVerified(20, 3));
}
