// The ledger of addresses of one download, on a stepped clock: addresses
// charged twice that had several sources listed take turns after failed
// parts, one address and one of its sources at a time, the first turn at
// once and each later one after a wait doubling with each turn; a turn keeps to one part and ends when a part with
// its bytes fails (once more when others' bytes were in it), when it idles
// or when a part verifies, which clears the addresses of its writers only;
// a proof holds the address's new sources for the same doubling wait; one
// bound on the addresses kept, the least charged going first.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "transfer/download/AddressLedger.h"

namespace {
constexpr uint32_t kA = 0x0100000A, kB = 0x0200000A, kNew = 0x0900000A;
using Standing = AddressLedger::Standing;

// kA lists sources 1 and 2, kB 3 and 4; both are charged twice.
void twoFailures(AddressLedger& ledger) {
    for (const uint32_t host : {kA, kA, kB, kB}) ledger.listed(host);
    ledger.partsFailed({kA, kB});
    ledger.partsFailed({kA, kB});
}
}  // namespace

TEST(AddressLedger, AddressesChargedTwiceTakeTurnsOneSourceAtATimeTheFirstAtOnceThenAfterAWaitThatDoubles) {
    AddressLedger ledger;
    for (const uint32_t host : {kA, kA, kB, kB, kNew}) ledger.listed(host);
    EXPECT_FALSE(ledger.holds(kA, 1)) << "no part failed";
    ledger.partsFailed({kA, kB});
    EXPECT_FALSE(ledger.holds(kA, 1)) << "charged once: bytes beside others' prove little";
    EXPECT_EQ(ledger.standing(kA), Standing::Failed);
    ledger.partsFailed({kA, kB});
    EXPECT_TRUE(ledger.holds(kA, 1));
    EXPECT_TRUE(ledger.holds(kB, 3));
    EXPECT_FALSE(ledger.holds(kNew, 9)) << "a newly listed address is asked at once";
    ledger.partsFailed({kNew});
    ledger.partsFailed({kNew});
    EXPECT_FALSE(ledger.holds(kNew, 9)) << "one source of its own: not a host under new identities";
    ledger.partVerified({});
    ledger.partsFailed({kA, kB});
    EXPECT_EQ(ledger.failures(), 1u);

    const std::vector<AddressLedger::Waiting> waiting{{kB, 4}, {kA, 1}, {kB, 3}, {kA, 2}};
    ledger.offer(waiting);
    ASSERT_EQ(ledger.turn(), kB) << "the first turn at once; equal charges: the first given";
    EXPECT_EQ(ledger.turnSource(), 3u) << "of its sources, the lowest id first";
    EXPECT_FALSE(ledger.holds(kB, 3));
    EXPECT_TRUE(ledger.holds(kB, 4)) << "the address's other sources wait for their own turn";
    EXPECT_TRUE(ledger.holds(kA, 1));
    ledger.handedOut(kB, 4, 2);
    EXPECT_EQ(ledger.partOfTurn(kB, 3), AddressLedger::kAnyPart) << "not the turn's source";
    ledger.handedOut(kB, 3, 1);
    EXPECT_EQ(ledger.partOfTurn(kB, 3), 1u) << "its turn keeps to one part";
    EXPECT_EQ(ledger.partOfTurn(kA, 1), AddressLedger::kAnyPart);

    // Its bytes alone fail: the address's next source has its go; after the
    // last, the turn ends and the next waits for the one turn given since a
    // part verified.
    ledger.partsFailed({kB});
    ASSERT_EQ(ledger.turn(), kB);
    EXPECT_EQ(ledger.turnSource(), 4u);
    EXPECT_TRUE(ledger.holds(kB, 3));
    EXPECT_EQ(ledger.partOfTurn(kB, 4), AddressLedger::kAnyPart) << "a go starts with any part";
    ledger.handedOut(kB, 4, 0);
    ledger.partsFailed({kB});
    EXPECT_EQ(ledger.turn(), 0u);
    EXPECT_EQ(ledger.failures(), 3u);
    ledger.advance(AddressLedger::waitMs(1) - 1);
    ledger.offer(waiting);
    EXPECT_EQ(ledger.turn(), 0u);
    ledger.advance(1);
    ledger.offer(waiting);
    EXPECT_EQ(ledger.turn(), kA) << "charged least";
    EXPECT_EQ(ledger.turnSource(), 1u);
    // A go that hands out nothing passes to the next source; a turn in
    // which nothing was handed out is not counted.
    const uint32_t charges = ledger.charges(kA);
    ledger.advance(AddressLedger::kIdleTurnMs);
    EXPECT_EQ(ledger.turnSource(), 2u);
    ledger.advance(AddressLedger::kIdleTurnMs);
    EXPECT_EQ(ledger.turn(), 0u);
    EXPECT_EQ(ledger.charges(kA), charges - 1);

    // The next turn of an address starts after the source that had the
    // last go; a source whose own bytes failed alone goes last.
    ledger.offer({{kB, 3, false}, {kB, 4, false}, {kA, 1, false}});
    ASSERT_EQ(ledger.turn(), kA);
    ledger.handedOut(kA, 1, 0);
    ledger.advance(AddressLedger::kTurnMs);
    ASSERT_EQ(ledger.turn(), 0u);
    ledger.offer({{kB, 3, false}, {kB, 4, false}});
    ASSERT_EQ(ledger.turn(), kB);
    EXPECT_EQ(ledger.turnSource(), 3u) << "wrapped round past 4";
    ledger.advance(AddressLedger::kIdleTurnMs);
    ledger.advance(AddressLedger::kIdleTurnMs);
    ledger.offer({{kA, 1, true}, {kA, 2, false}, {kA, 5, false}});
    ASSERT_EQ(ledger.turn(), kA);
    EXPECT_EQ(ledger.turnSource(), 2u) << "the one after 1, the last to have had a go";
    ledger.advance(AddressLedger::kIdleTurnMs);
    EXPECT_EQ(ledger.turnSource(), 5u);
    ledger.advance(AddressLedger::kIdleTurnMs);
    EXPECT_EQ(ledger.turnSource(), 1u) << "its own bytes failed alone: last";

    // Bounded waits.
    EXPECT_EQ(AddressLedger::waitMs(0), 0);
    EXPECT_EQ(AddressLedger::waitMs(1), AddressLedger::kFirstWaitMs);
    EXPECT_EQ(AddressLedger::waitMs(2), 2 * AddressLedger::kFirstWaitMs);
    EXPECT_EQ(AddressLedger::waitMs(40), AddressLedger::kLongestWaitMs);
}

