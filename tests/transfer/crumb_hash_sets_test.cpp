// CrumbHashSets on its own: the peers whose sets are no longer taken are
// remembered up to a bound (the oldest go first), so that a host that comes
// back under ever new identities with a refused set costs a bounded look-up
// for every set offered.
#include <gtest/gtest.h>

#include <vector>

#include "net/peer/UserMeta.h"
#include "transfer/download/CrumbHashSets.h"

TEST(CrumbHashSets, TheSendersOfRefusedSetsAreRememberedUpToABoundTheOldestGoingFirst) {
    CrumbHashSets sets;
    const std::vector<uint64_t> wrong{1, 2, 3};
    sets.shownWrong(wrong, false);
    ASSERT_TRUE(sets.refused(wrong));
    const auto sender = [](uint32_t n) {
        return CrumbHashSets::Sender{n, UserMeta(0x0A000000u + n, 4662), 0x0A000000u + n};
    };
    const uint32_t many = static_cast<uint32_t>(CrumbHashSets::kMaxLiars) * 4;
    for (uint32_t n = 1; n <= many; ++n) sets.sentRefused(sender(n), wrong);
    EXPECT_FALSE(sets.mayTakeFrom(sender(many).user)) << "the newest is remembered";
    EXPECT_FALSE(sets.mayTakeFrom(sender(many - CrumbHashSets::kMaxLiars + 1).user));
    EXPECT_TRUE(sets.mayTakeFrom(sender(many - CrumbHashSets::kMaxLiars).user)) << "beyond the bound, forgotten";
    EXPECT_TRUE(sets.mayTakeFrom(sender(1).user));
    EXPECT_TRUE(sets.refused(wrong)) << "the set itself stays refused";
}
