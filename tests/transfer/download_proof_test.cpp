// Downloads blame only by proof, through the pool with stub sources: a hash
// set offered after one was kept gives no new crumb hashes, so a crafted one
// cannot get the honest source dropped; a handler's source (a mirror) that
// writes bad bytes is proven bad and dropped, and the peer that wrote beside
// it is not; a failed part is asked first of a source that did not write
// it; a source proven bad leaves none of its unverified bytes behind; two
// poisoners whose bytes fail one part in turn are both proven by the honest
// bytes that verify it; a proof that comes after its source was deleted
// drops no source made in its place. (A whole file without part hashes: download_trial_test.cpp.)
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DLPoolFixture.h"
#include "DownloadTestKit.h"
#include "PartialTestKit.h"
#include "WaitFor.h"
#include "core/bits/boolarray.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_ram_file.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/download/FailedCrumbRule.h"
#include "transfer/handlers/HandlerInterfaces.h"
#include "transfer/handlers/HandlerSourceHandle.h"
#include "transfer/handlers/OtherFileSource.h"
#include "transfer/handlers/ProtocolManager.h"
#include "transfer/partial/PartialFile.h"

using namespace partialkit;
using dlkit::FakeConnection;
using dlkit::StubSource;
using dlkit::addFullSource;
using dlkit::invertedCopy;

namespace {

constexpr uint64_t kC = 486'400;

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

// A handler for "web://" links whose sources the test drives by hand.
class WebHandler : public IProtocolHandler {
public:
    const char* getName() override { return "web"; }
    const char* getSourceName() override { return "web"; }
    IOtherSourceHandler* makeSource(IDownloadHandle* download, const char* link) override {
        return handlerLinkRest(link, "web") != nullptr ? new IOtherSourceHandler(download) : nullptr;
    }
};

class DownloadProofTest : public DLPoolFixture {
protected:
    void send(Download& d, FakeConnection& c, const std::vector<unsigned char>& bytes, uint64_t from, uint64_t to) {
        EXPECT_EQ(d.receiveBlock(bytes.data() + from, from, to, &c), DataVerdict::Written);
    }

    // Ticks the download until it completes.
    void finish(Download& d) {
        EXPECT_TRUE(waitFor([&] {
            d.tick(1);
            return d.getStatus() != kDlLooking;
        }));
        d.waitForCompletion();
        d.tick(1);
    }
};

}  // namespace