TEST(AddressLedger, ATurnEndsOnItsOwnFailureOnceMoreBesideOthersOnIdlingOrOnAVerifiedPart) {
    const auto turnOfA = [](AddressLedger& t) {
        twoFailures(t);
        t.advance(AddressLedger::waitMs(2));
        t.offer({{kA, 1}});
        return t.turn() == kA;
    };
    {
        // Others' bytes beside its own: the part is fetched again in the
        // turn, once.
        AddressLedger t;
        ASSERT_TRUE(turnOfA(t));
        t.handedOut(kA, 1, 0);
        t.partsFailed({kA, kB});
        EXPECT_EQ(t.turn(), kA);
        EXPECT_TRUE(t.partsFailedInGoes().empty());
        t.partsFailed({kA, kB});
        EXPECT_EQ(t.turn(), 0u);
        // The part it ended on is one the address's next goes pass over
        // while they may, until a part verifies.
        EXPECT_EQ(t.partsFailedInGoes(), std::vector<uint32_t>{0});
        t.partVerified({kB});
        EXPECT_TRUE(t.partsFailedInGoes().empty());
    }
    {
        // A part failing without its bytes leaves the turn.
        AddressLedger t;
        ASSERT_TRUE(turnOfA(t));
        t.handedOut(kA, 1, 0);
        t.partsFailed({kB});
        EXPECT_EQ(t.turn(), kA);
    }
    {
        // Nothing handed out: the turn ends without counting; the longest
        // turn is bounded too.
        AddressLedger t;
        ASSERT_TRUE(turnOfA(t));
        const uint32_t charges = t.charges(kA);
        t.advance(AddressLedger::kIdleTurnMs);
        EXPECT_EQ(t.turn(), 0u);
        EXPECT_EQ(t.charges(kA), charges - 1);
        t.offer({{kA, 1}});
        ASSERT_EQ(t.turn(), kA);
        t.handedOut(kA, 1, 0);
        t.advance(AddressLedger::kTurnMs);
        EXPECT_EQ(t.turn(), 0u);
    }
}

