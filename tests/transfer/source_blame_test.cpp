// The ledger of who sent the bytes that failed verification: failures are
// charged to the writers in proportion to their bytes, verified crumbs are
// credited, a source is bad only past a few crumbs' worth of failed data that
// outweighs its verified data, crumb-hash charges count only once the crumb
// hashes have matched somewhere, and dropping a bad source forgives its
// co-writers.

#include <gtest/gtest.h>

#include "transfer/download/SourceBlame.h"

namespace {

constexpr uint64_t kCrumb = 486'400;
int honestTag, badTag, otherTag;
const SourceBlame::Key honest = &honestTag;
const SourceBlame::Key bad = &badTag;
const SourceBlame::Key other = &otherTag;

}  // namespace

TEST(SourceBlame, ASourceWhoseCrumbsKeepFailingIsBadAfterThreeAndTheHonestOneIsNotCharged) {
    SourceBlame blame;
    blame.wrote(honest, 0, kCrumb);
    blame.crumbVerified(0);
    for (uint32_t c = 1; c <= 3; ++c) {
        EXPECT_EQ(blame.worst(), nullptr) << "after " << c - 1 << " failures";
        blame.wrote(bad, c, kCrumb);
        blame.crumbFailed(c, true);
    }
    EXPECT_EQ(blame.worst(), bad);
    EXPECT_TRUE(blame.takeCharged());
    EXPECT_FALSE(blame.takeCharged());
    const SourceBlame::Standing b = blame.standing(bad), h = blame.standing(honest);
    EXPECT_EQ(b.failures, 3u);
    EXPECT_DOUBLE_EQ(b.failedByCrumb, 3.0);
    EXPECT_EQ(h.failures, 0u);
    EXPECT_DOUBLE_EQ(h.verified, 1.0);
    blame.dropped(bad);
    EXPECT_EQ(blame.worst(), nullptr);
    EXPECT_EQ(blame.standing(bad).failures, 0u) << "forgotten";
}

TEST(SourceBlame, WhatMakesASourceBad) {
    struct Case {
        const char* what;
        int verified;        // whole crumbs of its own that verified
        int crumbFailures;   // whole crumbs of its own that failed their crumb hash
        int partFailures;    // parts it alone wrote that failed their part hash
        bool hashesTrusted;  // some crumb matched its crumb hash
        bool bad;
    };
    const Case cases[] = {
        {"two failed crumbs", 0, 2, 0, true, false},
        {"three failed crumbs", 0, 3, 0, true, true},
        {"three failed crumbs among many verified ones", 12, 3, 0, true, false},
        {"three failed crumbs outweighing eleven verified ones", 11, 3, 0, true, true},
        {"crumb hashes never matched: they may be wrong", 0, 5, 0, false, false},
        {"part hashes always count", 0, 0, 3, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SourceBlame blame;
        uint32_t crumb = 0;
        for (int i = 0; i < c.verified; ++i) {
            blame.wrote(bad, crumb, kCrumb);
            blame.crumbVerified(crumb++);
        }
        for (int i = 0; i < c.crumbFailures; ++i) {
            blame.wrote(bad, crumb, kCrumb);
            blame.crumbFailed(crumb++, c.hashesTrusted);
        }
        for (int i = 0; i < c.partFailures; ++i) {
            blame.wrote(bad, crumb, kCrumb);
            blame.wrote(bad, crumb + 1, 1000);
            blame.partFailed(crumb, crumb + 20);
            crumb += 20;
        }
        EXPECT_EQ(blame.worst(), c.bad ? bad : nullptr);
    }
}

TEST(SourceBlame, ASharedFailureIsChargedByBytesAndForgivenWhenTheOtherWriterIsDropped) {
    SourceBlame blame;
    // Crumb 5: a quarter from the honest source, the rest from the bad one.
    blame.wrote(honest, 5, kCrumb / 4);
    blame.wrote(bad, 5, kCrumb / 4);
    blame.wrote(bad, 5, kCrumb / 2);
    blame.crumbFailed(5, true);
    EXPECT_DOUBLE_EQ(blame.standing(honest).failedByCrumb, 0.25);
    EXPECT_DOUBLE_EQ(blame.standing(bad).failedByCrumb, 0.75);
    // Part 1 (crumbs 20..39) fails: its writers share one failure.
    blame.wrote(honest, 21, 1000);
    blame.wrote(bad, 22, 3000);
    blame.wrote(other, 41, 5000);  // another part: not charged
    blame.partFailed(20, 40);
    EXPECT_DOUBLE_EQ(blame.standing(honest).failedByPart, 0.25);
    EXPECT_DOUBLE_EQ(blame.standing(bad).failedByPart, 0.75);
    EXPECT_EQ(blame.standing(other).failures, 0u);
    blame.dropped(bad);
    EXPECT_DOUBLE_EQ(blame.standing(honest).failedByCrumb, 0.0);
    EXPECT_DOUBLE_EQ(blame.standing(honest).failedByPart, 0.0);
    EXPECT_EQ(blame.standing(honest).failures, 2u) << "the count of checks stays";
}

TEST(SourceBlame, AFailureMayBeTheHashesFaultOnlyWhileItsWritersStandWell) {
    SourceBlame blame;
    EXPECT_TRUE(blame.crumbFailed(0, true)) << "nobody is known to have written it";
    SourceBlame untrusted;
    for (int i = 0; i < 3; ++i) {
        untrusted.wrote(bad, 1, kCrumb);
        EXPECT_TRUE(untrusted.crumbFailed(1, false)) << "crumb hashes that never matched may be wrong";
    }
    blame.wrote(bad, 1, kCrumb);
    EXPECT_TRUE(blame.crumbFailed(1, true)) << "a first failure";
    blame.wrote(bad, 1, kCrumb);
    EXPECT_FALSE(blame.crumbFailed(1, true)) << "its data failed before and nothing of it verified";
    // A source with verified data behind it may meet a wrong crumb hash.
    for (uint32_t c = 2; c < 5; ++c) {
        blame.wrote(honest, c, kCrumb);
        blame.crumbVerified(c);
    }
    for (int i = 0; i < 2; ++i) {
        blame.wrote(honest, 9, kCrumb);
        EXPECT_TRUE(blame.crumbFailed(9, true)) << i;
    }
    // The crumb hashes proved wrong: what they charged is forgiven.
    blame.crumbHashesDropped();
    EXPECT_DOUBLE_EQ(blame.standing(honest).failedByCrumb, 0.0);
    EXPECT_DOUBLE_EQ(blame.standing(bad).failedByCrumb, 0.0);
    // A crumb reopened without a verdict charges nobody.
    blame.wrote(other, 7, kCrumb);
    blame.crumbReopened(7);
    blame.crumbFailed(7, true);
    EXPECT_EQ(blame.standing(other).failures, 0u);
}
