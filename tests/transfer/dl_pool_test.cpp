// The download pool: the start gate, the turn that moves down the list, the
// highest download, the disk check and the order of downloads.

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "CapturingUI.h"
#include "DownloadTestKit.h"
#include "PartialTestKit.h"
#include "WaitFor.h"
#include "core/msg/MessageQ.h"
#include "net/ConnectionOptions.h"
#include "share/hash/HashThread.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/gateway/TransferMessages.h"
#include "transfer/TransferSettings.h"

using namespace partialkit;

namespace {

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool->setFreeSpaceProbe([this](const char*) { return freeBytes; });
        setTransferMessageQueue(&queue);
        ConnectionOptions& o = theConnectionOptions();
        saved = {o.getMaxDown(), o.lineDown(), o.currentDownRate(), o.peakDownRate()};
        theTransferSettings().hordeEnabled = true;
    }
    void TearDown() override {
        pool->removeAll();
        queue.runAll();
        setTransferMessageQueue(nullptr);
        ConnectionOptions& o = theConnectionOptions();
        o.setMaxDown(saved[0]);
        o.setLineDown(saved[1]);
        o.setCurrentDownRate(saved[2]);
        o.setPeakDownRate(saved[3]);
    }

    Download* start(const char* name, uint32_t seed) {
        const auto data = makeData(600'000, seed);
        FileMeta meta = makeMeta(name, data);
        pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr);
        Download* d = pool->findDownload(meta.getHash());
        d->release();
        return d;
    }

    Sandbox sandbox;
    // Before the queue: messages left in it name a pool.
    std::list<DLPool> pools;
    DLPool* pool = &pools.emplace_back();
    MessageQ queue;
    CapturingUI ui;
    uint64_t freeBytes = uint64_t{1} << 40;
    std::vector<double> saved;
};

}  // namespace

TEST_F(PoolTest, StartGate) {
    struct Case {
        double limit, line, current, peak;
        int32_t transferring;
        bool mayStart;
    };
    const Case cases[] = {
        {0, 10, 0, 10, 0, true},     // no limit, line at the peak
        {0, 5, 4.9, 10, 5, true},    // no limit, line below the peak
        {0, 20, 19.5, 10, 2, false}, // no limit: the line counts; within 0.5 of it
        {10, 0, 9.0, 0, 1, true},    // one transferring: no headroom test
        {10, 0, 9.01, 0, 2, false},  // threshold 1.0
        {10, 0, 8.99, 0, 2, true},
        {3, 0, 2.49, 0, 3, true},    // threshold 0.5
        {3, 0, 2.51, 0, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit << " " << c.current << " " << c.transferring);
        pool = &pools.emplace_back();  // a fresh pool per case
        pool->setFreeSpaceProbe([this](const char*) { return freeBytes; });
        ConnectionOptions& o = theConnectionOptions();
        o.setLineDown(c.line);
        o.setPeakDownRate(c.peak);
        pool->transferringChanged(c.transferring);
        // doTask writes the pool's own total (0) as the current rate: the
        // gate is decided before that, from the rate set here.
        o.setMaxUp(0);
        o.setMaxDown(c.limit);
        o.setCurrentDownRate(c.current);
        pool->doTask(0);
        EXPECT_EQ(pool->mayStart(), c.mayStart);
        pool->transferringChanged(-c.transferring);
    }
}

TEST_F(PoolTest, OneStartPer500Ms) {
    theConnectionOptions().setMaxDown(0);
    theConnectionOptions().setLineDown(0);
    pool->doTask(0);
    EXPECT_TRUE(pool->mayStart());  // the first cycle may start at once
    pool->sourceStartedConnecting();
    pool->doTask(499);
    EXPECT_FALSE(pool->mayStart());
    pool->doTask(1);
    EXPECT_TRUE(pool->mayStart());
}

TEST_F(PoolTest, TheTurnMovesOneDownloadPerCycle) {
    Download* a = start("a", 1);
    Download* b = start("b", 2);
    Download* c = start("c", 3);
    dlkit::FakeConnection conn(UserMeta(0x0100000A, 4662));
    std::vector<dlkit::StubSource*> stubs;
    for (Download* d : {a, b, c}) {
        auto* s = new dlkit::StubSource(UserMeta(0x0100000A, 4662), d->numCrumbs(), &conn);
        d->adoptSource(s);
        stubs.push_back(s);
    }
    pool->doTask(1);  // queued -> looking
    // Each cycle at most one download holds the turn and asks its sources to
    // connect; the turn moves on down the list, so each gets it.
    int before = 0;
    for (int cycle = 0; cycle < 8; ++cycle) {
        pool->doTask(600);
        int now = 0;
        for (dlkit::StubSource* s : stubs) now += s->connectTries;
        EXPECT_LE(now - before, 1) << "cycle " << cycle;
        before = now;
    }
    for (dlkit::StubSource* s : stubs) EXPECT_GE(s->connectTries, 1);
}

