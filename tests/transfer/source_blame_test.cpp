// The ledger of who sent the bytes that failed verification: a failure only
// makes suspects; a sender is proven bad when a block it sent differs from
// the bytes that later verified at its place, and one whose blocks match is
// cleared; bytes replaced before any hash spoke (a whole file's search) are
// judged alike; the range choice learns who sent a failed part's bytes and
// due (one its own verified crumbs vouch for first); what the
// ledger keeps stays bounded.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/hash/MD4.h"
#include "transfer/download/SourceBlame.h"

namespace {

constexpr uint64_t kCrumb = 486'400;
const SourceBlame::Key honest = 1;
const SourceBlame::Key bad = 2;
const SourceBlame::Key other = 3;

// A file's right bytes, the bytes it holds as they were sent, and the
// digest of any range of either.
struct File {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> inverted;
    std::vector<uint8_t> held;
    explicit File(uint64_t size) : bytes(size), inverted(size), held(size) {
        for (uint64_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
            inverted[i] = static_cast<uint8_t>(~bytes[i]);
        }
    }
    static SourceBlame::DigestOf digestOfBytes(const std::vector<uint8_t>& from, int* reads) {
        return [&from, reads](uint64_t s, uint64_t e, Hash128& out) {
            if (reads != nullptr) ++*reads;
            md4HashBuffer(out, from.data() + s, static_cast<size_t>(e - s));
            return true;
        };
    }
    // The right bytes (those that verify).
    SourceBlame::DigestOf digestOf(int* reads = nullptr) const { return digestOfBytes(bytes, reads); }
    // The bytes held, before they fail.
    SourceBlame::DigestOf heldBytes(int* reads = nullptr) const { return digestOfBytes(held, reads); }
    void send(SourceBlame& blame, SourceBlame::Key source, bool right, uint64_t s, uint64_t e) {
        const std::vector<uint8_t>& from = right ? bytes : inverted;
        std::copy(from.begin() + static_cast<std::ptrdiff_t>(s), from.begin() + static_cast<std::ptrdiff_t>(e),
                  held.begin() + static_cast<std::ptrdiff_t>(s));
        blame.wrote(source, s, e);
    }
};

std::map<SourceBlame::Key, uint32_t> proven(SourceBlame& blame) {
    std::map<SourceBlame::Key, uint32_t> out;
    for (const SourceBlame::Proven& p : blame.takeProven()) out[p.source] = p.failures;
    return out;
}

}  // namespace

TEST(SourceBlame, OnlyASenderWhoseBytesDifferFromTheVerifiedOnesIsProvenBad) {
    File file(3 * kCrumb);
    SourceBlame blame;
    // Crumb 0: honest alone; crumb 1: half each; crumb 2: the bad one alone,
    // in pieces that join into one block.
    file.send(blame, honest, true, 0, kCrumb);
    file.send(blame, honest, true, kCrumb, kCrumb + kCrumb / 2);
    file.send(blame, bad, false, kCrumb + kCrumb / 2, 2 * kCrumb);
    file.send(blame, bad, false, 2 * kCrumb, 2 * kCrumb + 1000);
    file.send(blame, bad, false, 2 * kCrumb + 1000, 3 * kCrumb);
    EXPECT_EQ(blame.blockCount(), 4u);
    blame.failed(1, 2, file.heldBytes());  // crumb 1 failed its crumb hash
    blame.failed(0, 3, file.heldBytes());  // the part failed (crumb 1 is missing: no new block)
    EXPECT_TRUE(proven(blame).empty()) << "a failure proves nothing";
    EXPECT_EQ(blame.suspectCount(), 4u);
    EXPECT_EQ(blame.blockCount(), 0u);

    // The bytes are fetched again and verify: the place of each suspect
    // block is compared once.
    int reads = 0;
    blame.judge(0, 3 * kCrumb, file.digestOf(&reads));
    EXPECT_EQ(reads, 4);
    const auto found = proven(blame);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.at(bad), 2u) << "its wrong bytes were in two failed checks";
    EXPECT_EQ(blame.suspectCount(), 0u);
}