TEST(AddressLedger, TurnsInWhichNothingWasHandedOutLengthenNoWait) {
    // kA's sources are queued or connecting: each of their turns idles out,
    // go after go. One turn fetched before, so the turn after the next
    // failed part is due kFirstWaitMs after it, however many turns idled.
    // Counted, 1 / 5 / 10 idle turns put it 20 s / 320 s / 30 min away.
    struct Case {
        int idleTurns;
        bool failsInLastIdleTurn;  // the part fails while the last one runs
    };
    const Case cases[] = {{1, false}, {5, false}, {10, false}, {5, true}};
    const std::vector<AddressLedger::Waiting> waiting{{kA, 1}, {kA, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.idleTurns) +
                     (c.failsInLastIdleTurn ? " idle turns, failing in the last" : " idle turns"));
        AddressLedger t;
        twoFailures(t);
        t.offer(waiting);
        ASSERT_EQ(t.turn(), kA) << "the first turn at once";
        t.handedOut(kA, 1, 0);
        t.partsFailed({kA});
        t.advance(AddressLedger::kFirstWaitMs);
        const uint32_t charges = t.charges(kA);
        int64_t failedMs = -1;
        for (int turn = 0; turn < c.idleTurns; ++turn) {
            t.offer(waiting);
            ASSERT_EQ(t.turn(), kA) << "idle turn " << turn;
            if (c.failsInLastIdleTurn && turn + 1 == c.idleTurns) {
                t.partsFailed({kB});
                failedMs = t.nowMs();
            }
            // Each of its sources has its go, and idles.
            t.advance(AddressLedger::kIdleTurnMs);
            ASSERT_EQ(t.turnSource(), 2u);
            t.advance(AddressLedger::kIdleTurnMs);
            ASSERT_EQ(t.turn(), 0u);
        }
        EXPECT_EQ(t.charges(kA), charges) << "idle turns are not charged";
        if (failedMs < 0) {
            t.partsFailed({kB});
            failedMs = t.nowMs();
            t.advance(AddressLedger::kFirstWaitMs - 1);
            t.offer(waiting);
            EXPECT_EQ(t.turn(), 0u) << "the turn that fetched still counts";
        }
        t.advance(failedMs + AddressLedger::kFirstWaitMs - t.nowMs());
        t.offer(waiting);
        EXPECT_EQ(t.turn(), kA) << "due kFirstWaitMs after the failed part";
    }
}

TEST(AddressLedger, AVerifiedPartClearsTheAddressesOfItsWritersNotTheOneWhoseTurnItIs) {
    AddressLedger t;
    twoFailures(t);
    t.advance(AddressLedger::waitMs(2));
    t.offer({{kA, 1}});
    ASSERT_EQ(t.turn(), kA);
    t.handedOut(kA, 1, 0);
    // Another address's bytes made the part that verified.
    t.partVerified({kB});
    EXPECT_EQ(t.failures(), 0u) << "a verified part ends the waiting";
    EXPECT_EQ(t.turn(), 0u);
    EXPECT_EQ(t.standing(kA), Standing::Failed) << "the turn's holder proved nothing";
    EXPECT_EQ(t.standing(kB), Standing::Cleared);
    t.partsFailed({kA});
    EXPECT_TRUE(t.holds(kA, 1)) << "still suspect: it waits at once when parts fail again";
    EXPECT_FALSE(t.holds(kB, 3)) << "cleared: asked freely until its own bytes fail again";
    t.partsFailed({kB});
    EXPECT_TRUE(t.holds(kB, 3));
}

