// Downloads through their states with doubled sources: data in, completion
// on its thread into the incoming directory, pause, resume, cancel, the
// hash-set asks, the speed meter, the rules for received data, and restoring
// from the temp directory with the ".bak" twins.

#include <gtest/gtest.h>

#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CapturingUI.h"
#include "DLPoolFixture.h"
#include "DownloadTestKit.h"
#include "PartialTestKit.h"
#include "WaitFor.h"
#include "core/msg/MessageQ.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_ram_file.h"
#include "net/IPv4.h"
#include "share/hash/HashThread.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/DownloadStates.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/partial/PartialFileLoader.h"
#include "transfer/download/Ql4zDownload.h"
#include "transfer/gateway/TransferMessages.h"

using namespace partialkit;
using dlkit::FakeConnection;
using dlkit::StubSource;

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

class DownloadTest : public DLPoolFixture {
protected:
    // A download of data started through the pool and brought to
    // "Looking..." by one pool cycle.
    Download* start(const std::vector<unsigned char>& data, const char* name = "file.bin", bool withHashes = true) {
        FileMeta meta = withHashes ? makeMeta(name, data) : makeMetaFromHashes(name, data.size(), {}, {});
        if (!withHashes) meta.setHash(makeMeta(name, data).getHash());
        EXPECT_EQ(pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr), DLPool::kStarted);
        Download* d = pool->findDownload(meta.getHash());
        d->release();
        return d;
    }

    StubSource* addSource(Download& d, FakeConnection* c, uint32_t ip = 0x0100000A) {
        auto* s = new StubSource(UserMeta(ip, 4662), d.numCrumbs(), c);
        d.adoptSource(s);
        return s;
    }

    // Ticks the download until it leaves "Looking..." (every part verified,
    // the completion starts), then waits for the completion.
    void finish(Download& d) {
        EXPECT_TRUE(waitFor([&] {
            d.tick(1);
            return d.getStatus() != kDlLooking;
        }));
        d.waitForCompletion();
    }

    void feed(Download& d, const std::vector<unsigned char>& data, FakeConnection* c, uint64_t from = 0,
              uint64_t to = UINT64_MAX) {
        to = std::min<uint64_t>(to, data.size());
        std::mt19937 rng(7);
        for (const Block& b : randomBlocks(to - from, rng))
            EXPECT_EQ(d.receiveBlock(data.data() + from + b.start, from + b.start, from + b.end, c),
                      DataVerdict::Written);
    }
};

}  // namespace

TEST_F(DownloadTest, FromQueuedToCompleteSharedFileInTheIncomingDirectory) {
    const auto data = makeData(1'500'000, 1);
    Download* d = start(data);
    EXPECT_EQ(d->getStatus(), kDlQueued);
    pool->doTask(1);
    EXPECT_EQ(d->getStatus(), kDlLooking);

    FakeConnection c(UserMeta(0x0100000A, 4662));
    FakeConnection other(UserMeta(0x0200000A, 4662));
    StubSource* idle = addSource(*d, &other);
    StubSource* s = addSource(*d, &c);
    feed(*d, data, &c);
    // Filled out of order, the part verifies in the background first.
    finish(*d);
    EXPECT_EQ(d->getStatus(), kDlComplete);
    EXPECT_GT(s->dataCalls, 0);
    EXPECT_EQ(idle->dataCalls, 0) << "only the source the data came by hears of it";
    EXPECT_GE(s->abandons, 1);
    // Every crumb verified was announced to the source.
    EXPECT_EQ(s->announced.size(), d->numCrumbs());

    d->addRef();
    d->tick(1);      // posts DownloadDoneMQM on the task thread
    queue.runAll();  // which ends it in the pool
    EXPECT_EQ(pool->downloadCount(), 0u);
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/file.bin", data));
    EXPECT_TRUE(listTree(sandbox.temp).empty()) << listTree(sandbox.temp).size();
    d->release();
}