TEST(SourceBlame, AnHonestSenderIsNeverProvenBadWhateverFailedBesideIt) {
    // Whoever shares its crumbs and however often they fail, an honest
    // sender's blocks match the bytes that verify.
    File file(20 * kCrumb);
    SourceBlame blame;
    for (int round = 0; round < 5; ++round) {
        for (uint32_t c = 0; c < 20; ++c) {
            const uint64_t s = c * kCrumb, half = s + kCrumb / 2;
            file.send(blame, honest, true, s, half);
            file.send(blame, c % 3 == 0 ? bad : other, c % 3 != 0, half, s + kCrumb);
        }
        blame.failed(0, 20, file.heldBytes());
    }
    blame.judge(0, 20 * kCrumb, file.digestOf());
    const auto found = proven(blame);
    EXPECT_EQ(found.count(honest), 0u);
    EXPECT_EQ(found.count(other), 0u);
    EXPECT_EQ(found.at(bad), 5u);
}

TEST(SourceBlame, AJudgementTakesOnlyTheSuspectsInsideTheVerifiedRangeAndUnreadablePlacesProveNothing) {
    File file(4 * kCrumb);
    SourceBlame blame;
    file.send(blame, bad, false, 0, kCrumb);
    file.send(blame, bad, false, 3 * kCrumb, 4 * kCrumb);
    blame.failed(0, 4, file.heldBytes());
    blame.judge(0, 2 * kCrumb, [](uint64_t, uint64_t, Hash128&) { return false; });
    EXPECT_TRUE(proven(blame).empty()) << "bytes that cannot be read prove nothing";
    EXPECT_EQ(blame.suspectCount(), 1u) << "the suspect outside the range waits";
    blame.judge(2 * kCrumb, 4 * kCrumb, file.digestOf());
    EXPECT_EQ(proven(blame).at(bad), 1u);
}

TEST(SourceBlame, TheSendersOfAFailedPartTakeTurnsMostBytesFirst) {
    File file(20 * kCrumb);
    SourceBlame blame;
    EXPECT_EQ(blame.suspectsIn(0, 20).due(), SourceBlame::kNone);
    file.send(blame, honest, true, 0, 15 * kCrumb);
    file.send(blame, bad, false, 15 * kCrumb, 20 * kCrumb);
    blame.failed(0, 20, file.heldBytes());
    SourceBlame::Suspects s = blame.suspectsIn(0, 20);
    EXPECT_EQ(s.senders, (std::vector<SourceBlame::Key>{honest, bad}));
    EXPECT_EQ(s.failures, 1u);
    EXPECT_EQ(s.due(), honest);
    EXPECT_TRUE(s.has(bad));
    EXPECT_FALSE(s.has(other));
    // The next round fails too: the other sender's turn.
    file.send(blame, bad, false, 0, kCrumb);
    blame.failed(0, 20, file.heldBytes());
    EXPECT_EQ(blame.suspectsIn(0, 20).due(), bad);
    EXPECT_EQ(blame.suspectsIn(20, 40).due(), SourceBlame::kNone);
}

