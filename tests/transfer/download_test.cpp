// Downloads through their states with doubled sources: data in, completion
// on its thread into the incoming directory, pause, resume, cancel, the
// hash-set asks, the speed meter, the rules for received data, and restoring
// from the temp directory with the ".bak" twins.

#include <gtest/gtest.h>

#include <sys/time.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "CapturingUI.h"
#include "DLPoolFixture.h"
#include "DownloadTestKit.h"
#include "PartialTestKit.h"
#include "WaitFor.h"
#include "core/msg/MessageQ.h"
#include "i4min/file/i4_ram_file.h"
#include "net/IPv4.h"
#include "share/hash/HashThread.h"
#include "transfer/DLPool.h"
#include "transfer/DownloadStates.h"
#include "transfer/PartialFile.h"
#include "transfer/Ql4zDownload.h"
#include "transfer/TransferMessages.h"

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
        EXPECT_EQ(theDLPool().startDownload(&meta, sandbox.incoming.c_str(), nullptr), DLPool::kStarted);
        Download* d = theDLPool().findDownload(meta.getHash());
        d->release();
        return d;
    }

    StubSource* addSource(Download& d, FakeConnection* c, uint32_t ip = 0x0100000A) {
        auto* s = new StubSource(UserMeta(ip, 4662), d.numCrumbs(), c);
        d.adoptSource(s);
        return s;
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
    theDLPool().doTask(1);
    EXPECT_EQ(d->getStatus(), kDlLooking);

    FakeConnection c(UserMeta(0x0100000A, 4662));
    StubSource* s = addSource(*d, &c);
    feed(*d, data, &c);
    d->waitForCompletion();
    EXPECT_EQ(d->getStatus(), kDlComplete);
    EXPECT_GT(s->dataCalls, 0);
    EXPECT_GE(s->abandons, 1);
    // Every crumb verified was announced to the source.
    EXPECT_EQ(s->announced.size(), d->numCrumbs());

    d->addRef();
    d->tick(1);      // posts DownloadDoneMQM on the task thread
    queue.runAll();  // which ends it in the pool
    EXPECT_EQ(theDLPool().downloadCount(), 0u);
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/file.bin", data));
    EXPECT_TRUE(listTree(sandbox.temp).empty()) << listTree(sandbox.temp).size();
    d->release();
}

TEST_F(DownloadTest, ReceivedDataRules) {
    const auto data = makeData(1'000'000, 2);
    Download* d = start(data);
    theDLPool().doTask(1);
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

    // Through the frame reader: the payload must be exactly end - start.
    struct Frame {
        uint32_t start, end;
        uint32_t payload;
        DataVerdict verdict;
    };
    const Frame frames[] = {
        {2000, 3000, 1000, DataVerdict::Written},
        {3000, 4000, 999, DataVerdict::Refused},
        {3000, 4000, 1001, DataVerdict::Refused},
        {4000, 3000, 0, DataVerdict::Refused},
    };
    for (const Frame& f : frames) {
        i4SelfCleaningRamFile stream(0, 4096);
        stream.write_32(f.start);
        stream.write_32(f.end);
        std::vector<unsigned char> payload(f.payload, 0x66);
        if (f.payload) stream.write(payload.data(), f.payload);
        stream.seek(0);
        EXPECT_EQ(d->receiveData(&stream, &own), f.verdict) << f.start << "-" << f.end << " with " << f.payload;
    }
    i4SelfCleaningRamFile shortFrame(0, 16);
    shortFrame.write_32(1);
    shortFrame.seek(0);
    EXPECT_EQ(d->receiveData(&shortFrame, &own), DataVerdict::Refused);

    // A paused download takes nothing.
    d->pause();
    std::vector<unsigned char> block(100, 0x77);
    EXPECT_EQ(d->receiveBlock(block.data(), 5000, 5100, &own), DataVerdict::Ignored);
}

