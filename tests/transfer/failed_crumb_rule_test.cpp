// Where a crumb of a part with failed bytes goes: first to a source that did
// not write them, then back to its writers once the part's wait is over (10 s
// doubling with each failed round up to 10 min, at least 60 s while a source
// that did not write it may still bring it), the writer due
// first; among those that did not write it, and for a writer's first turn,
// what their own bytes showed decides; and the rounds and times of the
// failed crumbs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transfer/download/FailedCrumbRule.h"
#include "transfer/download/FailedCrumbs.h"

using failed_crumb::Facts;
using failed_crumb::Other;

namespace {

// Others by kind.
const Other kWriterAtHand{true, true, true, false};
const Other kDueWriterAtHand{true, true, true, true};
const Other kWriterWithTurnAway{true, true, false, true};
const Other kNonWriterAtHand{false, true, true, false};
const Other kNonWriterAway{false, true, false, false};       // queued, idle, gone, connecting
const Other kNonWriterLacksIt{false, false, false, false};   // bad, paused, or its map lacks the crumb

// The facts of an asker among others; the writers counted from them.
Facts factsOf(bool askerWrote, uint32_t rounds, int64_t sinceMs, const std::vector<Other>& others) {
    Facts facts;
    facts.writers = 1 + static_cast<uint32_t>(
                            std::count_if(others.begin(), others.end(), [](const Other& o) { return o.wrote; }));
    facts.askerWrote = askerWrote;
    facts.rounds = rounds;
    facts.sinceFailureMs = sinceMs;
    facts.others = others;
    return facts;
}

}  // namespace