TEST_F(PoolTest, HighestDownload) {
    Download* a = start("a", 1);
    EXPECT_EQ(pool->highest(), a);  // the only download
    EXPECT_EQ(a->getPriority(), 3);
    Download* b = start("b", 2);
    EXPECT_EQ(b->getPriority(), 1);
    pool->setPriority(b, 3);
    EXPECT_EQ(pool->highest(), b);
    EXPECT_EQ(a->getPriority(), 1);  // its own priority back
    // Ending the highest download makes the next accepting one the highest.
    b->cancel();
    queue.runAll();
    EXPECT_EQ(pool->highest(), a);
    EXPECT_EQ(pool->downloadCount(), 1u);
    // A paused download cannot be the highest.
    a->pause();
    queue.runAll();
    EXPECT_FALSE(pool->setHighest(a));
}

TEST_F(PoolTest, EqualPrioritiesKeepOneOrder) {
    start("a", 1);
    start("b", 2);
    start("c", 3);
    std::vector<Download*> first = pool->snapshot();
    for (int i = 0; i < 3; ++i) {
        Download* d = first[static_cast<size_t>(i)];
        pool->setPriority(d, d->getPriority());
    }
    std::vector<Download*> again = pool->snapshot();
    EXPECT_EQ(first, again);
    DLPool::releaseAll(first);
    DLPool::releaseAll(again);
}

TEST_F(PoolTest, DiskCheckEveryMinuteStopsAndRestarts) {
    Download* d = start("d", 1);
    pool->doTask(1);
    ASSERT_EQ(d->getStatus(), kDlLooking);
    theTransferSettings().resHD = TransferSettings::kDefaultResHD;
    freeBytes = 1000;  // below resHD
    pool->doTask(59'000);
    EXPECT_EQ(d->getStatus(), kDlLooking);
    pool->doTask(1'000);
    EXPECT_EQ(d->getStatus(), kDlDiskFull);
    freeBytes = uint64_t{1} << 40;
    pool->doTask(60'000);
    EXPECT_EQ(d->getStatus(), kDlLooking);  // back to queued, then looking in the same cycle
}

TEST_F(PoolTest, StateFilesAreSavedEveryFiveMinutes) {
    Download* d = start("s", 1);
    const std::string met = d->partialFile()->metPath();
    std::remove(met.c_str());
    pool->doTask(299'999);
    EXPECT_FALSE(exists(met));
    pool->doTask(1);
    EXPECT_TRUE(exists(met));
    EXPECT_NE(ui.lines.back().find("Saving downloads."), std::string::npos);
}

TEST_F(PoolTest, SourcesRankedForTheUploadSideAndTheConnectCursor) {
    Download* a = start("a", 1);
    Download* b = start("b", 2);
    auto add = [](Download* d, uint32_t ip, double score, bool wants) {
        auto* s = new dlkit::StubSource(UserMeta(ip, 4662), d->numCrumbs());
        s->speed = score;
        s->wants = wants;
        d->adoptSource(s);
        return s;
    };
    dlkit::StubSource* a1 = add(a, 0x0100000A, 5.0, true);
    dlkit::StubSource* a2 = add(a, 0x0200000A, 0.0, true);   // score 0: not ranked
    dlkit::StubSource* a3 = add(a, 0x0300000A, 9.0, false);  // wants no connection
    dlkit::StubSource* b1 = add(b, 0x0100000A, 7.0, true);   // the same user as a1
    dlkit::StubSource* b2 = add(b, 0x0400000A, 6.0, true);
    std::vector<FileSourceInterface*> ranked;
    pool->rankSources(ranked, 10);
    EXPECT_EQ(ranked, (std::vector<FileSourceInterface*>{b1, b2}));
    ranked.clear();
    pool->rankSources(ranked, 1);
    EXPECT_EQ(ranked, (std::vector<FileSourceInterface*>{b1}));

    // The cursor walks every source that wants a connection, then starts over.
    std::vector<FileSourceInterface*> walked;
    for (int i = 0; i < 5; ++i) walked.push_back(pool->nextSourceToConnect());
    const std::vector<FileSourceInterface*> wanting = {a1, a2, b1, b2};
    std::vector<FileSourceInterface*> firstRound(walked.begin(), walked.begin() + 4);
    std::sort(firstRound.begin(), firstRound.end());
    std::vector<FileSourceInterface*> expected = wanting;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(firstRound, expected);
    EXPECT_EQ(walked[4], nullptr);
    (void)a3;
}
