// A liar's crumb-hash set held on the word of a short part, its sender gone:
// the part hashes still judge. A file of four parts whose last holds two
// crumbs; the liar's set is of its own bytes (every 5th crumb wrong, none in
// the last part), so that last part, verifying first, agrees with it. The
// liar sends 6 MB and leaves; the honest source then sends what is missing,
// pass after pass (the test is its peer). Its right bytes at the set's lies
// are kept for their parts to judge: the first part they fill verifies and
// disproves the set at once, and the file completes with the honest source
// sending little more than the file, with or without a restart while the
// set is held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DLPoolFixture.h"
#include "DownloadTestKit.h"
#include "PartialTestKit.h"
#include "WaitFor.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/partial/PartialFile.h"

using namespace partialkit;
using dlkit::FakeConnection;
using dlkit::StubSource;
using dlkit::addFullSource;

namespace {

constexpr uint64_t kC = 486'400;
constexpr uint64_t kP = 9'728'000;
constexpr uint64_t kSize = 30'000'000;  // parts 0-2 whole, part 3 = crumbs 60 and 61

// The liar's bytes: every 5th crumb of the first 60 inverted.
std::vector<unsigned char> liarsBytes(const std::vector<unsigned char>& data) {
    auto out = data;
    for (uint64_t i = 0; i < 60 * kC; ++i)
        if ((i / kC) % 5 == 0) out[i] = static_cast<unsigned char>(~out[i]);
    return out;
}

using dlkit::hashSet;

class DownloadLoneLiarTest : public DLPoolFixture {
protected:
    void offer(Download& d, FakeConnection& c, const std::vector<unsigned char>& set) { dlkit::offerHashSet(d, c, set); }
    void send(Download& d, FakeConnection& c, const std::vector<unsigned char>& bytes, uint64_t from, uint64_t to) {
        dlkit::sendInBlocks(d, c, bytes, from, to);
    }
    // The honest peer sends every range still missing in [from, to); the
    // bytes it sent are counted.
    void honestPass(Download& d, uint64_t from, uint64_t to) {
        for (const Gap& gap : d.partialFile()->gaps()) {
            const uint64_t s = std::max(gap.start, from), e = std::min(gap.end, to);
            if (s >= e) continue;
            send(d, hc, data, s, e);
            honestBytes += e - s;
        }
        // The parts whole now are judged (some on the hasher's thread).
        d.partialFile()->finishBackgroundHashing();
        d.tick(1);
    }
    Download* start() {
        FileMeta meta = makeMeta("liar.bin", data, false);
        if (pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr) != DLPool::kStarted) return nullptr;
        Download* d = pool->findDownload(meta.getHash());
        d->release();
        pool->doTask(1);
        return d;
    }
    // The liar offers its set, sends the last part (which proves the set
    // as far as it goes) and its first 6 MB, and leaves.
    void liarComesAndGoes(Download& d) {
        StubSource* liar = addFullSource(d, &lc, 0x0100000A, "liar");
        offer(d, lc, hashSet(good, liarMeta));
        send(d, lc, liar_, 60 * kC, kSize);
        ASSERT_TRUE(waitFor([&] {
            d.tick(1);
            return d.partialFile()->meta().holdsCrumbHashes();
        })) << "held once the last part verified";
        send(d, lc, liar_, 0, 6'000'000);
        const UserMeta user = liar->user;
        liar->keepOnTick = false;
        d.tick(1'000);
        ASSERT_EQ(d.findSourceFor(&user), nullptr) << "the liar has left";
    }
    // The honest source sends what is missing until the file completes.
    void honestFinishes(Download& d) {
        for (int pass = 0; pass < 6 && d.getStatus() == kDlLooking; ++pass) honestPass(d, 0, kSize);
        d.waitForCompletion();
        d.tick(1);
        EXPECT_EQ(d.getStatus(), kDlComplete) << ui.printed();
        EXPECT_LE(honestBytes, kSize + kSize / 2) << "the honest source sent at most 1.5 times the file";
        queue.runAll();
        EXPECT_TRUE(sameBytes(sandbox.incoming + "/liar.bin", data));
    }

    const std::vector<unsigned char> data = makeData(kSize, 62);
    const std::vector<unsigned char> liar_ = liarsBytes(data);
    const FileMeta good = makeMeta("liar.bin", data);
    const FileMeta liarMeta = makeMeta("liar.bin", liar_);
    FakeConnection lc{UserMeta(0x0100000A, 4662)}, hc{UserMeta(0x0200000A, 4662)};
    uint64_t honestBytes = 0;
};

}  // namespace

TEST_F(DownloadLoneLiarTest, TheHonestBytesTheSetDisputesVerifyWithTheirPartAndDisproveIt) {
    Download* d = start();
    ASSERT_NE(d, nullptr);
    liarComesAndGoes(*d);
    addFullSource(*d, &hc, 0x0200000A, "honest");
    PartialFile* partial = d->partialFile();

    // Part 1: the set lies about crumbs 20, 25, 30 and 35, which the liar
    // never sent. The honest bytes there are kept, the part verifies with
    // them and the set is dropped at once.
    honestPass(*d, kP, 2 * kP);
    EXPECT_TRUE(partial->partVerified(1)) << ui.printed();
    EXPECT_EQ(ui.printed().find("Corruption found in liar.bin at 9728000-10214400"), std::string::npos)
        << "no right byte thrown away on the set's word";
    EXPECT_NE(ui.printed().find("liar.bin: crumb hashes disagree with a verified part; dropped"), std::string::npos)
        << ui.printed();
    EXPECT_FALSE(partial->meta().holdsCrumbHashes());
    EXPECT_TRUE(d->crumbSets().refused(std::vector<uint64_t>(liarMeta.crumbHashes().begin(),
                                                             liarMeta.crumbHashes().end())))
        << "never taken again";
    honestFinishes(*d);
}

TEST_F(DownloadLoneLiarTest, ARestartWhileTheSetIsHeldKeepsTheDisputedBytesForTheirPart) {
    Download* d = start();
    ASSERT_NE(d, nullptr);
    liarComesAndGoes(*d);
    // The honest source sends part 1 but its last crumb: the crumbs the set
    // disputes are kept, and so they are after a restart.
    addFullSource(*d, &hc, 0x0200000A, "honest");
    honestPass(*d, kP, 2 * kP - kC);
    EXPECT_EQ(d->partialFile()->missingBytesInRange(kP, 2 * kP), kC);
    EXPECT_FALSE(d->partialFile()->crumbVerified(20)) << "disputed";
    ASSERT_TRUE(d->partialFile()->save());

    d = restartWithOneDownload();
    ASSERT_NE(d, nullptr);
    pool->doTask(1);
    PartialFile* partial = d->partialFile();
    ASSERT_TRUE(partial->meta().holdsCrumbHashes()) << "the set is held across the restart";
    EXPECT_EQ(partial->missingBytesInRange(kP, 2 * kP), kC) << "the disputed bytes were kept";
    EXPECT_FALSE(partial->crumbVerified(20));
    addFullSource(*d, &hc, 0x0200000A, "honest");
    honestPass(*d, kP, 2 * kP);
    EXPECT_TRUE(partial->partVerified(1)) << ui.printed();
    EXPECT_FALSE(partial->meta().holdsCrumbHashes());
    honestFinishes(*d);
    d->release();
}