TEST(SourceBlame, ASendersOwnCrumbsRankItAndTheFirstTurnGoesToOneVouchedFor) {
    using Rank = SourceBlame::Rank;
    const SourceBlame::Key mixedA = 4, mixedB = 5, reopened = 6, crumbHashOnly = 7;
    File file(20 * kCrumb);
    SourceBlame blame;
    const auto rank = [&blame](SourceBlame::Key key) { return SourceBlame::rankIn(blame.ranks(), key); };
    // A crumb one sender wrote alone verifies: it is vouched for; a crumb
    // two wrote vouches for neither, nor does one whose bytes went back to
    // missing without a verdict.
    file.send(blame, honest, true, 0, kCrumb);
    blame.crumbVerified(0);
    file.send(blame, mixedA, true, kCrumb, kCrumb + 1000);
    file.send(blame, mixedB, true, kCrumb + 1000, 2 * kCrumb);
    blame.crumbVerified(1);
    file.send(blame, reopened, true, 2 * kCrumb, 3 * kCrumb);
    blame.crumbReopened(2);
    EXPECT_EQ(rank(honest), Rank::Vouched);
    EXPECT_EQ(rank(mixedA), Rank::Unknown);
    EXPECT_EQ(rank(reopened), Rank::Unknown);
    // A crumb one sender wrote alone fails: it ranks last, vouched for or
    // not; failed bytes beside another's rank nobody.
    file.send(blame, bad, false, 3 * kCrumb, 4 * kCrumb);
    blame.failed(3, 4, file.heldBytes());
    file.send(blame, other, false, 4 * kCrumb, 4 * kCrumb + 1000);
    file.send(blame, mixedA, true, 4 * kCrumb + 1000, 5 * kCrumb);
    blame.failed(4, 5, file.heldBytes());
    EXPECT_EQ(rank(bad), Rank::FailedAlone);
    EXPECT_EQ(rank(other), Rank::Unknown);
    EXPECT_EQ(rank(mixedA), Rank::Unknown);
    // A part whose bytes several sent fails: the most bytes go first, but
    // the first turn goes to the one vouched for, and the one whose bytes
    // alone failed comes last.
    file.send(blame, bad, false, 5 * kCrumb, 5 * kCrumb + 100);
    file.send(blame, mixedA, true, 5 * kCrumb + 100, 10 * kCrumb);
    file.send(blame, honest, true, 10 * kCrumb, 11 * kCrumb);
    blame.failed(5, 11, file.heldBytes());
    SourceBlame::Suspects part = blame.suspectsIn(5, 11);
    EXPECT_EQ(part.senders, (std::vector<SourceBlame::Key>{mixedA, honest, bad}));
    part.prefer(blame.ranks());
    EXPECT_EQ(part.senders, (std::vector<SourceBlame::Key>{honest, mixedA, bad}));
    EXPECT_EQ(part.due(), honest);
    // Turn after turn, the one whose bytes alone failed takes none while
    // the others are there.
    for (uint64_t failures = 2; failures <= 5; ++failures) {
        part.failures = failures;
        EXPECT_NE(part.due(), bad) << failures;
    }
    // The failed ranges of a sender are among the bytes it wrote: dropped
    // with it, they cannot fail a part later.
    EXPECT_EQ(blame.writtenBy(bad), (std::vector<Gap>{{3 * kCrumb, 4 * kCrumb}, {5 * kCrumb, 5 * kCrumb + 100}}));
    // Crumb hashes proven wrong void what they vouched for and the failures
    // they caused.
    file.send(blame, crumbHashOnly, true, 12 * kCrumb, 13 * kCrumb);
    blame.crumbVerified(12);
    blame.crumbRefused(13, file.heldBytes());
    blame.withdrawCrumbHashFailures();
    EXPECT_EQ(rank(crumbHashOnly), Rank::Unknown);
    EXPECT_EQ(rank(honest), Rank::Unknown);
    // A gone source is forgotten.
    file.send(blame, other, true, 14 * kCrumb, 15 * kCrumb);
    blame.crumbVerified(14);
    EXPECT_EQ(rank(other), Rank::Vouched);
    blame.forget(other);
    EXPECT_EQ(rank(other), Rank::Unknown);
}

