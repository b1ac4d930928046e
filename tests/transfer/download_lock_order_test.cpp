// The partial file calls its download while it holds its own lock (saving
// the state file asks whether the download is stopped), and the task thread
// calls the partial file while it holds the download: the partial file's
// questions must therefore be answered without the download mutex, or a
// completion saving its state file and a tick saving the same file wait on
// each other for ever.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DLPoolFixture.h"
#include "PartialTestKit.h"
#include "WaitFor.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/partial/PartialFile.h"

using namespace partialkit;
using namespace std::chrono_literals;

namespace {

class DownloadLockOrder : public DLPoolFixture {};

}  // namespace

TEST_F(DownloadLockOrder, AStateFileSaveFinishesWhileAnotherThreadHoldsTheDownload) {
    const auto data = makeData(400'000, 11);
    FileMeta meta = makeMeta("held.bin", data);
    ASSERT_EQ(pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr), DLPool::kStarted);
    Download* d = pool->findDownload(meta.getHash());
    ASSERT_NE(d, nullptr);
    d->release();
    pool->doTask(1);
    PartialFile* partial = d->partialFile();
    ASSERT_NE(partial, nullptr);

    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused);
        if (paused) d->pause();
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        std::thread holder([&] {
            Download::Guard guard(d->mutex());
            held = true;
            waitFor([&] { return release.load(); }, 30s);
        });
        ASSERT_TRUE(waitFor([&] { return held.load(); }, 10s));
        std::atomic<bool> saved{false};
        std::thread saver([&] {
            partial->save();
            saved = true;
        });
        EXPECT_TRUE(waitFor([&] { return saved.load(); }, 10s)) << "the save waited for the download mutex";
        release = true;
        holder.join();
        saver.join();
        EXPECT_EQ(d->isStopped(), paused);
    }
    d->resume();
    EXPECT_FALSE(d->isStopped());
}
