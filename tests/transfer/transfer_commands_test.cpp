// The availability column of "vd": the share of crumbs some source offers,
// to the nearest percent, except that a download not fully available never
// shows 100 %.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "CapturingUI.h"
#include "PartialTestKit.h"
#include "core/app/UserCommand.h"
#include "core/bits/boolarray.h"
#include "core/hash/FileHash.h"
#include "core/msg/MessageQ.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/download/DownloadCommands.h"
#include "transfer/gateway/TransferMessages.h"

using namespace partialkit;

// Puts a known number of crumbs on offer, runs the command and looks for the exact percentage in
// its output. With 250 crumbs, 249 make 99.6 %, which plain rounding would turn into 100.
TEST(TransferCommands, AvailabilityBelowAHundredNeverShowsAHundred) {
    Sandbox sandbox;
    DLPool pool;
    MessageQ queue;
    pool.setFreeSpaceProbe([](const char*) { return uint64_t{1} << 40; });
    setTransferMessageQueue(&queue);

    // 250 crumbs: one crumb is 0.4 %.
    constexpr uint32_t kCrumbs = 250;
    // The last crumb holds a single byte, which is enough to make the count 250 rather than 249.
    const uint64_t size = (kCrumbs - 1) * kCrumbSize + 1;
    std::mt19937 rng(3);
    std::vector<Hash128> parts((size + kPartSize - 1) / kPartSize);
    for (Hash128& h : parts)
        for (size_t i = 0; i < Hash128::kSize; ++i) h[i] = static_cast<unsigned char>(rng());
    std::vector<uint64_t> crumbs(kCrumbs);
    for (uint64_t& c : crumbs) c = rng();
    FileMeta meta = makeMetaFromHashes("avail.bin", size, parts, crumbs);
    ASSERT_EQ(pool.startDownload(&meta, sandbox.incoming.c_str(), nullptr), DLPool::kStarted);
    Download* d = pool.findDownload(meta.getHash());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->numCrumbs(), kCrumbs);

    struct Case {
        uint32_t offered;
        const char* shown;
    };
    // Two crumbs are 0.8 % and round up to 1; 248 are 99.2 % and give 99. The tabs keep 0% from
    // matching inside 50% or 100%.
    const Case cases[] = {{0, "\t0%\t"},     {1, "\t0%\t"},    {2, "\t1%\t"},   {125, "\t50%\t"},
                          {248, "\t99%\t"},  {249, "\t99%\t"}, {250, "\t100%\t"}};
    ViewDownloadsSC vd(pool, "");
    for (const Case& c : cases) {
        boolarray map(kCrumbs);
        for (uint32_t i = 0; i < c.offered; ++i) map.set(i, true);
        d->progress().changeWeight(&map, 1);
        CapturingUI ui;
        UserCommand line("vd");
        vd.execute(line);
        ASSERT_GE(ui.lines.size(), 3u);
        EXPECT_NE(ui.lines[2].find(c.shown), std::string::npos) << c.offered << ": " << ui.lines[2];
        // Takes the weight back, so the next case counts from zero offered crumbs.
        d->progress().changeWeight(&map, -1);
    }

    d->release();
    pool.removeAll();
    queue.runAll();
    // Cleared last: runAll must first work off what removeAll left in the queue, and the global
    // pointer must not outlive this local queue.
    setTransferMessageQueue(nullptr);
}