TEST(SourceBlame, BytesReplacedBeforeAnyHashSpokeAreSuspectsOfOneFailureAndTheVerifiedFileJudgesThem) {
    File file(2 * kCrumb);
    SourceBlame blame;
    file.send(blame, honest, true, 0, kCrumb);
    file.send(blame, bad, false, kCrumb, 2 * kCrumb);
    const auto digestOfHeld = [&file](uint64_t s, uint64_t e) {
        Hash128 out;
        md4HashBuffer(out, file.held.data() + s, static_cast<size_t>(e - s));
        return out;
    };
    // Both senders' bytes are set aside, one suspect a crumb; a piece that
    // crosses a crumb's end names no place the ledger can judge.
    const uint64_t f = blame.newFailure();
    blame.suspect(honest, 0, kCrumb, digestOfHeld(0, kCrumb), f);
    blame.suspect(bad, kCrumb, 2 * kCrumb, digestOfHeld(kCrumb, 2 * kCrumb), f);
    blame.suspect(bad, kCrumb / 2, kCrumb + 1, digestOfHeld(kCrumb / 2, kCrumb + 1), f);
    blame.suspect(SourceBlame::kNone, 0, kCrumb, digestOfHeld(0, kCrumb), f);
    EXPECT_EQ(blame.suspectCount(), 2u);
    EXPECT_NE(blame.newFailure(), f) << "every failure has a number of its own";
    blame.judge(0, 2 * kCrumb, file.digestOf());
    const auto judged = proven(blame);
    EXPECT_EQ(judged.size(), 1u);
    EXPECT_EQ(judged.count(bad), 1u);
    EXPECT_EQ(blame.suspectCount(), 0u);
}

TEST(SourceBlame, WhatIsKeptStaysBoundedAndAGoneSourceIsForgotten) {
    File file(kCrumb);
    SourceBlame blame;
    // A crumb cut into many pieces from alternating senders keeps only the
    // last few blocks.
    for (uint64_t s = 0; s + 100 <= 4000; s += 100) file.send(blame, (s / 100) % 2 ? honest : other, true, s, s + 100);
    EXPECT_EQ(blame.blockCount(), SourceBlame::kMaxBlocksPerCrumb);
    // Failures beyond the bound drop the oldest suspects first.
    for (size_t i = 0; i < SourceBlame::kMaxSuspects / SourceBlame::kMaxBlocksPerCrumb + 2; ++i) {
        for (uint64_t s = 0; s + 100 <= 1600; s += 100) file.send(blame, (s / 100) % 2 ? bad : other, true, s, s + 100);
        blame.failed(0, 1, file.heldBytes());
    }
    EXPECT_LE(blame.suspectCount(), SourceBlame::kMaxSuspects);
    blame.forget(bad);
    blame.forget(other);
    blame.forget(honest);
    EXPECT_EQ(blame.suspectCount(), 0u);
    EXPECT_EQ(blame.blockCount(), 0u);
}

TEST(SourceBlame, APartWrittenWholeByOneSenderIsJudgedWithoutReadingAnyOtherIsRead) {
    // Bytes of a part of 20 crumbs (the last one short) and who wrote them;
    // the part fails its part hash and later verifies.
    const uint64_t end = 19 * kCrumb + 1000;
    struct Case {
        const char* what;
        std::vector<std::pair<SourceBlame::Key, Gap>> writes;
        int readsAtFailure;
        int readsAtJudgement;
        std::map<SourceBlame::Key, uint32_t> proven;
    };
    const std::vector<Case> cases = {
        {"one sender, in pieces", {{bad, {0, 5 * kCrumb + 7}}, {bad, {5 * kCrumb + 7, end}}}, 0, 0, {{bad, 1}}},
        {"one sender, pieces out of order", {{bad, {kCrumb, end}}, {bad, {0, kCrumb}}}, 0, 0, {{bad, 1}}},
        {"another sender's last crumb", {{bad, {0, 19 * kCrumb}}, {other, {19 * kCrumb, end}}}, 20, 20, {{bad, 1}}},
        {"bytes of no known sender", {{bad, {kCrumb, end}}}, 19, 19, {{bad, 1}}},
    };
    for (const Case& c : cases) {
        File file(end);
        SourceBlame blame;
        for (const auto& [source, range] : c.writes) file.send(blame, source, source != bad, range.start, range.end);
        int reads = 0;
        blame.partFailed(0, end, file.heldBytes(&reads));
        EXPECT_EQ(reads, c.readsAtFailure) << c.what;
        EXPECT_TRUE(proven(blame).empty()) << c.what;
        reads = 0;
        blame.judge(0, end, file.digestOf(&reads));
        EXPECT_EQ(reads, c.readsAtJudgement) << c.what;
        EXPECT_EQ(proven(blame), c.proven) << c.what;
        EXPECT_EQ(blame.suspectCount(), 0u) << c.what;
    }
}

