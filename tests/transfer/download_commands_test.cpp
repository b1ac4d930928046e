// The download commands: "dllink" usage, the "vd" lines and "m" with its
// options and bad numbers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CapturingUI.h"
#include "DownloadTestKit.h"
#include "PartialTestKit.h"
#include "core/app/UserCommand.h"
#include "core/msg/MessageQ.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/download/DownloadCommands.h"
#include "transfer/gateway/TransferMessages.h"

using namespace partialkit;

namespace {

// Runs the download commands as a user would type them and compares the printed lines with the
// exact text expected. Each test puts a download or none in the pool, builds a command over that
// pool and passes a line to run(), which returns what the UI captured. Pausing, resuming and
// cancelling are checked only after queue.runAll(), since the transfer messages go to the
// fixture's queue and nothing else drains it during a test.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reports 2^40 bytes free, so starting a download does not depend on the real disk.
        pool.setFreeSpaceProbe([](const char*) { return uint64_t{1} << 40; });
        setTransferMessageQueue(&queue);
    }
    void TearDown() override {
        // The order matters: whatever the removal queues still runs while pool and queue exist,
        // and the global pointer is cleared before the queue is destroyed.
        pool.removeAll();
        queue.runAll();
        setTransferMessageQueue(nullptr);
    }
    Download* start(const char* name, uint64_t size, uint32_t seed) {
        const auto data = makeData(size, seed);
        FileMeta meta = makeMeta(name, data);
        pool.startDownload(&meta, sandbox.incoming.c_str(), nullptr);
        Download* d = pool.findDownload(meta.getHash());
        // The reference is given back at once, so callers get a borrowed pointer, good only while
        // the pool keeps the download.
        d->release();
        return d;
    }
    std::vector<std::string> run(ServantCommand& command, const char* line) {
        // Drops the output of earlier commands, so line counts and indexes refer to this one
        // alone.
        ui.lines.clear();
        UserCommand parsed(line);
        command.execute(parsed);
        return ui.lines;
    }
    Sandbox sandbox;
    DLPool pool;  // before the queue: messages left in it name the pool
    MessageQ queue;
    CapturingUI ui;
};

}  // namespace

TEST_F(CommandsTest, ViewDownloadsLines) {
    // 600'000 / 1024 is 585.9, which the size column shows rounded down as 585k.
    Download* d = start("one.bin", 600'000, 1);
    ViewDownloadsSC vd(pool, "");
    const auto lines = run(vd, "vd");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "File Name\tStatus\tSize\tTransferred\tSpeed\tAvailable\tPriority");
    EXPECT_EQ(lines[1], "(1) one.bin:");
    // The only download is the highest; nobody offers any crumb yet.
    EXPECT_EQ(lines[2], "\t\tQueued\t585k\t0k\t0.00\t0%\tHighest");
    // A match at position 0 makes this a prefix test; of the rest of the line only the source
    // count is checked.
    EXPECT_EQ(lines[3].rfind("Total: ", 0), 0u);
    EXPECT_NE(lines[3].find(" sources: 0"), std::string::npos);
    (void)d;
}

TEST_F(CommandsTest, ModifyDownloadOptions) {
    Download* d = start("m.bin", 600'000, 2);
    ModifyDownloadSC m(pool, "");
    struct Case {
        const char* line;
        const char* printed;
    };
    // Numbers start at 1, so with one download both 0 and 2 are out of range. A valid number
    // without an option gets the same message as a bad one, and cancelling needs the exclamation
    // mark.
    const Case refused[] = {
        {"m", "Invalid Download number"},       {"m 0 p", "Invalid Download number"},
        {"m 2 p", "Invalid Download number"},   {"m x p", "Invalid Download number"},
        {"m 1", "Invalid Download number"},     {"m 1 c", "Please type   m # c!  to cancel a download.\n"},
        {"m 1 cancel", "Please type   m # c!  to cancel a download.\n"}, {"m 1 z", "Unknown command"},
    };
    for (const Case& c : refused) {
        const auto lines = run(m, c.line);
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_EQ(lines[0], c.printed) << c.line;
    }
    EXPECT_EQ(d->getStatus(), kDlQueued);
    // The only download drops to low and is made the highest again.
    run(m, "m 1 l");
    // Read without running the queue, unlike the status changes below.
    EXPECT_EQ(d->getPriority(), 3);
    run(m, "m 1 pause");
    queue.runAll();
    EXPECT_EQ(d->getStatus(), kDlPaused);
    run(m, "m 1 r");
    queue.runAll();
    EXPECT_EQ(d->getStatus(), kDlQueued);

    // "v": without sources the status line, with them one line per source
    // that is not waiting in a queue.
    auto lines = run(m, "m 1 v");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "No sources for: m.bin:");
    EXPECT_EQ(lines[1], " status: Queued\t\tpriority: Highest");
    dlkit::FakeConnection c(UserMeta(0x0100000A, 4662));
    auto* a = new dlkit::StubSource(UserMeta(0x0100000A, 4662), d->numCrumbs(), &c);
    a->code = 5;
    a->name = "alice";
    a->speed = 12.5;
    a->fileName = "m.bin";
    auto* b = new dlkit::StubSource(UserMeta(0x0200000A, 4662), d->numCrumbs());
    // Code 3 is the waiting source: the heading still counts it among the 3, but it gets no line
    // and no number.
    b->code = 3;
    auto* e = new dlkit::StubSource(UserMeta(0x0300000A, 4662), d->numCrumbs());
    e->code = 7;
    e->name = "";
    // The download takes the stubs over; the test never deletes them.
    d->adoptSource(a);
    d->adoptSource(b);
    d->adoptSource(e);
    lines = run(m, "m 1 v");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Showing user, filename, and status for 3 sources");
    // The source adopted last is listed first.
    EXPECT_EQ(lines[1], "1) user: ???\t\tstatus: Gone speed: 0.00\n   file name: ");
    EXPECT_EQ(lines[2], "2) user: alice\t\tstatus: Transferring speed: 12.50\n   file name: m.bin");

    // d holds no reference of its own, so it is not used after the cancel.
    run(m, "m 1 c!");
    queue.runAll();
    EXPECT_EQ(pool.downloadCount(), 0u);
}

TEST_F(CommandsTest, DownloadFromLinkNeedsALink) {
    DownloadFromLinkSC dllink(pool, "");
    auto lines = run(dllink, "dllink");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Usage: dllink ql4z://...");
    // With an argument present the usage text no longer applies; the link fails because no handler
    // accepts its scheme.
    lines = run(dllink, "dllink http://example.invalid/file");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "No protocol handler takes this link.");
}