TEST_F(DownloadProofTest, ACraftedHashSetAfterTheFirstLeavesTheCrumbHashesAndTheHonestSource) {
    // Two parts with crumb hashes; a later set has the right part hashes
    // and wrong crumb hashes.
    const auto data = makeData(12'000'000, 21);
    const FileMeta good = makeMeta("crafted.bin", data);
    Download* d = startOne(good);
    FakeConnection hc(UserMeta(0x0100000A, 4662));
    StubSource* honest = addFullSource(*d, &hc, 0x0100000A, "honest");
    std::vector<uint64_t> wrong(good.crumbHashes().begin(), good.crumbHashes().end());
    for (uint64_t& h : wrong) h ^= 0x5A5A;
    const std::vector<Hash128> parts(good.partHashes().begin(), good.partHashes().end());
    i4SelfCleaningRamFile set(0, 4096);
    set.write_8(1);
    for (const Hash128& h : parts) set.write(h.data(), 16);
    set.write_8(1);
    for (uint64_t h : wrong) set.write_64(h);
    set.seek(0);
    EXPECT_TRUE(d->partialFile()->setCrumbHashes(&set)) << "its part hashes are right";
    EXPECT_EQ(d->partialFile()->meta().getCrumbHash(3), good.getCrumbHash(3)) << "the kept crumb hashes stay";
    std::mt19937 rng(3);
    for (const Block& b : randomBlocks(data.size(), rng)) send(*d, hc, data, b.start, b.end);
    finish(*d);
    EXPECT_EQ(d->getStatus(), kDlComplete);
    EXPECT_NE(honest->code, 6u);
    const std::string lines = joined(ui.lines);
    EXPECT_EQ(lines.find("Dropped source"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Corruption found"), std::string::npos) << lines;
    queue.runAll();
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/crafted.bin", data));
}

TEST_F(DownloadProofTest, ABadMirrorIsProvenAndDroppedAndThePeerBesideItIsNot) {
    WebHandler web;
    theProtocolManager().registerHandler(&web);
    const auto data = makeData(3'000'000, 22);
    const auto inverted = invertedCopy(data);
    Download* d = startOne(makeMeta("mirror.bin", data));
    FakeConnection hc(UserMeta(0x0100000A, 4662));
    StubSource* honest = addFullSource(*d, &hc, 0x0100000A, "honest");
    ASSERT_TRUE(d->addSourceByLocator("web://mirror/f"));
    OtherFileSource* mirror = nullptr;
    {
        Download::Guard guard(d->mutex());
        mirror = findHandlerSource(*d, "web://mirror/f");
    }
    ASSERT_NE(mirror, nullptr);
    IDownloadHandle* handle = mirror->handlerSource()->getDownload();
    // The mirror writes crumb 1 wrong, and half of crumb 2 beside the peer:
    // the crumb hashes dispute both, which stay until the part is judged.
    handle->writeData(inverted.data() + kC, kC, 2 * kC);
    send(*d, hc, data, 2 * kC, 2 * kC + kC / 2);
    handle->writeData(inverted.data() + 2 * kC + kC / 2, 2 * kC + kC / 2, 3 * kC);
    EXPECT_EQ(d->partialFile()->missingBytesInRange(kC, 3 * kC), 0u);
    EXPECT_FALSE(d->partialFile()->crumbVerified(1));
    EXPECT_FALSE(d->partialFile()->crumbVerified(2));
    d->tick(1);
    EXPECT_EQ(joined(ui.lines).find("Dropped source"), std::string::npos) << "nothing proven yet";
    std::mt19937 rng(4);
    for (const Block& b : randomBlocks(data.size(), rng)) send(*d, hc, data, b.start, b.end);
    // The part fails, the mirror and the peer its suspects alike: the two
    // disputed crumbs alone are fetched again.
    ASSERT_TRUE(dlkit::waitForMissing(*d, 0, data.size(), 2 * kC))
        << d->partialFile()->missingBytesInRange(0, data.size());
    EXPECT_EQ(d->partialFile()->missingBytesInRange(kC, 3 * kC), 2 * kC);
    EXPECT_EQ(joined(ui.lines).find("Dropped source"), std::string::npos) << "nothing proven yet";
    send(*d, hc, data, kC, 3 * kC);
    finish(*d);
    EXPECT_EQ(d->getStatus(), kDlComplete);
    const std::string lines = joined(ui.lines);
    // Its wrong bytes were in the one failed check of the part.
    EXPECT_NE(lines.find("Dropped source " + mirror->getUserName() + " of mirror.bin: its data failed verification 1 times"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("Dropped source honest"), std::string::npos) << lines;
    EXPECT_NE(honest->code, 6u);
    EXPECT_TRUE(d->isDroppedSource(mirror));
    uint32_t s = 0, e = 0;
    EXPECT_FALSE(handle->nextRange(s, e)) << "a dropped mirror gets no range";
    EXPECT_FALSE(d->addSourceByLocator("web://mirror/f"));
    queue.runAll();
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/mirror.bin", data));
    theProtocolManager().unregisterHandler(&web);
}

TEST_F(DownloadProofTest, ASourceProvenBadLeavesNoneOfItsBytesWhereACrumbHashNoLongerJudgesThem) {
    // Two parts with crumb hashes.
    const auto data = makeData(12'000'000, 24);
    const auto inverted = invertedCopy(data);
    Download* d = startOne(makeMeta("kept.bin", data));
    FakeConnection hc(UserMeta(0x0100000A, 4662)), pc(UserMeta(0x0200000A, 4662));
    addFullSource(*d, &hc, 0x0100000A, "honest");
    addFullSource(*d, &pc, 0x0200000A, "poisoner");
    // Crumb 21 does not match its crumb hash with the poisoner's bytes: they
    // stay for the part hash.
    const uint64_t c21 = 21 * kC;
    send(*d, pc, inverted, c21, c21 + kC);
    ASSERT_EQ(d->partialFile()->missingBytesInRange(c21, c21 + kC), 0u);
    // The poisoner's bytes fail in part 0 too (the part fails, and its
    // disputed crumb is fetched again), and the honest source's verify
    // there: the poisoner is proven bad and dropped.
    send(*d, pc, inverted, 0, kC);
    send(*d, hc, data, 0, kPartSize);
    ASSERT_TRUE(dlkit::waitForMissing(*d, 0, kPartSize, kC)) << d->partialFile()->missingBytesInRange(0, kPartSize);
    send(*d, hc, data, 0, kC);
    ASSERT_TRUE(waitFor([&] {
        d->tick(1);
        return joined(ui.lines).find("Dropped source poisoner of kept.bin") != std::string::npos;
    })) << joined(ui.lines);
    EXPECT_EQ(d->partialFile()->missingBytesInRange(c21, c21 + kC), kC)
        << "its bytes kept for the part hash are fetched again, and cannot fail the part";
    EXPECT_EQ(d->partialFile()->missingBytesInRange(0, kPartSize), 0u);
}

TEST_F(DownloadProofTest, TwoPoisonersWhoseBytesFailInOnePartAreBothProvenByTheBytesThatVerifyIt) {
    // Two parts with crumb hashes; each poisoner writes one crumb of part 1
    // wrong (kept for the part hash), then crumb 1 of part 0 in turn.
    const auto data = makeData(12'000'000, 26);
    const auto inverted = invertedCopy(data);
    Download* d = startOne(makeMeta("two.bin", data));
    FakeConnection hc(UserMeta(0x0100000A, 4662)), pc(UserMeta(0x0200000A, 4662)), qc(UserMeta(0x0300000A, 4662));
    StubSource* honest = addFullSource(*d, &hc, 0x0100000A, "honest");
    StubSource* first = addFullSource(*d, &pc, 0x0200000A, "poisoner");
    StubSource* second = addFullSource(*d, &qc, 0x0300000A, "other poisoner");
    const uint64_t c21 = 21 * kC, c22 = 22 * kC;
    send(*d, pc, inverted, c21, c21 + kC);
    send(*d, qc, inverted, c22, c22 + kC);
    ASSERT_EQ(d->partialFile()->missingBytesInRange(c21, c22 + kC), 0u);
    // The first poisoner's crumb fails part 0: the crumb the crumb hashes
    // disputed alone goes back, the honest crumbs they matched stay.
    send(*d, pc, inverted, kC, 2 * kC);
    send(*d, hc, data, 0, kPartSize);
    ASSERT_TRUE(dlkit::waitForMissing(*d, 0, kPartSize, kC)) << d->partialFile()->missingBytesInRange(0, kPartSize);
    EXPECT_EQ(d->partialFile()->missingBytesInRange(kC, 2 * kC), kC);
    // The other poisoner writes it wrong again: the part fails a second time
    // and goes back whole.
    send(*d, qc, inverted, kC, 2 * kC);
    ASSERT_TRUE(dlkit::waitForMissing(*d, 0, kPartSize, kPartSize))
        << d->partialFile()->missingBytesInRange(0, kPartSize);
    d->tick(1);
    EXPECT_EQ(dlkit::linesWith(ui.lines, "Corruption found in two.bin at 0-9728000"), 2u) << joined(ui.lines);
    EXPECT_EQ(joined(ui.lines).find("Dropped source"), std::string::npos) << "nothing proven yet";
    // The honest source's bytes verify the part: each poisoner's block
    // differs from them, the honest blocks of both failures do not.
    send(*d, hc, data, 0, kPartSize);
    ASSERT_TRUE(waitFor([&] {
        d->tick(1);
        return first->code == 6u && second->code == 6u;
    })) << joined(ui.lines);
    const std::string lines = joined(ui.lines);
    EXPECT_NE(lines.find("Dropped source poisoner of two.bin: its data failed verification 1 times"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("Dropped source other poisoner of two.bin: its data failed verification 1 times"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("Dropped source honest"), std::string::npos) << lines;
    EXPECT_NE(honest->code, 6u);
    EXPECT_TRUE(d->partialFile()->partVerified(0));
    EXPECT_EQ(d->partialFile()->missingBytesInRange(c21, c22 + kC), 2 * kC) << "neither one's bytes are left";
    // The rest comes from the honest source alone; nobody else is dropped.
    send(*d, hc, data, kPartSize, data.size());
    finish(*d);
    EXPECT_EQ(d->getStatus(), kDlComplete);
    EXPECT_NE(honest->code, 6u);
    EXPECT_EQ(joined(ui.lines).find("Dropped source honest"), std::string::npos) << joined(ui.lines);
    queue.runAll();
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/two.bin", data));
}

TEST_F(DownloadProofTest, AFailedPartGoesFirstToASourceThatDidNotWriteItThenToItsWritersInTurn) {
    // One part, part hash only: every failure is the part's.
    const auto data = makeData(1'000'000, 23);
    const auto inverted = invertedCopy(data);
    Download* d = startOne(makeMeta("turns.bin", data, false));
    FakeConnection ac(UserMeta(0x0100000A, 4662)), bc(UserMeta(0x0200000A, 4662)), cc(UserMeta(0x0300000A, 4662)),
        fc(UserMeta(0x0400000A, 4662));
    StubSource* a = addFullSource(*d, &ac, 0x0100000A, "a");
    StubSource* b = addFullSource(*d, &bc, 0x0200000A, "b");
    StubSource* c = addFullSource(*d, &cc, 0x0300000A, "c");
    a->code = b->code = c->code = 5;  // transferring
    send(*d, ac, data, 0, 600'000);
    send(*d, bc, inverted, 600'000, data.size());
    // The part fails and is missing again.
    ASSERT_TRUE(dlkit::waitForMissing(*d, 0, data.size(), data.size()));
    const auto next = [&](StubSource* s) {
        uint64_t start = 0, end = 0;
        const bool got = d->nextRangeFor(s, &s->map, start, end, 0);
        if (got) d->progress().refreshCrumbRange(start, end);
        return got;
    };
    EXPECT_FALSE(next(a));
    EXPECT_FALSE(next(b));
    EXPECT_TRUE(next(c)) << "a source that wrote none of it goes first";
    // On queue, it is still waited for a bounded while: the writers do not
    // take the part back at once.
    c->code = 3;
    EXPECT_FALSE(next(a));
    EXPECT_FALSE(next(b));
    // Download time goes on until ms after the part's last failure.
    const auto waitOut = [&](int64_t ms) {
        const int64_t until = d->failedCrumbs().roundOf(0).lastFailureMs + ms;
        while (d->failedCrumbs().nowMs() < until) d->tick(600);
    };
    waitOut(failed_crumb::kNonWriterWaitMs);
    // Then the writers take it, in turn, most bytes first.
    EXPECT_TRUE(next(a));
    EXPECT_FALSE(next(b));
    // The one due, queued, is waited for a minute more.
    a->code = 3;
    EXPECT_FALSE(next(b));
    waitOut(2 * failed_crumb::kNonWriterWaitMs);
    EXPECT_TRUE(next(b)) << "the one due did not come";
    // Once it failed again, they wait again while a source that did not
    // write it connects, and that one takes it at once.
    const int64_t before = d->failedCrumbs().roundOf(0).lastFailureMs;
    ASSERT_TRUE(d->receiveBlock(inverted.data(), 0, data.size(), &bc) == DataVerdict::Written);
    ASSERT_TRUE(waitFor([&] {
        d->tick(1);
        return d->failedCrumbs().roundOf(0).lastFailureMs != before;
    }));
    a->code = 5;
    c->code = 6;  // no longer one that may bring it
    StubSource* fresh = addFullSource(*d, &fc, 0x0400000A, "fresh");
    fresh->code = 5;
    EXPECT_FALSE(next(a));
    EXPECT_FALSE(next(b));
    EXPECT_TRUE(next(fresh));
}

TEST_F(DownloadProofTest, BeforeAnyPartVerifiedTheDueWriterOfAMixedPartTakesItBackAtOnce) {
    // One part, part hash only: nobody's bytes have verified, so nothing
    // vouches for anyone. Two write the part, one of them wrong: the one
    // that sent most is due and fetches it again at once, without the
    // writers' wait; the other waits for its turn.
    const auto data = makeData(1'000'000, 25);
    const auto inverted = invertedCopy(data);
    Download* d = startOne(makeMeta("mixed.bin", data, false));
    FakeConnection ac(UserMeta(0x0100000A, 4662)), bc(UserMeta(0x0200000A, 4662));
    StubSource* a = addFullSource(*d, &ac, 0x0100000A, "a");
    StubSource* b = addFullSource(*d, &bc, 0x0200000A, "b");
    a->code = b->code = 5;
    send(*d, ac, data, 0, 600'000);
    send(*d, bc, inverted, 600'000, data.size());
    ASSERT_TRUE(dlkit::waitForMissing(*d, 0, data.size(), data.size()));
    uint64_t start = 0, end = 0;
    EXPECT_FALSE(d->nextRangeFor(b, &b->map, start, end, 0)) << "not the one due";
    ASSERT_TRUE(d->nextRangeFor(a, &a->map, start, end, 0)) << "the one due waited";
    d->progress().refreshCrumbRange(start, end);
    // Its bytes alone make the part, which verifies.
    send(*d, ac, data, 0, data.size());
    ASSERT_TRUE(waitFor([&] {
        d->tick(1);
        return d->partialFile()->missingBytesInRange(0, data.size()) == 0 &&
               d->partialFile()->partVerified(0);
    }));
}

namespace {

// A stub source kept in one slot of storage: a source made after the one
// before it was deleted lies at the same address.
class SlotSource : public StubSource {
public:
    using StubSource::StubSource;
    static void* operator new(size_t size) {
        alignas(std::max_align_t) static unsigned char slot[sizeof(StubSource) + 64];
        EXPECT_LE(size, sizeof slot);
        return slot;
    }
    static void operator delete(void*) {}
};

}  // namespace

TEST_F(DownloadProofTest, AProofThatComesAfterItsSourceWasDeletedDropsNoSourceMadeInItsPlace) {
    // Two parts, part hashes only. The first source's crumb is wrong; the
    // part fails, verifies from the honest source, and before its suspects
    // are judged the first source is deleted and another made at its
    // address (and at its peer's address).
    const auto data = makeData(9'728'000 + 100'000, 25);
    const auto inverted = invertedCopy(data);
    Download* d = startOne(makeMeta("gone.bin", data, false));
    FakeConnection hc(UserMeta(0x0100000A, 4662)), ac(UserMeta(0x0200000A, 4662));
    StubSource* honest = addFullSource(*d, &hc, 0x0100000A, "honest");
    auto* first = new SlotSource(UserMeta(0x0200000A, 4662), d->numCrumbs(), &ac);
    first->name = "first";
    d->adoptSource(first);
    send(*d, ac, inverted, 0, kC);
    send(*d, hc, data, kC, 9'728'000);
    ASSERT_EQ(d->partialFile()->missingBytesInRange(0, 9'728'000), 9'728'000u) << "part 0 failed";
    send(*d, hc, data, 0, 9'728'000);
    ASSERT_TRUE(d->partialFile()->partVerified(0));
    EXPECT_EQ(d->blame().suspectCount(), 20u) << "its suspects wait to be judged";
    first->keepOnTick = false;
    {
        Download::Guard guard(d->mutex());
        d->tickSources(1);
    }
    auto* later = new SlotSource(UserMeta(0x0200000A, 4662), d->numCrumbs(), &ac);
    ASSERT_EQ(static_cast<void*>(later), static_cast<void*>(first));
    later->name = "later";
    d->adoptSource(later);
    // Judged a few crumbs a tick.
    EXPECT_TRUE(waitFor([&] {
        d->tick(1);
        return d->blame().suspectCount() == 0;
    }));
    EXPECT_NE(later->code, 6u);
    EXPECT_EQ(joined(ui.lines).find("Dropped source"), std::string::npos) << joined(ui.lines);
    send(*d, hc, data, 9'728'000, data.size());
    finish(*d);
    EXPECT_EQ(d->getStatus(), kDlComplete);
    EXPECT_NE(later->code, 6u);
    EXPECT_NE(honest->code, 6u);
    EXPECT_EQ(joined(ui.lines).find("Dropped source"), std::string::npos) << joined(ui.lines);
}