TEST(FailedCrumbRule, WhoTakesAFailedCrumb) {
    struct Case {
        const char* what;
        bool askerWrote;
        uint32_t rounds;
        int64_t sinceMs;
        std::vector<Other> others;
        bool leaves;
    };
    const Case cases[] = {
        {"an asker that did not write it takes it", false, 3, 0, {kDueWriterAtHand}, false},
        {"a writer leaves it to a non-writer at hand", true, 1, 59'999, {kNonWriterAtHand}, true},
        {"for 60 s: one that trickles holds it no longer", true, 1, 60'000, {kNonWriterAtHand}, false},
        {"bytes set aside go to a non-writer at hand", true, 0, 0, {kNonWriterAtHand}, true},
        {"a non-writer that is not at hand holds the writer 60 s", true, 1, 59'999, {kNonWriterAway}, true},
        {"then the writer takes it", true, 1, 60'000, {kNonWriterAway}, false},
        {"the non-writer's 60 s do not shorten a longer back-off", true, 4, 79'999, {kNonWriterAway}, true},
        {"a source that cannot bring it holds nobody", true, 1, 10'000, {kNonWriterLacksIt}, false},
        {"a lone writer waits 10 s after the first round", true, 1, 9'999, {}, true},
        {"and takes it then", true, 1, 10'000, {}, false},
        {"20 s after the second", true, 2, 19'999, {}, true},
        {"and takes it then", true, 2, 20'000, {}, false},
        {"never more than 10 min", true, 40, 600'000, {}, false},
        {"no recorded round (bytes set aside): no wait", true, 0, 0, {}, false},
        {"writers only: the one due goes first", true, 1, 10'000, {kDueWriterAtHand}, true},
        {"two writers: the wait grows once each had its turn", true, 2, 10'000, {kWriterAtHand}, false},
        {"and then", true, 3, 19'999, {kWriterAtHand}, true},
        {"three writers: the third round waits 10 s too", true, 3, 10'000, {kWriterAtHand, kWriterAtHand},
         false},
        {"not at hand, it is waited for a minute more", true, 1, 69'999, {kWriterWithTurnAway}, true},
        {"then any writer takes it", true, 1, 70'000, {kWriterWithTurnAway}, false},
        {"one that cannot bring it is not waited for", true, 1, 10'000, {{true, false, false, true}}, false},
        {"a writer at hand without the turn holds nobody", true, 1, 10'000, {kWriterAtHand}, false},
        {"the turn waits out the back-off too", true, 1, 5'000, {kWriterWithTurnAway}, true},
        {"a non-writer at hand goes first within the wait", true, 5, 159'999,
         {kDueWriterAtHand, kNonWriterAtHand}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failed_crumb::leaveToOthers(factsOf(c.askerWrote, c.rounds, c.sinceMs, c.others)), c.leaves)
            << c.what;
}

TEST(FailedCrumbRule, OwnBytesThatVerifiedOrFailedDecideWhoGoesFirst) {
    // Ranks: 0 alone wrote bytes that failed, 1 nothing known, 2 alone
    // wrote a crumb that verified.
    const auto other = [](bool wrote, bool atHand, int rank, bool isDue = false) {
        Other o{wrote, true, atHand, isDue};
        o.rank = rank;
        return o;
    };
    struct Case {
        const char* what;
        bool askerWrote;
        int askerRank;
        bool askerIsDue;
        uint32_t rounds;
        int64_t sinceMs;
        std::vector<Other> others;
        bool leaves;
    };
    const Case cases[] = {
        {"a non-writer nothing speaks for leaves it to a vouched-for one at hand", false, 1, false, 1, 0,
         {other(false, true, 2)}, true},
        {"not to one that is not at hand", false, 1, false, 1, 0, {other(false, false, 2)}, false},
        {"nor to one ranked the same", false, 1, false, 1, 0, {other(false, true, 1)}, false},
        {"one whose own bytes failed leaves it to one nothing is known of", false, 0, false, 1, 0,
         {other(false, true, 1)}, true},
        {"a writer ranking above it does not take it from a non-writer", false, 0, false, 1, 0,
         {other(true, true, 2, true)}, false},
        {"a vouched-for writer with the turn takes the first round at once", true, 2, true, 1, 0,
         {other(true, true, 0), other(false, true, 1)}, false},
        {"not before a vouched-for non-writer", true, 2, true, 1, 0,
         {other(true, true, 0), other(false, true, 2)}, true},
        {"nor in a later round", true, 2, true, 2, 0, {other(true, true, 0), other(false, true, 1)}, true},
        {"nor without the turn", true, 2, false, 1, 0, {other(true, true, 0, true), other(false, true, 1)}, true},
        {"nor when its bytes alone failed", true, 2, true, 1, 0, {other(false, true, 1)}, true},
        {"a writer nothing speaks for waits while a vouched-for one may bring it", true, 1, true, 1, 9'999,
         {other(true, true, 2)}, true},
        {"while nothing speaks for anyone, the due writer takes the first round at once", true, 1, true, 1, 0,
         {other(true, true, 1), other(true, false, 1)}, false},
        {"not while a non-writer may bring it", true, 1, true, 1, 0, {other(true, true, 1), other(false, false, 1)},
         true},
        {"nor in a later round", true, 1, true, 2, 0, {other(true, true, 1)}, true},
        {"nor without the turn", true, 1, false, 1, 0, {other(true, true, 1, true)}, true},
        {"nor once its own bytes failed alone", true, 0, true, 1, 0, {other(true, true, 1)}, true},
    };
    for (const Case& c : cases) {
        Facts facts = factsOf(c.askerWrote, c.rounds, c.sinceMs, c.others);
        facts.askerRank = c.askerRank;
        facts.askerIsDue = c.askerIsDue;
        EXPECT_EQ(failed_crumb::leaveToOthers(facts), c.leaves) << c.what;
    }
}

TEST(FailedCrumbRule, TheWritersWaitDoublesFromTenSecondsToTenMinutes) {
    const int64_t waits[] = {0, 10'000, 20'000, 40'000, 80'000, 160'000, 320'000, 600'000, 600'000};
    for (uint32_t r = 0; r < std::size(waits); ++r) EXPECT_EQ(failed_crumb::writersWaitMs(r), waits[r]) << r;
    EXPECT_EQ(failed_crumb::writersWaitMs(4'000'000'000u), 600'000);
}

TEST(FailedCrumbs, FailuresWithinTheWaitAreOneRoundAndTheNextAfterItIsANewOne) {
    FailedCrumbs crumbs;
    EXPECT_EQ(crumbs.roundOf(2).rounds, 0u);
    crumbs.advance(5'000);
    crumbs.failed(2, 3, true, false);
    EXPECT_EQ(crumbs.takeNewRounds(), std::vector<uint32_t>{2});
    // Failing again before its writers were let at it (another sender's
    // bytes): the same round, its time moves on.
    crumbs.advance(4'000);
    crumbs.failed(2, 3, true, false);
    EXPECT_EQ(crumbs.roundOf(2).rounds, 1u);
    EXPECT_EQ(crumbs.sinceFailureMs(crumbs.roundOf(2)), 0);
    EXPECT_TRUE(crumbs.takeNewRounds().empty());
    crumbs.advance(10'000);
    crumbs.failed(2, 3, true, false);
    EXPECT_EQ(crumbs.roundOf(2).rounds, 2u);
    EXPECT_EQ(crumbs.takeNewRounds(), std::vector<uint32_t>{2});
    crumbs.advance(9'999);
    crumbs.failed(2, 3, true, false);
    EXPECT_EQ(crumbs.roundOf(2).rounds, 2u) << "sooner than the first wait: the same round";
    crumbs.advance(7);
    EXPECT_EQ(crumbs.sinceFailureMs(crumbs.roundOf(2)), 7);
    // A part's crumbs fail together; each counts apart; verified ones are
    // forgotten.
    crumbs.failed(0, 4, true, true);
    EXPECT_EQ(crumbs.roundOf(0).rounds, 1u);
    EXPECT_EQ(crumbs.roundOf(2).rounds, 2u);
    EXPECT_EQ(crumbs.roundOf(3).rounds, 1u);
    EXPECT_TRUE(crumbs.roundOf(3).wholePart);
    crumbs.verified(2, 4);
    EXPECT_EQ(crumbs.roundOf(2).rounds, 0u);
    EXPECT_EQ(crumbs.roundOf(1).rounds, 1u);
    EXPECT_EQ(crumbs.takeNewRounds(), (std::vector<uint32_t>{0, 1}));
    crumbs.advance(-5);
    EXPECT_EQ(crumbs.nowMs(), 5'000 + 4'000 + 10'000 + 9'999 + 7);
    // A round whose failed bytes came from a sender new to the crumb (the
    // hash may be wrong) is a round, but the wait does not grow.
    crumbs.advance(10'000);
    crumbs.failed(1, 2, false, false);
    EXPECT_EQ(crumbs.roundOf(1).rounds, 1u);
    EXPECT_FALSE(crumbs.roundOf(1).wholePart) << "its own hash failed last";
    EXPECT_EQ(crumbs.sinceFailureMs(crumbs.roundOf(1)), 0);
    EXPECT_EQ(crumbs.takeNewRounds(), std::vector<uint32_t>{1});
    crumbs.failed(5, 6, false, false);
    EXPECT_EQ(crumbs.roundOf(5).rounds, 1u) << "a first failure is a round";
}

TEST(FailedCrumbs, ASenderProvenBadExplainsTheRoundsAndTheWriterLeftTakesTheCrumbAtOnce) {
    // An honest writer shared a part with a poisoner: round after round the
    // same two senders failed, and the writers' wait grew.
    FailedCrumbs crumbs;
    for (int round = 0; round < 6; ++round) {
        crumbs.failed(0, 20, true, true);
        crumbs.advance(failed_crumb::kLongestWaitMs);
    }
    crumbs.failed(0, 20, true, true);
    Facts facts;
    facts.askerWrote = true;
    facts.writers = 1;
    facts.rounds = crumbs.roundOf(3).rounds;
    facts.sinceFailureMs = crumbs.sinceFailureMs(crumbs.roundOf(3));
    ASSERT_GT(failed_crumb::writersWaitMs(facts.rounds), 100'000);
    EXPECT_TRUE(failed_crumb::leaveToOthers(facts)) << "the honest writer waits out the grown wait";
    // The poisoner is proven bad and dropped: the failures are explained,
    // and the writer left, alone, takes the part now.
    crumbs.explained([](uint32_t, const FailedCrumbs::Round&) { return true; });
    facts.rounds = crumbs.roundOf(3).rounds;
    facts.sinceFailureMs = crumbs.sinceFailureMs(crumbs.roundOf(3));
    EXPECT_EQ(facts.rounds, 0u);
    EXPECT_FALSE(failed_crumb::leaveToOthers(facts));
    // The crumbs that began a new round still have their sources that did
    // not write them asked to connect.
    EXPECT_EQ(crumbs.takeNewRounds().size(), 20u);
}

TEST(FailedCrumbs, ADroppedSenderExplainsOnlyTheRoundsItsBytesWereIn) {
    // Two poisoners: one's bytes failed part 0 (a whole part) round after
    // round, the other's crumb 25 of part 1, so that its wait grew.
    FailedCrumbs crumbs;
    for (int round = 0; round < 4; ++round) {
        crumbs.failed(0, 20, true, true);
        crumbs.failed(25, 26, true, false);
        crumbs.advance(failed_crumb::kLongestWaitMs);
    }
    crumbs.failed(25, 26, true, false);
    ASSERT_EQ(crumbs.roundOf(25).rounds, 5u);
    // The first is dropped: its part's rounds go, the other's stay with
    // their grown wait, and no crumb's new-round mark is lost.
    crumbs.explained([](uint32_t crumb, const FailedCrumbs::Round& round) { return round.wholePart && crumb < 20; });
    EXPECT_EQ(crumbs.roundOf(3).rounds, 0u);
    EXPECT_EQ(crumbs.roundOf(25).rounds, 5u) << "the other poisoner's back-off is its own";
    EXPECT_EQ(crumbs.sinceFailureMs(crumbs.roundOf(25)), 0);
    const std::vector<uint32_t> marks = crumbs.takeNewRounds();
    EXPECT_NE(std::find(marks.begin(), marks.end(), 25u), marks.end());
    EXPECT_NE(std::find(marks.begin(), marks.end(), 7u), marks.end());
}
