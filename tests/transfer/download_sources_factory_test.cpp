// Where a download's search for more sources comes from: the installed
// factory makes one for every new download; the download passes it the time
// it runs and asks it for sources on its turn when no source of its own
// starts; without a factory (or when the factory makes nothing) the download
// keeps the default, which finds nothing. What a search finds goes to the
// download that made it, and the search ends with the download's end.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "DLPoolFixture.h"
#include "DownloadTestKit.h"
#include "net/ConnectionOptions.h"
#include "share/records/FileMeta.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/download/DownloadSourcesFactory.h"

using namespace partialkit;

namespace {

// What the searches made by one factory were told.
struct SearchLog {
    int made = 0;
    int deleted = 0;
    int ticks = 0;
    int64_t elapsed = 0;
    uint32_t lastSourceCount = 0;
    Hash128 lastHash;
};

class RecordingSources : public DownloadSources {
public:
    explicit RecordingSources(SearchLog& log) : log_(log) {}
    ~RecordingSources() override { ++log_.deleted; }
    void addElapsed(int32_t ms) override { log_.elapsed += ms; }
    void tick(const FileMeta& meta, uint32_t sources) override {
        ++log_.ticks;
        log_.lastSourceCount = sources;
        log_.lastHash = meta.getHash();
    }

private:
    SearchLog& log_;
};

class RecordingFactory : public DownloadSourcesFactory {
public:
    std::unique_ptr<DownloadSources> createDownloadSources(FoundSourceSink& sink) override {
        ++log.made;
        sinks.push_back(&sink);
        if (makesNothing) return nullptr;
        return std::make_unique<RecordingSources>(log);
    }
    SearchLog log;
    std::vector<FoundSourceSink*> sinks;  // in the order the searches were made
    bool makesNothing = false;
};

class DownloadSourcesFactoryTest : public DLPoolFixture {
protected:
    void SetUp() override {
        DLPoolFixture::SetUp();
        theConnectionOptions().setMaxUp(0);
        theConnectionOptions().setMaxDown(0);
        theConnectionOptions().setLineDown(0);
    }
    void TearDown() override {
        clearDownloadSourcesFactory(&factory);
        DLPoolFixture::TearDown();
    }
    Download* start(const char* name, uint32_t seed) {
        const auto data = makeData(600'000, seed);
        FileMeta meta = makeMeta(name, data);
        pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr);
        Download* d = pool->findDownload(meta.getHash());
        if (d) d->release();
        return d;
    }
    // Pool cycles of `ms` each; the total passed.
    int64_t cycles(int count, int32_t ms) {
        for (int i = 0; i < count; ++i) pool->doTask(ms);
        return int64_t(count) * ms;
    }
    RecordingFactory factory;
};

}  // namespace

TEST_F(DownloadSourcesFactoryTest, ANewDownloadSearchesThroughTheFactoryWhenNoSourceOfItsOwnStarts) {
    setDownloadSourcesFactory(&factory);
    Download* d = start("wanted.bin", 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(factory.log.made, 1);

    // No sources: on its turn the download asks for more, with the file's
    // hash and a count of 0; every millisecond it ran was passed on.
    const int64_t ran = cycles(4, 600);
    EXPECT_GE(factory.log.ticks, 1);
    EXPECT_EQ(factory.log.lastSourceCount, 0u);
    EXPECT_EQ(factory.log.lastHash, d->fileHash());
    EXPECT_EQ(factory.log.elapsed, ran);

    // A source that starts connecting takes the turn: no search meanwhile.
    dlkit::FakeConnection conn(UserMeta(0x0100000A, 4662));
    auto* source = new dlkit::StubSource(UserMeta(0x0100000A, 4662), d->numCrumbs(), &conn);
    source->startsConnecting = true;
    d->adoptSource(source);
    const int ticksBefore = factory.log.ticks;
    cycles(6, 600);
    EXPECT_GE(source->connectTries, 1);
    EXPECT_EQ(factory.log.ticks, ticksBefore);

    // Once it no longer does, the search runs again and hears of it.
    source->startsConnecting = false;
    cycles(4, 600);
    EXPECT_GT(factory.log.ticks, ticksBefore);
    EXPECT_EQ(factory.log.lastSourceCount, 1u);

    // The download owns its search: it goes with the download.
    pool->removeAll();
    queue.runAll();
    restartPool();
    EXPECT_EQ(factory.log.deleted, 1);
}

TEST_F(DownloadSourcesFactoryTest, WithoutAFactoryOrItsProductADownloadKeepsTheDefault) {
    // A factory that makes nothing: the download gets the default and runs.
    factory.makesNothing = true;
    setDownloadSourcesFactory(&factory);
    ASSERT_NE(start("first.bin", 1), nullptr);
    EXPECT_EQ(factory.log.made, 1);
    cycles(4, 600);
    EXPECT_EQ(factory.log.ticks, 0);

    // Clearing with another factory leaves the installed one; clearing with
    // the installed one removes it, and later downloads never ask it.
    RecordingFactory other;
    clearDownloadSourcesFactory(&other);
    EXPECT_EQ(downloadSourcesFactory(), &factory);
    clearDownloadSourcesFactory(&factory);
    EXPECT_EQ(downloadSourcesFactory(), nullptr);
    factory.makesNothing = false;
    ASSERT_NE(start("second.bin", 2), nullptr);
    cycles(4, 600);
    EXPECT_EQ(factory.log.made, 1);
    EXPECT_EQ(factory.log.ticks, 0);
}

TEST_F(DownloadSourcesFactoryTest, FindsReachTheDownloadThatAskedAndTheSearchEndsWhenThePoolEndsIt) {
    setDownloadSourcesFactory(&factory);
    Download* first = start("first.bin", 1);
    Download* second = start("second.bin", 2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(factory.sinks.size(), 2u);
    EXPECT_EQ(factory.sinks[0], static_cast<FoundSourceSink*>(first));
    EXPECT_EQ(factory.sinks[1], static_cast<FoundSourceSink*>(second));

    // Each find becomes a source of the download whose search found it.
    factory.sinks[0]->sourceFound("bcp://10.1.1.1:4662");
    factory.sinks[1]->sourceFound("bcp://10.1.1.2:4662");
    factory.sinks[1]->sourceFound("bcp://10.1.1.3:4662");
    EXPECT_EQ(first->sourceCount(), 1u);
    EXPECT_EQ(second->sourceCount(), 2u);

    // Cancelled while a message still holds it: the search stays until the
    // pool ends the download (on the queue, where finds arrive), then goes,
    // though the download lives on.
    first->addRef();
    first->cancel();
    EXPECT_EQ(factory.log.deleted, 0);
    queue.runAll();
    Download* still = pool->findDownload(first->fileHash());
    EXPECT_EQ(still, nullptr);
    if (still) still->release();
    EXPECT_EQ(first->downloadSources(), nullptr);
    EXPECT_EQ(factory.log.deleted, 1);
    // The other download keeps its search, and ticking passes the ended one by.
    EXPECT_NE(second->downloadSources(), nullptr);
    cycles(4, 600);
    first->release();
}