TEST_F(DownloadTest, PauseResumeAndCancel) {
    const auto data = makeData(700'000, 3);
    Download* d = start(data);
    theDLPool().doTask(1);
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
    theDLPool().doTask(1);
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
    EXPECT_EQ(theDLPool().downloadCount(), 0u);
}

TEST_F(DownloadTest, HashSetAsksFollowTheTimer) {
    // Two parts without part hashes: the download asks its sources.
    const auto data = makeData(10'000'000, 4);
    Download* d = start(data, "nohash.bin", false);
    theDLPool().doTask(1);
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
    theDLPool().doTask(1);
    FakeConnection c(UserMeta(0x0100000A, 4662));
    StubSource* s = addSource(*d, &c);
    s->answersHashAsk = true;
    for (int i = 0; i < 5; ++i) d->tick(70'000);
    EXPECT_EQ(s->hashAsks, 0);
}

TEST_F(DownloadTest, SpeedMeterFirstSampleFillsTheRing) {
    const auto data = makeData(2'000'000, 6);
    Download* d = start(data);
    theDLPool().doTask(1);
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
        theDLPool().doTask(1);
        FakeConnection c(UserMeta(0x0100000A, 4662));
        addSource(*d, &c);
        feed(*d, data, &c, 0, 500'000);
        d->pause();
        theDLPool().removeAll();  // shutdown: state files written
        queue.runAll();
        theDLPool().resetForTest();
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
    theDLPool().loadTemps(sandbox.temp.c_str());
    ASSERT_EQ(theDLPool().downloadCount(), 1u);
    Download* d = theDLPool().downloadAt(0);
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
    theDLPool().doTask(1);
    FakeConnection c(UserMeta(0x0100000A, 4662));
    addSource(*d, &c);
    feed(*d, data, &c, 500'000);
    d->waitForCompletion();
    EXPECT_EQ(d->getStatus(), kDlComplete);
    d->release();
    queue.runAll();
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/restored.bin", data));
}

TEST_F(DownloadTest, AStateFileThatDoesNotLoadStartsNothing) {
    TempDir scratch;
    std::ofstream(sandbox.temp + "/5.part.met", std::ios::binary) << "\xE0junk";
    theDLPool().loadTemps(sandbox.temp.c_str());
    EXPECT_EQ(theDLPool().downloadCount(), 0u);
    EXPECT_NE(joined(ui.lines).find("Download failed to load."), std::string::npos);
}

TEST_F(DownloadTest, CancelWhileHashingIsRefused) {
    const auto data = makeData(600'000, 10);
    {
        start(data, "h.bin");
        theDLPool().removeAll();
        queue.runAll();
        theDLPool().resetForTest();
    }
    // The verification's answer waits in the test's queue: still hashing.
    theDLPool().loadTemps(sandbox.temp.c_str());
    Download* d = theDLPool().downloadAt(0);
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
    ASSERT_EQ(theDLPool().startDownload(&meta, sandbox.incoming.c_str(), nullptr), DLPool::kStarted);
    Download* d = theDLPool().findDownload(meta.getHash());
    theDLPool().doTask(1);
    FakeConnection c(UserMeta(0x0100000A, 4662));
    addSource(*d, &c);
    const uint64_t c1 = 486'400, c2 = 972'800;
    feed(*d, data, &c);  // crumb 1 fails once and is missing again
    EXPECT_EQ(d->getStatus(), kDlLooking);
    EXPECT_EQ(d->partialFile()->missingBytesInRange(0, data.size()), c2 - c1);
    feed(*d, data, &c, c1, c2);  // fails again: the part's hash decides
    d->waitForCompletion();
    EXPECT_EQ(d->getStatus(), kDlComplete);
    EXPECT_NE(joined(ui.lines).find("crumb hashes disagree with a verified part"), std::string::npos);
    d->release();
    queue.runAll();
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/crumbs.bin", data));
}

TEST_F(DownloadTest, ARestoredPartThatFailsVerificationIsFetchedAgain) {
    // Two parts without crumb hashes: only the part hashes check the data.
    const auto data = makeData(12'000'000, 12);
    FileMeta good = makeMeta("parts.bin", data);
    FileMeta meta = makeMetaFromHashes("parts.bin", data.size(), good.partHashes(), {}, false);
    ASSERT_EQ(theDLPool().startDownload(&meta, sandbox.incoming.c_str(), nullptr), DLPool::kStarted);
    Download* d = theDLPool().findDownload(meta.getHash());
    theDLPool().doTask(1);
    FakeConnection c(UserMeta(0x0100000A, 4662));
    addSource(*d, &c);
    // Part 0 arrives whole but damaged on its way to the disk after it was
    // verified: the state file says it is there.
    feed(*d, data, &c, 0, 9'728'000);
    const std::string dir = d->tempDirectory();
    d->release();
    theDLPool().removeAll();
    queue.runAll();
    theDLPool().resetForTest();
    {
        std::fstream part(dir + "/1.1.part", std::ios::in | std::ios::out | std::ios::binary);
        part.seekp(5000);
        part.put('\x01');
        part.put('\x02');
    }
    // A changed part file is hashed again (an unchanged one is trusted).
    struct timeval later[2] = {{std::time(nullptr) + 10, 0}, {std::time(nullptr) + 10, 0}};
    ::utimes((dir + "/1.1.part").c_str(), later);
    theDLPool().loadTemps(sandbox.temp.c_str());
    ASSERT_EQ(theDLPool().downloadCount(), 1u);
    d = theDLPool().downloadAt(0);
    ASSERT_TRUE(waitFor([] { return HashThread::instance().idle(); }));
    queue.runAll();
    // Not "Error hashing.": the part is missing again and the download goes on.
    EXPECT_EQ(d->getStatus(), kDlQueued);
    EXPECT_EQ(d->partialFile()->missingBytesInRange(0, 9'728'000), 9'728'000u);
    theDLPool().doTask(1);
    addSource(*d, &c);
    feed(*d, data, &c);
    d->waitForCompletion();
    EXPECT_EQ(d->getStatus(), kDlComplete);
    d->release();
    queue.runAll();
    EXPECT_TRUE(sameBytes(sandbox.incoming + "/parts.bin", data));
}
