// Transfer messages: what they print, the references and connection holds
// they carry, and moving downloads of another directory into the temp
// directory.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CapturingUI.h"
#include "DLPoolFixture.h"
#include "DownloadTestKit.h"
#include "PartialTestKit.h"
#include "WaitFor.h"
#include "core/msg/MessageQ.h"
#include "share/hash/HashThread.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/gateway/TransferMessages.h"

using namespace partialkit;

namespace {

class MessagesTest : public DLPoolFixture {};

}  // namespace

TEST_F(MessagesTest, DownloadMessageSaysWhatIsAlreadyThere) {
    const auto data = makeData(600'000, 1);
    FileMeta meta = makeMeta("twice.bin", data);
    DownloadMQM(*pool, meta, nullptr, sandbox.incoming.c_str()).execute();
    EXPECT_EQ(pool->downloadCount(), 1u);
    ui.lines.clear();
    DownloadMQM(*pool, meta, nullptr, sandbox.incoming.c_str()).execute();
    EXPECT_EQ(pool->downloadCount(), 1u);
    ASSERT_EQ(ui.lines.size(), 1u);
    EXPECT_EQ(ui.lines[0], "You are already downloading twice.bin.");
}

TEST_F(MessagesTest, DownloadMessagesHoldTheirDownloadUntilDestroyed) {
    const auto data = makeData(600'000, 2);
    FileMeta meta = makeMeta("held.bin", data);
    pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr);
    Download* d = pool->findDownload(meta.getHash());
    const int32_t refs = d->refCount();
    {
        DownloadPauseMQM pause(d);
        DownloadResumeMQM resume(d);
        EXPECT_EQ(d->refCount(), refs + 2);
        pause.execute();
        EXPECT_EQ(d->getStatus(), kDlPaused);
        resume.execute();
        EXPECT_EQ(d->getStatus(), kDlQueued);
    }
    EXPECT_EQ(d->refCount(), refs);
    // A cancel that runs after the pool let go still acts on the download.
    auto* cancel = new DownloadCancelMQM(d);
    d->release();
    pool->removeAll();
    cancel->execute();
    EXPECT_EQ(cancel->download()->getStatus(), kDlDone);
    delete cancel;
}

TEST_F(MessagesTest, SlotOfferReleasesItsHoldSoAnUnwantedConnectionCloses) {
    dlkit::FakeConnection c(UserMeta(0x0100000A, 4662));
    c.addRef();  // the hold taken before the message is posted
    {
        OpenDLSlotMQM offer(*pool, c.peer, &c);
        offer.execute();  // no connection service, no download takes it
    }
    EXPECT_EQ(c.holds, 0);
    EXPECT_TRUE(c.closed);

    dlkit::FakeConnection d(UserMeta(0x0200000A, 4662));
    d.addRef();
    { OpenDLSlotMQM unrun(*pool, d.peer, &d); }  // destroyed without running
    EXPECT_EQ(d.holds, 0);
    EXPECT_TRUE(d.closed);
}

TEST_F(MessagesTest, LoadTempsMovesDownloadsOfAnotherDirectory) {
    // A download made in the temp directory, then carried to another one.
    const auto data = makeData(700'000, 3);
    FileMeta meta = makeMeta("moved.bin", data);
    theTransferSettings().oldStyleParts = true;
    pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr);
    theTransferSettings().oldStyleParts = false;
    pool->removeAll();
    queue.runAll();
    restartPool();
    TempDir other;
    const std::vector<std::string> carried = listTree(sandbox.temp);
    for (const std::string& name : carried) {
        ASSERT_EQ(std::rename((sandbox.temp + "/" + name).c_str(), (other.path() + "/" + name).c_str()), 0);
    }
    // A state file without its data file and one whose extension is in
    // capitals stay where they are.
    other.write("77.part.met", "x");
    other.write("78.PART.met", "x");
    other.write("78.PART", "x");

    LoadTempsMQM(*pool, other.path().c_str()).execute();
    ASSERT_EQ(pool->downloadCount(), 1u);
    Download* d = pool->downloadAt(0);
    EXPECT_EQ(d->fileName(), "moved.bin");
    d->release();
    EXPECT_TRUE(other.exists("77.part.met"));
    EXPECT_TRUE(other.exists("78.PART.met"));
    // The data file and its state file went; the state file's ".bak" stays.
    for (const std::string& name : carried) {
        const bool bak = name.size() > 4 && name.compare(name.size() - 4, 4, ".bak") == 0;
        EXPECT_EQ(other.exists(name), bak) << name;
    }

    ui.lines.clear();
    LoadTempsMQM(*pool, (other.path() + "/none").c_str()).execute();
    ASSERT_FALSE(ui.lines.empty());
    EXPECT_NE(ui.lines[0].find("does not exist."), std::string::npos);
}
