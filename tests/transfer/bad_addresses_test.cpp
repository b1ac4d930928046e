// The addresses of sources proven bad: marked for good (no crumb-hash set
// taken from them), their new sources held from ranges for a while that
// doubles with each proof up to a bound, on a stepped clock; a bounded
// number kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "transfer/download/BadAddresses.h"

TEST(BadAddresses, OnlyNewSourcesAndTheSendersOfItsFailedPartsAreHeld) {
    BadAddresses bad;
    constexpr uint32_t kHost = 0x0500007F;
    // Sources 1 to 10 are listed at the first proof; 11 is new.
    EXPECT_FALSE(bad.marked(kHost));
    EXPECT_FALSE(bad.holds(kHost, 11));
    bad.proven(kHost, 10);
    EXPECT_TRUE(bad.marked(kHost));
    EXPECT_TRUE(bad.holds(kHost, 11));
    EXPECT_FALSE(bad.holds(kHost, 7)) << "listed before: another user behind the address";
    EXPECT_FALSE(bad.holds(0x0100007F, 11)) << "another address";
    // Its bytes alone failed a part: it is held too.
    bad.proven(kHost, 12, {7});
    EXPECT_TRUE(bad.holds(kHost, 7));
    EXPECT_FALSE(bad.holds(kHost, 8));
    bad.advance(2 * BadAddresses::kFirstHoldMs);
    EXPECT_FALSE(bad.holds(kHost, 7));
    EXPECT_FALSE(bad.holds(kHost, 11));
}

TEST(BadAddresses, EachProofHoldsTheAddressTwiceAsLongUpToTheLongestHold) {
    BadAddresses bad;
    constexpr uint32_t kHost = 0x0500007F;
    constexpr uint64_t kNew = 11;
    bad.proven(kHost, 10);
    bad.advance(BadAddresses::kFirstHoldMs - 1);
    EXPECT_TRUE(bad.holds(kHost, kNew));
    bad.advance(1);
    EXPECT_FALSE(bad.holds(kHost, kNew)) << "the hold is bounded";
    EXPECT_TRUE(bad.marked(kHost)) << "its sets stay refused";
    bad.proven(kHost, 10);
    bad.advance(2 * BadAddresses::kFirstHoldMs - 1);
    EXPECT_TRUE(bad.holds(kHost, kNew)) << "twice as long after the second proof";
    bad.advance(1);
    EXPECT_FALSE(bad.holds(kHost, kNew));
    // Proofs in a row never hold it past the longest hold.
    for (int i = 0; i < 40; ++i) bad.proven(kHost, 10);
    EXPECT_EQ(bad.proofs(kHost), 42u);
    bad.advance(BadAddresses::kLongestHoldMs - 1);
    EXPECT_TRUE(bad.holds(kHost, kNew));
    bad.advance(1);
    EXPECT_FALSE(bad.holds(kHost, kNew));
    // No address is no proof; time never runs back.
    bad.proven(0, 10);
    EXPECT_FALSE(bad.marked(0));
    bad.advance(-5'000);
    EXPECT_FALSE(bad.holds(kHost, kNew));
    EXPECT_EQ(BadAddresses::holdMs(0), 0);
}

TEST(BadAddresses, TheMarksAreBoundedAndTheHoldsThatEndedFirstGoFirst) {
    BadAddresses bad;
    // The first address is proven twice (its hold ends last); the others
    // once, one after the other.
    bad.proven(1, 0);
    bad.proven(1, 0);
    for (uint32_t a = 2; a <= BadAddresses::kMaxAddresses; ++a) {
        bad.advance(10);
        bad.proven(a, 0);
    }
    EXPECT_EQ(bad.size(), BadAddresses::kMaxAddresses);
    bad.proven(1000, 0);
    EXPECT_EQ(bad.size(), BadAddresses::kMaxAddresses);
    EXPECT_TRUE(bad.marked(1000));
    EXPECT_TRUE(bad.marked(1)) << "its hold ends last";
    EXPECT_FALSE(bad.marked(2)) << "its hold ended first";
}

TEST(BadAddresses, FailedPartsWaitForTheNextTickOnce) {
    BadAddresses bad;
    bad.partFailed(3);
    bad.partFailed(1);
    bad.partFailed(3);
    EXPECT_EQ(bad.takeFailedParts(), (std::vector<uint32_t>{3, 1}));
    EXPECT_TRUE(bad.takeFailedParts().empty());
}