TEST(SourceBlame, JudgingGoesInBoundedStepsAndBytesChangedSinceTheyVerifiedAreNotJudged) {
    File file(20 * kCrumb);
    SourceBlame blame;
    const auto write = [&] {
        for (uint32_t c = 0; c < 20; ++c) file.send(blame, c % 2 ? other : bad, c % 2 != 0, c * kCrumb, (c + 1) * kCrumb);
        blame.failed(0, 20, file.heldBytes());
    };
    int reads = 0;
    bool changed = false;
    const SourceBlame::VerifiedDigestOf reader = [&](uint64_t s, uint64_t e, uint64_t, Hash128& out) {
        if (changed) return SourceBlame::Read::Changed;
        ++reads;
        return file.digestOf()(s, e, out) ? SourceBlame::Read::Ok : SourceBlame::Read::Unreadable;
    };

    // Bytes that changed since they verified (a reopened part) are not
    // judged: the suspects wait for the next verification.
    write();
    blame.verified(0, 20 * kCrumb, 1);
    changed = true;
    EXPECT_FALSE(blame.judgeSome(UINT64_MAX, reader));
    EXPECT_FALSE(blame.judging());
    EXPECT_TRUE(proven(blame).empty());
    EXPECT_EQ(blame.suspectCount(), 20u);
    EXPECT_EQ(blame.suspectsIn(0, 20).senders.size(), 2u) << "the range choice sees them again";

    // Verified again: judged a crumb a step.
    changed = false;
    blame.verified(0, 20 * kCrumb, 2);
    int steps = 0;
    while (blame.judgeSome(kCrumb, reader)) {
        ++steps;
        EXPECT_EQ(reads, steps);
        EXPECT_TRUE(proven(blame).empty()) << "the verdict comes when the judgement ends";
    }
    EXPECT_EQ(steps + 1, 20);
    EXPECT_EQ(reads, 20);
    EXPECT_EQ(proven(blame), (std::map<SourceBlame::Key, uint32_t>{{bad, 1}}));
    EXPECT_EQ(blame.suspectCount(), 0u);
}

TEST(SourceBlame, AProofOfASourceGoneWhileItWasJudgedNamesOnlyThatSourcesId) {
    // The source is forgotten while its bytes are read; a new source (a new
    // id) that writes the same places meanwhile is not named by the proof.
    File file(kCrumb);
    SourceBlame blame;
    file.send(blame, bad, false, 0, kCrumb);
    blame.failed(0, 1, file.heldBytes());
    const SourceBlame::Key later = 4;
    blame.verified(0, kCrumb, 1);
    blame.judgeSome(UINT64_MAX, [&](uint64_t s, uint64_t e, uint64_t, Hash128& out) {
        blame.forget(bad);
        file.send(blame, later, false, 0, kCrumb);
        return file.digestOf()(s, e, out) ? SourceBlame::Read::Ok : SourceBlame::Read::Unreadable;
    });
    const auto found = proven(blame);
    EXPECT_EQ(found.count(later), 0u);
    EXPECT_EQ(found.size(), 1u);
}