TEST(AddressLedger, AProofHoldsTheAddressesNewSourcesAndTheSendersOfItsPartsForADoublingWait) {
    AddressLedger t;
    constexpr uint32_t kHost = 0x0500007F;
    // Sources 1 to 10 are listed at the first proof; 11 is new.
    t.proven(kHost, 10);
    EXPECT_EQ(t.standing(kHost), Standing::Proven);
    EXPECT_TRUE(t.holds(kHost, 11));
    EXPECT_FALSE(t.holds(kHost, 7)) << "listed before: another user behind the address";
    EXPECT_FALSE(t.holds(0x0100007F, 11)) << "another address";
    t.proven(kHost, 12, {7});
    EXPECT_TRUE(t.holds(kHost, 7)) << "its bytes alone failed a part";
    EXPECT_FALSE(t.holds(kHost, 8));
    t.advance(AddressLedger::waitMs(2) - 1);
    EXPECT_TRUE(t.holds(kHost, 11)) << "twice as long after the second proof";
    t.advance(1);
    EXPECT_FALSE(t.holds(kHost, 11));
    EXPECT_FALSE(t.holds(kHost, 7));
    EXPECT_EQ(t.standing(kHost), Standing::Proven) << "its verdict stays";
    for (int i = 0; i < 40; ++i) t.proven(kHost, 10);
    EXPECT_EQ(t.proofs(kHost), 42u);
    t.advance(AddressLedger::kLongestWaitMs - 1);
    EXPECT_TRUE(t.holds(kHost, 11));
    t.advance(1);
    EXPECT_FALSE(t.holds(kHost, 11));
    // No address is no proof; time never runs back.
    t.proven(0, 10);
    EXPECT_EQ(t.proofs(0), 0u);
    t.advance(-5'000);
    EXPECT_FALSE(t.holds(kHost, 11));
}

TEST(AddressLedger, TheAddressesKeptAreBoundedAndThoseWithTheLeastAgainstThemGoFirst) {
    AddressLedger t;
    constexpr uint32_t kListed = 1, kProven = 2, kCharged = 3, kRounds = 4;
    t.listed(kListed);
    t.partVerified({kListed});
    t.proven(kProven, 0);
    t.partsFailed({kCharged});
    t.chargeRoundMs(kRounds, 30'000);
    // Newcomers with nothing against them, one after the other.
    uint32_t next = 100;
    while (t.size() < AddressLedger::kMaxAddresses) {
        t.advance(1);
        t.partVerified({next++});
    }
    t.listed(next++);
    EXPECT_EQ(t.size(), AddressLedger::kMaxAddresses);
    EXPECT_EQ(t.standing(100), Standing::Unknown) << "nothing against it, seen longest ago: gone";
    EXPECT_EQ(t.standing(101), Standing::Cleared);
    // A flood of new addresses evicts one another, never what counts.
    for (int i = 0; i < 2'000; ++i) t.partVerified({next++});
    EXPECT_EQ(t.size(), AddressLedger::kMaxAddresses);
    EXPECT_EQ(t.standing(kProven), Standing::Proven);
    EXPECT_EQ(t.standing(kCharged), Standing::Failed);
    EXPECT_EQ(t.roundMs(kRounds), 30'000);
    EXPECT_EQ(t.standing(kListed), Standing::Cleared) << "a source of it is listed";
    t.unlisted(kListed);
    for (int i = 0; i < 2'000; ++i) t.partVerified({next++});
    EXPECT_EQ(t.standing(kListed), Standing::Unknown) << "no longer listed, nothing against it";
}

TEST(AddressLedger, PartsNotedFromOtherThreadsWaitForTheNextTickOnce) {
    AddressLedger t;
    t.notePartFailed(3);
    t.notePartFailed(1);
    t.notePartFailed(3);
    EXPECT_EQ(t.takeFailedParts(), (std::vector<uint32_t>{3, 1}));
    EXPECT_TRUE(t.takeFailedParts().empty());
    t.notePartVerified(2);
    t.notePartVerified(2);
    EXPECT_EQ(t.takeVerifiedParts(), (std::vector<uint32_t>{2}));
}
