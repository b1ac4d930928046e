// Turns by address after failed parts, on a stepped clock: addresses charged
// twice that had several sources listed wait for their turn, one at a time, the wait doubling with each
// failed part; a turn keeps to one part and ends when a part with its bytes
// fails (once more when others' bytes were in it), when a part verifies
// (the address is then asked freely) or when it idles; a verified part
// ends the waiting for all.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "transfer/download/AddressTurns.h"

namespace {
constexpr uint32_t kA = 0x0100000A, kB = 0x0200000A, kNew = 0x0900000A;
}  // namespace

TEST(AddressTurns, AddressesChargedTwiceTakeTurnsOneAtATimeAfterAWaitThatDoublesWithEachFailedPart) {
    AddressTurns turns;
    for (const uint32_t host : {kA, kA, kB, kB, kNew}) turns.listed(host);
    EXPECT_FALSE(turns.waits(kA)) << "no part failed";
    turns.partFailed({kA, kB});
    EXPECT_FALSE(turns.waits(kA)) << "charged once: bytes beside others' prove little";
    turns.partFailed({kA, kB});
    EXPECT_TRUE(turns.waits(kA));
    EXPECT_TRUE(turns.waits(kB));
    EXPECT_FALSE(turns.waits(kNew)) << "a newly listed address is asked at once";
    turns.partFailed({kNew});
    turns.partFailed({kNew});
    EXPECT_FALSE(turns.waits(kNew)) << "one source of its own: not a host under new identities";
    turns.partVerified();
    turns.partFailed({kA, kB});
    EXPECT_EQ(turns.failures(), 1u);

    turns.offer({kA, kB});
    EXPECT_EQ(turns.turn(), 0u) << "the wait after a failed part";
    turns.advance(AddressTurns::waitMs(1) - 1);
    turns.offer({kA, kB});
    EXPECT_EQ(turns.turn(), 0u);
    turns.advance(1);
    turns.offer({kB, kA});
    ASSERT_EQ(turns.turn(), kB) << "equal charges: the first given";
    EXPECT_FALSE(turns.waits(kB));
    EXPECT_TRUE(turns.waits(kA));
    turns.handedOut(kB, 1);
    EXPECT_EQ(turns.partOfTurn(kB), 1u) << "its turn keeps to one part";
    EXPECT_EQ(turns.partOfTurn(kA), AddressTurns::kAnyPart);

    // Its bytes alone fail: the turn ends, the next waits twice as long and
    // goes to the one charged least.
    turns.partFailed({kB});
    EXPECT_EQ(turns.turn(), 0u);
    turns.advance(AddressTurns::waitMs(2) - 1);
    turns.offer({kB, kA});
    EXPECT_EQ(turns.turn(), 0u);
    turns.advance(1);
    turns.offer({kB, kA});
    EXPECT_EQ(turns.turn(), kA);

    // Bounded waits.
    EXPECT_EQ(AddressTurns::waitMs(1), AddressTurns::kFirstWaitMs);
    EXPECT_EQ(AddressTurns::waitMs(40), AddressTurns::kLongestWaitMs);
}

TEST(AddressTurns, ATurnEndsOnItsOwnFailureOnceMoreBesideOthersOnIdlingOrOnAVerifiedPart) {
    const auto twoFailures = [](AddressTurns& t) {
        for (const uint32_t host : {kA, kA, kB, kB}) t.listed(host);
        t.partFailed({kA, kB});
        t.partFailed({kA, kB});
        t.advance(AddressTurns::waitMs(2));
        t.offer({kA});
        return t.turn() == kA;
    };
    {
        // Others' bytes beside its own: the part is fetched again in the
        // turn, once.
        AddressTurns t;
        ASSERT_TRUE(twoFailures(t));
        t.handedOut(kA, 0);
        t.partFailed({kA, kB});
        EXPECT_EQ(t.turn(), kA);
        t.partFailed({kA, kB});
        EXPECT_EQ(t.turn(), 0u);
    }
    {
        // A part failing without its bytes leaves the turn.
        AddressTurns t;
        ASSERT_TRUE(twoFailures(t));
        t.handedOut(kA, 0);
        t.partFailed({kB});
        EXPECT_EQ(t.turn(), kA);
    }
    {
        // Nothing handed out: the turn ends without counting; the longest
        // turn is bounded too.
        AddressTurns t;
        ASSERT_TRUE(twoFailures(t));
        const uint32_t charges = t.charges(kA);
        t.advance(AddressTurns::kIdleTurnMs);
        EXPECT_EQ(t.turn(), 0u);
        EXPECT_EQ(t.charges(kA), charges - 1);
        t.offer({kA});
        ASSERT_EQ(t.turn(), kA);
        t.handedOut(kA, 0);
        t.advance(AddressTurns::kTurnMs);
        EXPECT_EQ(t.turn(), 0u);
    }
    {
        // A part verified in its turn: the address is asked freely from
        // then on, the others too until a part fails again; then the others
        // wait again and it does not, until its own bytes fail.
        AddressTurns t;
        ASSERT_TRUE(twoFailures(t));
        t.handedOut(kA, 0);
        t.partVerified();
        EXPECT_EQ(t.failures(), 0u);
        EXPECT_FALSE(t.waits(kB));
        t.partFailed({kB});
        EXPECT_TRUE(t.waits(kB));
        EXPECT_FALSE(t.waits(kA));
        t.partFailed({kA});
        EXPECT_TRUE(t.waits(kA));
    }
}