TEST_F(DownloadTest, ReceivedDataRules) {
    const auto data = makeData(1'000'000, 2);
    Download* d = start(data);
    pool->doTask(1);
    FakeConnection own(UserMeta(0x0100000A, 4662)), other(UserMeta(0x0200000A, 4662));
    StubSource* s = addSource(*d, &own);
    s->askedAll = false;
    s->askedStart = 100;
    s->askedEnd = 200'000;

    struct Case {
        const char* what;
        FakeConnection* from;
        uint64_t start, end;
        DataVerdict verdict;
    };
    const Case cases[] = {
        {"a range the source asked for", &own, 100, 1000, DataVerdict::Written},
        {"another connection", &other, 1000, 2000, DataVerdict::Ignored},
        {"no connection", nullptr, 1000, 2000, DataVerdict::Ignored},
        {"a range never asked for", &own, 300'000, 300'100, DataVerdict::Ignored},
        {"beyond the size", &own, 999'990, 1'000'010, DataVerdict::Ignored},
        {"empty", &own, 500, 500, DataVerdict::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> block(c.end > c.start ? c.end - c.start : 1, 0x55);
        EXPECT_EQ(d->receiveBlock(block.data(), c.start, c.end, c.from), c.verdict);
    }
    EXPECT_EQ(d->transferred(), 900);

    // A paused download takes nothing.
    d->pause();
    std::vector<unsigned char> block(100, 0x77);
    EXPECT_EQ(d->receiveBlock(block.data(), 5000, 5100, &own), DataVerdict::Ignored);
}

TEST_F(DownloadTest, PauseResumeAndCancel) {
    const auto data = makeData(700'000, 3);
    Download* d = start(data);
    pool->doTask(1);
    FakeConnection c(UserMeta(0x0100000A, 4662));
    StubSource* s = addSource(*d, &c);
    feed(*d, data, &c, 0, 300'000);

    d->pause();
    EXPECT_EQ(d->getStatus(), kDlPaused);
    EXPECT_TRUE(d->isStopped());
    EXPECT_EQ(s->pauses, 1);
    d->resume();
    EXPECT_EQ(d->getStatus(), kDlQueued);
    EXPECT_EQ(s->resumes, 1);
    pool->doTask(1);
    EXPECT_EQ(d->getStatus(), kDlLooking);

    const std::string dir = d->tempDirectory();
    EXPECT_TRUE(exists(dir));
    d->cancel();
    EXPECT_EQ(d->getStatus(), kDlDone);
    EXPECT_EQ(s->code, 6u);
    EXPECT_FALSE(exists(dir + "/1.1.part"));
    d->cancel();  // a done download ignores it
    EXPECT_EQ(d->getStatus(), kDlDone);
    queue.runAll();
    EXPECT_EQ(pool->downloadCount(), 0u);
}

TEST_F(DownloadTest, HashSetAsksFollowTheTimer) {
    // Two parts without part hashes: the download asks its sources.
    const auto data = makeData(10'000'000, 4);
    Download* d = start(data, "nohash.bin", false);
    pool->doTask(1);
    ASSERT_EQ(d->getStatus(), kDlLooking);
    FakeConnection c(UserMeta(0x0100000A, 4662));
    StubSource* s = addSource(*d, &c);

    struct Step {
        int32_t elapsed;
        bool answers;
        int asksAfter;
    };
    // The first tick asks at once (the timer starts full); a pass nobody
    // answered comes again after 10 s more, a pass that was answered after
    // 60 s.
    const Step steps[] = {
        {1, false, 1},     {9'999, false, 1}, {2, false, 2},       {5'000, true, 2},
        {5'001, true, 3},  {59'999, true, 3}, {2, false, 4},       {10'001, false, 5},
    };
    for (const Step& step : steps) {
        s->answersHashAsk = step.answers;
        d->tick(step.elapsed);
        EXPECT_EQ(s->hashAsks, step.asksAfter) << "after " << step.elapsed;
    }
}

TEST_F(DownloadTest, HeldHashesMeanNoAsks) {
    const auto data = makeData(10'000'000, 5);
    Download* d = start(data);
    pool->doTask(1);
    FakeConnection c(UserMeta(0x0100000A, 4662));
    StubSource* s = addSource(*d, &c);
    s->answersHashAsk = true;
    for (int i = 0; i < 5; ++i) d->tick(70'000);
    EXPECT_EQ(s->hashAsks, 0);
}

TEST_F(DownloadTest, SpeedMeterFirstSampleFillsTheRing) {
    const auto data = makeData(2'000'000, 6);
    Download* d = start(data);
    pool->doTask(1);
    FakeConnection c(UserMeta(0x0100000A, 4662));
    addSource(*d, &c);
    feed(*d, data, &c, 0, 400'000);
    d->tick(2'001);
    EXPECT_DOUBLE_EQ(d->speed(), 400'000.0 / 2'001.0);
    // Nothing more for a sample: one slot of six drops to 0.
    d->tick(2'001);
    EXPECT_DOUBLE_EQ(d->speed(), 400'000.0 / 2'001.0 * 5.0 / 6.0);
}

TEST_F(DownloadTest, SourcesTickEvery600MsAndGoWhenTheyAnswerFalse) {
    const auto data = makeData(600'000, 7);
    Download* d = start(data);
    int destroyed = 0;
    FakeConnection c(UserMeta(0x0100000A, 4662));
    StubSource* s = addSource(*d, &c);
    s->destroyed = &destroyed;
    d->tick(1);  // a new download starts 600 ms into its first source tick
    ASSERT_EQ(s->ticks.size(), 1u);
    EXPECT_EQ(s->ticks[0], 601);
    d->tick(300);
    EXPECT_EQ(s->ticks.size(), 1u);
    d->tick(301);
    ASSERT_EQ(s->ticks.size(), 2u);
    EXPECT_EQ(s->ticks[1], 601);
    s->keepOnTick = false;
    d->tick(601);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(d->sourceCount(), 0u);
}

TEST_F(DownloadTest, LocatorSourcesAreResetNotDoubledAndRespectMaxSource) {
    const auto data = makeData(600'000, 8);
    Download* d = start(data);
    FakeConnection c(UserMeta(parseIp("10.9.8.7"), 4662));
    StubSource* s = addSource(*d, &c, parseIp("10.9.8.7"));
    EXPECT_TRUE(d->addSourceByLocator("bcp://10.9.8.7:4662"));
    EXPECT_EQ(s->resets, 1);
    EXPECT_EQ(d->sourceCount(), 1u);
    EXPECT_FALSE(d->addSourceByLocator("bcp://0.0.0.0:4662"));
    EXPECT_FALSE(d->addSourceByLocator("12:bcp://10.9.8.7:0"));
    theTransferSettings().maxSource = 1;
    EXPECT_FALSE(d->addSourceByLocator("bcp://10.9.8.6:4662"));
    theTransferSettings().maxSource = 0;
    EXPECT_EQ(d->sourceCount(), 1u);
}

TEST_F(DownloadTest, RestoredDownloadsVerifyThenQueueAndTheBakTwinStandsIn) {
    const auto data = makeData(1'200'000, 9);
    {
        Download* d = start(data, "restored.bin");
        pool->doTask(1);
        FakeConnection c(UserMeta(0x0100000A, 4662));
        addSource(*d, &c);
        feed(*d, data, &c, 0, 500'000);
        d->pause();
        pool->removeAll();  // shutdown: state files written
        queue.runAll();
        restartPool();
    }
    // The state file is damaged; its ".bak" (the previous save) loads, and the
    // damaged file goes.
    std::vector<std::string> tree = listTree(sandbox.temp);
    std::string met;
    for (const std::string& f : tree)
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".met") == 0) met = sandbox.temp + "/" + f;
    ASSERT_FALSE(met.empty());
    {
        const std::string good = readWhole(met);
        TempDir scratch;
        std::ofstream(met + ".bak", std::ios::binary) << good;
        std::ofstream(met, std::ios::binary | std::ios::trunc) << "\xE1garbage";
    }
    pool->loadTemps(sandbox.temp.c_str());
    ASSERT_EQ(pool->downloadCount(), 1u);
    Download* d = pool->downloadAt(0);
    EXPECT_EQ(d->getStatus(), kDlHashing);
    EXPECT_EQ(d->fileName(), "restored.bin");
    EXPECT_FALSE(exists(met));
    EXPECT_TRUE(exists(met + ".bak"));
    ASSERT_TRUE(waitFor([] { return HashThread::instance().idle(); }));
    queue.runAll();
    // It was paused when it was saved: verified, it stays paused.
    EXPECT_EQ(d->getStatus(), kDlPaused);
    EXPECT_EQ(d->transferred(), 500'000 - 500'000 % 1) << "the bytes on disk count again";
    d->resume();
    pool->doTask(1);
    FakeConnection c(UserMeta(0x0100000A, 4662));
    addSource(*d, &c);
    feed(*d, data, &c, 500'000);
    finish(*d);
    EXPECT_EQ(d->getStatus(), kDlComplete);
    d->release();
    queue.runAll();
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/restored.bin", data));
}

TEST_F(DownloadTest, AStateFileThatDoesNotLoadStartsNothing) {
    TempDir scratch;
    std::ofstream(sandbox.temp + "/5.part.met", std::ios::binary) << "\xE0junk";
    pool->loadTemps(sandbox.temp.c_str());
    EXPECT_EQ(pool->downloadCount(), 0u);
    EXPECT_NE(joined(ui.lines).find("Download failed to load."), std::string::npos);
}

TEST_F(DownloadTest, CancelWhileHashingIsRefused) {
    const auto data = makeData(600'000, 10);
    {
        start(data, "h.bin");
        pool->removeAll();
        queue.runAll();
        restartPool();
    }
    // The verification's answer waits in the test's queue: still hashing.
    pool->loadTemps(sandbox.temp.c_str());
    Download* d = pool->downloadAt(0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->getStatus(), kDlHashing);
    d->cancel();
    EXPECT_EQ(d->getStatus(), kDlHashing);
    EXPECT_NE(joined(ui.lines).find("Can't cancel while hashing."), std::string::npos);
    d->hashDone(false, true);
    EXPECT_EQ(d->getStatus(), kDlQueued);
    d->hashDone(false, false);
    EXPECT_EQ(d->getStatus(), kDlErrorHashing);
    d->release();
}

TEST_F(DownloadTest, AWrongCrumbHashCannotKeepTheDownloadFromCompleting) {
    const auto data = makeData(1'500'000, 11);
    FileMeta good = makeMeta("crumbs.bin", data);
    // Crumb 1's hash is wrong; the part (= file) hash is right.
    std::vector<uint64_t> crumbs = good.crumbHashes();
    crumbs[1] ^= 1;
    FileMeta meta = makeMetaFromHashes("crumbs.bin", data.size(), {good.getHash()}, crumbs);
    ASSERT_EQ(meta.getHash(), good.getHash());
    ASSERT_EQ(pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr), DLPool::kStarted);
    Download* d = pool->findDownload(meta.getHash());
    pool->doTask(1);
    FakeConnection c(UserMeta(0x0100000A, 4662));
    addSource(*d, &c);
    // Crumb 1 does not match its crumb hash: its bytes stay, and the part
    // hash passes them. Nothing is fetched twice.
    feed(*d, data, &c);
    finish(*d);
    EXPECT_EQ(d->getStatus(), kDlComplete);
    EXPECT_NE(joined(ui.lines).find("crumb hashes disagree with a verified part"), std::string::npos);
    EXPECT_EQ(joined(ui.lines).find("Corruption found"), std::string::npos) << joined(ui.lines);
    d->release();
    queue.runAll();
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/crumbs.bin", data));
}

TEST_F(DownloadTest, ASourceIsDroppedOnlyOnceAVerifiedPartProvesItsBytesWrong) {
    const auto data = makeData(3'000'000, 13);
    const auto inverted = dlkit::invertedCopy(data);
    Download* d = start(data, "blame.bin");
    pool->doTask(1);
    FakeConnection hc(UserMeta(0x0100000A, 4662)), bc(UserMeta(0x0200000A, 4662));
    StubSource* honest = addSource(*d, &hc, 0x0100000A);
    StubSource* bad = addSource(*d, &bc, 0x0200000A);
    honest->name = "honest";
    bad->name = "bad";
    constexpr uint64_t kC = 486'400;
    const auto send = [&](FakeConnection& c, const std::vector<unsigned char>& bytes, uint64_t from, uint64_t to) {
        EXPECT_EQ(d->receiveBlock(bytes.data() + from, from, to, &c), DataVerdict::Written);
    };
    const auto missing = [&](uint32_t crumb) { return d->partialFile()->missingBytesInRange(crumb * kC, crumb * kC + kC); };
    send(hc, data, 0, kC);
    // Crumb 1 does not match its crumb hash with the bad source's bytes:
    // they are not verified, and stay for the part hash.
    send(bc, inverted, kC, 2 * kC);
    EXPECT_EQ(missing(1), 0u);
    EXPECT_FALSE(d->partialFile()->crumbVerified(1));
    // Crumb 2 is half the honest source's, half the bad one's: both will be
    // suspects of its failure, neither is charged.
    send(hc, data, 2 * kC, 2 * kC + kC / 2);
    send(bc, inverted, 2 * kC + kC / 2, 3 * kC);
    for (uint32_t c = 3; c < 6; ++c) send(bc, inverted, c * kC, (c + 1) * kC);
    // The honest source sends the last crumb: the part fails once, every
    // writer of it a suspect, and the five crumbs the crumb hashes disputed
    // go back to missing; the two that matched them stay.
    send(hc, data, 6 * kC, data.size());
    ASSERT_TRUE(dlkit::waitForMissing(*d, 0, data.size(), 5 * kC))
        << d->partialFile()->missingBytesInRange(0, data.size());
    for (uint32_t c = 1; c < 6; ++c) EXPECT_EQ(missing(c), kC) << c;
    EXPECT_EQ(bad->code, 0u) << "one failed part, nothing proven: nobody is dropped";
    EXPECT_EQ(joined(ui.lines).find("Dropped source"), std::string::npos);
    EXPECT_EQ(dlkit::linesWith(ui.lines, "Corruption found in blame.bin at 0-3000000"), 1u) << joined(ui.lines);
    // The honest source sends them: the part verifies and the bad source's
    // blocks differ from its bytes.
    feed(*d, data, &hc);
    finish(*d);
    d->tick(1);
    EXPECT_EQ(d->getStatus(), kDlComplete);
    EXPECT_EQ(bad->code, 6u);
    EXPECT_NE(honest->code, 6u);
    const std::string lines = joined(ui.lines);
    // Its wrong bytes were all in the one check of the part that failed.
    EXPECT_NE(lines.find("Dropped source bad of blame.bin: its data failed verification 1 times"), std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("Dropped source honest"), std::string::npos) << lines;
    EXPECT_EQ(d->blame().suspectCount(), 0u);
    // The dropped peer is not taken again, by locator or when it calls.
    EXPECT_FALSE(d->addSourceByLocator("bcp://10.0.0.2:4662"));
    EXPECT_EQ(d->addSourceForUser(UserMeta(0x0200000A, 4662), nullptr), nullptr);
    EXPECT_EQ(joined(ui.lines).find("crumb hashes disagree"), std::string::npos);
    queue.runAll();
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/blame.bin", data));
}

TEST_F(DownloadTest, TheLastSourceProvenWrongOnceStaysWhileBytesAreMissing) {
    // Two parts; the only source sends crumb 1 wrong once, then right.
    const auto data = makeData(10'000'000, 17);
    const auto inverted = dlkit::invertedCopy(data);
    Download* d = start(data, "once.bin");
    pool->doTask(1);
    FakeConnection c(UserMeta(0x0300000A, 4662));
    StubSource* only = addSource(*d, &c, 0x0300000A);
    only->name = "only";
    constexpr uint64_t kC = 486'400;
    EXPECT_EQ(d->receiveBlock(inverted.data() + kC, kC, 2 * kC, &c), DataVerdict::Written);
    // Part 0 fails with crumb 1, which the crumb hashes disputed: it alone
    // is fetched again; then part 0 verifies while part 1 is still missing:
    // the block it sent wrong is proven, but dropping the only source would
    // end the download.
    EXPECT_EQ(d->receiveBlock(data.data(), 0, kPartSize, &c), DataVerdict::Written);
    ASSERT_TRUE(dlkit::waitForMissing(*d, 0, kPartSize, kC)) << d->partialFile()->missingBytesInRange(0, kPartSize);
    EXPECT_EQ(d->partialFile()->missingBytesInRange(kC, 2 * kC), kC);
    EXPECT_EQ(d->receiveBlock(data.data() + kC, kC, 2 * kC, &c), DataVerdict::Written);
    ASSERT_TRUE(waitFor([&] {
        d->tick(1);
        return d->partialFile()->partVerified(0);
    }));
    d->tick(1);
    EXPECT_NE(only->code, 6u);
    EXPECT_EQ(joined(ui.lines).find("Dropped source"), std::string::npos) << joined(ui.lines);
    feed(*d, data, &c);
    finish(*d);
    d->tick(1);
    EXPECT_EQ(d->getStatus(), kDlComplete);
    queue.runAll();
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/once.bin", data));
}

TEST_F(DownloadTest, OnlyASourceThatOffersAMissingCrumbAndIsNeitherGoneNorBadCountsAsAnotherWhoMayBringIt) {
    // Two parts; "only" sends crumb 1 wrong, then part 0 right: part 0
    // verifies and proves its block wrong while part 1 is still missing.
    // Beside it, one other source in each case.
    struct Case {
        const char* what;
        uint32_t code;
        bool offersPartOne;  // else its map offers part 0 only (verified)
        bool dropped;        // "only" is dropped
    };
    const Case cases[] = {
        {"a gone source with the whole file", 7, true, false},
        {"a bad source with the whole file", 6, true, false},
        {"an unasked source whose map lacks every missing crumb", 0, false, false},
        {"a transferring source whose map lacks every missing crumb", 5, false, false},
        {"an unasked source offering the missing crumbs", 0, true, true},
    };
    const auto data = makeData(10'000'000, 18);
    const auto inverted = dlkit::invertedCopy(data);
    constexpr uint64_t kC = 486'400;
    uint32_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "last" + std::to_string(++n) + ".bin";
        auto copy = data;
        copy[0] = static_cast<unsigned char>(n);  // a file of its own
        auto wrong = inverted;
        Download* d = start(copy, name.c_str());
        pool->doTask(1);
        FakeConnection oc(UserMeta(0x0300000A, 4662)), xc(UserMeta(0x0400000A, 4662));
        StubSource* other = addSource(*d, &xc, 0x0400000A);
        other->name = "other";
        other->code = c.code;
        for (uint32_t i = 0; i < d->numCrumbs(); ++i) other->map.set(i, c.offersPartOne || i < kCrumbsPerPart);
        StubSource* only = addSource(*d, &oc, 0x0300000A);
        only->name = "only";
        EXPECT_EQ(d->receiveBlock(wrong.data() + kC, kC, 2 * kC, &oc), DataVerdict::Written);
        EXPECT_EQ(d->receiveBlock(copy.data(), 0, kPartSize, &oc), DataVerdict::Written);
        // The part fails with the crumb its crumb hash disputed, which
        // comes again right.
        ASSERT_TRUE(dlkit::waitForMissing(*d, 0, kPartSize, kC)) << d->partialFile()->missingBytesInRange(0, kPartSize);
        EXPECT_EQ(d->receiveBlock(copy.data() + kC, kC, 2 * kC, &oc), DataVerdict::Written);
        ASSERT_TRUE(waitFor([&] {
            d->tick(1);
            return d->partialFile()->partVerified(0);
        }));
        d->tick(1);
        EXPECT_EQ(only->code == 6u, c.dropped);
        const std::string line = "Dropped source only of " + name;
        EXPECT_EQ(joined(ui.lines).find(line) != std::string::npos, c.dropped) << joined(ui.lines);
    }
}

TEST_F(DownloadTest, ARestoredPartThatFailsVerificationIsFetchedAgain) {
    // Two parts without crumb hashes: only the part hashes check the data.
    const auto data = makeData(12'000'000, 12);
    FileMeta good = makeMeta("parts.bin", data);
    FileMeta meta = makeMetaFromHashes("parts.bin", data.size(), good.partHashes(), {}, false);
    ASSERT_EQ(pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr), DLPool::kStarted);
    Download* d = pool->findDownload(meta.getHash());
    pool->doTask(1);
    FakeConnection c(UserMeta(0x0100000A, 4662));
    addSource(*d, &c);
    // Part 0 arrives whole but damaged on its way to the disk after it was
    // verified: the state file says it is there.
    feed(*d, data, &c, 0, 9'728'000);
    const std::string dir = d->tempDirectory();
    d->release();
    pool->removeAll();
    queue.runAll();
    restartPool();
    {
        std::fstream part(dir + "/1.1.part", std::ios::in | std::ios::out | std::ios::binary);
        part.seekp(5000);
        part.put('\x01');
        part.put('\x02');
    }
    // A changed part file is hashed again (an unchanged one is trusted).
    struct timeval later[2] = {{std::time(nullptr) + 10, 0}, {std::time(nullptr) + 10, 0}};
    ::utimes((dir + "/1.1.part").c_str(), later);
    pool->loadTemps(sandbox.temp.c_str());
    ASSERT_EQ(pool->downloadCount(), 1u);
    d = pool->downloadAt(0);
    ASSERT_TRUE(waitFor([] { return HashThread::instance().idle(); }));
    queue.runAll();
    // Not "Error hashing.": the part is missing again and the download goes on.
    EXPECT_EQ(d->getStatus(), kDlQueued);
    EXPECT_EQ(d->partialFile()->missingBytesInRange(0, 9'728'000), 9'728'000u);
    pool->doTask(1);
    addSource(*d, &c);
    feed(*d, data, &c);
    // Part 0 filled out of order: it verifies in the background, and a tick
    // that takes its digest starts the completion.
    finish(*d);
    EXPECT_EQ(d->getStatus(), kDlComplete);
    d->release();
    queue.runAll();
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/parts.bin", data));
}

TEST_F(DownloadTest, TheHashSetIsAskedOfConnectedSourcesInTurnUntilItArrives) {
    // Two parts without part hashes: each source with a live connection is
    // asked once on it, the next as soon as the last asked has not answered
    // within 5 s; every 60 s the pass over all sources goes on besides.
    const auto data = makeData(10'000'000, 14);
    Download* d = start(data, "turns.bin", false);
    pool->doTask(1);
    FakeConnection cb(UserMeta(0x0200000A, 4662)), cc(UserMeta(0x0300000A, 4662));
    FakeConnection ca(UserMeta(0x0100000A, 4662)), again(UserMeta(0x0300000A, 4662));
    StubSource* a = addSource(*d, nullptr, 0x0100000A);
    StubSource* b = addSource(*d, &cb, 0x0200000A);
    StubSource* c = addSource(*d, &cc, 0x0300000A);  // the list: c, b, a
    b->answersHashAsk = c->answersHashAsk = true;
    FileMeta good = makeMeta("turns.bin", data);

    struct Step {
        const char* what;
        std::function<void()> before;
        int32_t elapsed;
        int asksA, asksB, asksC;
    };
    const Step steps[] = {
        {"the first tick asks the first source that sends", [] {}, 1, 0, 0, 1},
        {"within 5 s nobody else", [] {}, 4'998, 0, 0, 1},
        {"then the next connected source", [] {}, 2, 0, 1, 1},
        {"a source without a connection is not asked", [] {}, 5'000, 0, 1, 1},
        {"until it has one",
         [&] {
             a->conn = &ca;
             a->answersHashAsk = true;
         },
         1, 1, 1, 1},
        {"a source on a new connection is asked again", [&] { c->conn = &again; }, 5'000, 1, 1, 2},
        {"everyone asked on his connection", [] {}, 5'000, 1, 1, 2},
        {"the 60 s pass", [] {}, 40'000, 1, 1, 3},
        {"hashes held: no more asks",
         [&] {
             i4SelfCleaningRamFile set(0, 4096);
             ASSERT_TRUE(good.writeHashSet(&set));
             set.seek(0);
             ASSERT_TRUE(d->partialFile()->setCrumbHashes(&set));
             c->conn = &cc;
         },
         70'000, 1, 1, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        d->tick(step.elapsed);
        EXPECT_EQ(a->hashAsks, step.asksA);
        EXPECT_EQ(b->hashAsks, step.asksB);
        EXPECT_EQ(c->hashAsks, step.asksC);
    }
}

TEST_F(DownloadTest, AFileOfSeveralPartsWaitsWholeForItsPartHashes) {
    // Every byte arrives, one crumb bad, before any hash: the file is not
    // finished (nor thrown away), also not after a restart; the download
    // asks on. Once the hash set arrives the bad part reopens, is fetched
    // again, and the file completes.
    for (const bool oldStyle : {false, true}) {
        SCOPED_TRACE(oldStyle ? "plain" : "split");
        theTransferSettings().oldStyleParts = oldStyle;
        const std::string name = oldStyle ? "wait-plain.bin" : "wait-split.bin";
        const auto data = makeData(12'000'000, oldStyle ? 15 : 16);
        auto bad = data;
        for (uint64_t i = 3'404'800; i < 3'891'200; ++i) bad[i] = static_cast<unsigned char>(~bad[i]);
        Download* d = start(data, name.c_str(), false);
        pool->doTask(1);
        FakeConnection c(UserMeta(0x0100000A, 4662));
        StubSource* s = addSource(*d, &c);
        s->answersHashAsk = true;
        feed(*d, bad, &c);
        for (int i = 0; i < 30; ++i) d->tick(1'000);
        EXPECT_EQ(d->getStatus(), kDlLooking);
        EXPECT_EQ(s->abandons, 0);
        EXPECT_GE(s->hashAsks, 6) << "asked again every 5 s";

        d = restartWithOneDownload();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->getStatus(), kDlQueued) << "restored whole, it waits as well";
        pool->doTask(1);
        EXPECT_EQ(d->getStatus(), kDlLooking);
        s = addSource(*d, &c);

        FileMeta good = makeMeta(name.c_str(), data);
        i4SelfCleaningRamFile set(0, 4096);
        ASSERT_TRUE(good.writeHashSet(&set));
        set.seek(0);
        ASSERT_TRUE(d->partialFile()->setCrumbHashes(&set));
        EXPECT_EQ(d->partialFile()->gaps(), (std::vector<Gap>{{0, 9'728'000}}));
        feed(*d, data, &c, 0, 9'728'000);
        finish(*d);
        EXPECT_EQ(d->getStatus(), kDlComplete);
        d->release();
        queue.runAll();
        EXPECT_TRUE(sameBytes(sandbox.incoming + "/" + name, data));
        EXPECT_NE(joined(ui.lines).find("Corruption found in " + name + " at 0-9728000"), std::string::npos);
        EXPECT_EQ(joined(ui.lines).find("Corrupted Download"), std::string::npos);
    }
    theTransferSettings().oldStyleParts = false;
}

TEST_F(DownloadTest, AWholeFileOfRightBytesCompletesWithoutItsPartHashes) {
    // No source ever answers for the hash set: the parts, hashed in the
    // background, make the file hash, so they are its part hashes.
    const auto data = makeData(12'000'000, 17);
    Download* d = start(data, "own.bin", false);
    pool->doTask(1);
    FakeConnection c(UserMeta(0x0100000A, 4662));
    addSource(*d, &c);
    feed(*d, data, &c);
    finish(*d);
    EXPECT_EQ(d->getStatus(), kDlComplete);
    d->addRef();
    d->tick(1);
    queue.runAll();
    EXPECT_EQ(pool->downloadCount(), 0u);
    d->release();
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/own.bin", data));
}

TEST_F(DownloadTest, ARestoredDownloadCanBeTheHighestWhileItIsVerified) {
    // After a restart with horde on the pool picks its highest download
    // while the restored ones are still being verified: one restored paused
    // cannot be it, one being verified can, and stays it once verified.
    theTransferSettings().hordeEnabled = true;
    struct Case {
        bool pauseA, pauseB;
        const char* highest;  // by name; "" none
    };
    const Case cases[] = {{false, false, "a.bin"}, {true, false, "b.bin"}, {true, true, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pauseA << c.pauseB);
        Download* a = start(makeData(600'000, 21), "a.bin");
        Download* b = start(makeData(600'000, 22), "b.bin");
        if (c.pauseA) a->pause();
        if (c.pauseB) b->pause();
        queue.runAll();
        pool->removeAll();
        queue.runAll();
        restartPool();
        // The verifications' answers wait in the test's queue.
        pool->loadTemps(sandbox.temp.c_str());
        ASSERT_EQ(pool->downloadCount(), 2u);
        std::vector<Download*> restored = pool->snapshot();
        for (Download* d : restored) ASSERT_EQ(d->getStatus(), kDlHashing) << d->fileName();
        pool->ensureHighestDownload();  // what the load posted
        const auto check = [&] {
            Download* highest = pool->highest();
            EXPECT_EQ(highest ? highest->fileName() : "", c.highest);
            for (Download* d : restored)
                EXPECT_EQ(d->getPriority() == Download::kHighestPriority, d == highest) << d->fileName();
        };
        check();
        ASSERT_TRUE(waitFor([] { return HashThread::instance().idle(); }));
        queue.runAll();
        for (Download* d : restored) EXPECT_EQ(d->getStatus(), d->isStopped() ? kDlPaused : kDlQueued);
        check();
        DLPool::releaseAll(restored);
        pool->removeAll();
        queue.runAll();
        restartPool();
        for (const auto& entry : std::filesystem::directory_iterator(sandbox.temp))
            std::filesystem::remove_all(entry.path());
    }
}

namespace {

// Rewrites a state file (and its ".bak") with the record's size set to 0.
void refuseSize(const std::string& met) {
    for (const std::string& path : {met, met + ".bak"}) {
        uint8_t version = 0;
        FileMeta record;
        ASSERT_TRUE(PartialFileLoader::readStateRecord(path, version, record)) << path;
        record.setSize(0);
        std::unique_ptr<i4_file> f(i4_open(path.c_str(), I4_WRITE | I4_TRUNCATE));
        ASSERT_TRUE(f);
        f->write_8(version);
        ASSERT_TRUE(record.toDisk(f.get()));
    }
}

std::string stateFileIn(const std::string& temp) {
    for (const std::string& f : listTree(temp))
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".met") == 0) return temp + "/" + f;
    return "";
}

}  // namespace

TEST_F(DownloadTest, AStateFileWhoseDownloadCannotBeRestoredIsListedUntilCancelled) {
    struct Case {
        const char* what;
        bool oldStyle;
        void (*damage)(const std::string& met);
    };
    const Case cases[] = {
        {"plain, its data file gone", true,
         [](const std::string& met) { ASSERT_TRUE(i4_unlink(met.substr(0, met.size() - 4).c_str())); }},
        {"plain, its size refused", true, refuseSize},
        {"part-split, its size refused", false, refuseSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui.lines.clear();
        theTransferSettings().oldStyleParts = c.oldStyle;
        const auto data = makeData(1'200'000, 17);
        {
            Download* d = start(data, "broken.bin");
            pool->doTask(1);
            FakeConnection conn(UserMeta(0x0100000A, 4662));
            addSource(*d, &conn);
            feed(*d, data, &conn, 0, 500'000);
            pool->removeAll();
            queue.runAll();
            restartPool();
        }
        const std::string met = stateFileIn(sandbox.temp);
        ASSERT_FALSE(met.empty());
        ASSERT_TRUE(exists(met + ".bak"));
        c.damage(met);
        const std::string saved = readWhole(met);

        // Listed at every start, never written again.
        for (int start = 0; start < 2; ++start) {
            pool->loadTemps(sandbox.temp.c_str());
            ASSERT_EQ(pool->downloadCount(), 1u);
            Download* d = pool->downloadAt(0);
            EXPECT_EQ(d->getStatus(), kDlErrorLoading);
            EXPECT_EQ(d->fileName(), "broken.bin");
            EXPECT_EQ(pool->findDownload(d->fileHash()), nullptr) << "it takes nothing by its hash";
            Download* listed = pool->findListedDownload(d->fileHash());
            EXPECT_EQ(listed, d) << "an order by hash finds it";
            if (listed) listed->release();
            d->release();
            pool->doTask(DLPool::kSaveEveryMs + 1);
            pool->removeAll();
            queue.runAll();
            restartPool();
            EXPECT_EQ(readWhole(met), saved);
            EXPECT_TRUE(exists(met + ".bak"));
        }
        EXPECT_EQ(joined(ui.lines).find("Download failed to load."), std::string::npos);

        pool->loadTemps(sandbox.temp.c_str());
        Download* d = pool->downloadAt(0);
        ASSERT_NE(d, nullptr);
        d->cancel();
        d->release();
        queue.runAll();
        EXPECT_EQ(pool->downloadCount(), 0u);
        EXPECT_TRUE(exists(sandbox.temp));
        EXPECT_TRUE(listTree(sandbox.temp).empty()) << listTree(sandbox.temp).front();
    }
    theTransferSettings().oldStyleParts = false;
}

TEST_F(DownloadTest, APartSplitStateFileInTheTempDirectoryMovesIntoADirectoryOfItsOwn) {
    struct Case {
        const char* what;
        // Prepares the temp directory holding the loose files.
        void (*prepare)(const std::string& temp);
        const char* directory;  // where the download ends up
    };
    const Case cases[] = {
        {"named after the file", [](const std::string&) {}, "loose.bin"},
        {"the name is another download's",
         [](const std::string& temp) {
             ASSERT_TRUE(i4_mkdir((temp + "/loose.bin").c_str()));
             std::ofstream(temp + "/loose.bin/1.part.met") << "another";
         },
         "loose.bin1"},
        {"a move cut short is taken up",
         [](const std::string& temp) {
             ASSERT_TRUE(i4_mkdir((temp + "/loose.bin").c_str()));
             ASSERT_EQ(std::rename((temp + "/1.1.part").c_str(), (temp + "/loose.bin/1.1.part").c_str()), 0);
         },
         "loose.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto data = makeData(12'000'000, 18);
        uint64_t missing = 0;
        {
            Download* d = start(data, "loose.bin");
            pool->doTask(1);
            FakeConnection conn(UserMeta(0x0100000A, 4662));
            addSource(*d, &conn);
            feed(*d, data, &conn, 0, 10'000'000);
            missing = d->partialFile()->missingBytesInRange(0, data.size());
            const std::string own = d->tempDirectory();
            pool->removeAll();
            queue.runAll();
            restartPool();
            // The files lie in the temp directory itself.
            for (const std::string& name : listTree(own))
                ASSERT_EQ(std::rename((own + name).c_str(), (sandbox.temp + "/" + name).c_str()), 0);
            ASSERT_TRUE(i4_rmdir(own.c_str()));
        }
        c.prepare(sandbox.temp);
        pool->loadTemps(sandbox.temp.c_str());
        ASSERT_EQ(pool->downloadCount(), 1u);
        Download* d = pool->downloadAt(0);
        ASSERT_TRUE(waitFor([] { return HashThread::instance().idle(); }));
        queue.runAll();
        const std::string own = sandbox.temp + "/" + c.directory + "/";
        EXPECT_EQ(d->tempDirectory(), own);
        EXPECT_EQ(d->getStatus(), kDlQueued);
        EXPECT_EQ(d->partialFile()->missingBytesInRange(0, data.size()), missing) << "every byte kept";
        for (const std::string& name : listTree(sandbox.temp))
            EXPECT_TRUE(name.find('/') != std::string::npos || std::filesystem::is_directory(sandbox.temp + "/" + name))
                << name << " left in the temp directory";
        d->cancel();
        d->release();
        queue.runAll();
        EXPECT_FALSE(exists(own));
        EXPECT_TRUE(exists(sandbox.temp));
        std::filesystem::remove_all(sandbox.temp + "/loose.bin");
    }
}

// Every missing range is asked of some source, but the file still has gaps
// (a slow source may hold them): a source is still started, which may take
// them over; it would wait for ever otherwise.
TEST_F(DownloadTest, ASourceStillConnectsWhileEveryGapIsAskedOfOthers) {
    const auto data = makeData(2'000'000, 4);
    Download* d = start(data);
    pool->doTask(1);
    ASSERT_EQ(d->getStatus(), kDlLooking);
    boolarray all(d->numCrumbs());
    all.fill(true);
    uint64_t start = 0, end = 0;
    while (d->progress().getNextRange(&all, start, end, 0)) {
    }
    ASSERT_FALSE(d->progress().hasMissing());
    StubSource* s = addSource(*d, nullptr);
    s->startsConnecting = true;
    for (int cycle = 0; cycle < 4; ++cycle) pool->doTask(600);
    EXPECT_GE(s->connectTries, 1);
}
