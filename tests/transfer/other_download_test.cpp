// Handler downloads in one process: the file name a link gives (through the
// name sanitiser), a download from a scripted server into the incoming
// directory with its state file gone afterwards, the shown status of a
// source that fails, a cancel that leaves nothing behind, and a state file
// whose link no handler takes.
#include "SourceTestKit.h"

#include <dirent.h>

#include <fstream>

#include <string>
#include <vector>

#include "ScriptedHttpServer.h"
#include "WaitFor.h"
#include "transfer/partial/CompleteFileThread.h"
#include "transfer/handlers/HttpSource.h"
#include "transfer/handlers/OtherDownload.h"
#include "transfer/handlers/OtherFileSource.h"
#include "transfer/handlers/OtherPartialFile.h"
#include "transfer/handlers/ProtocolManager.h"

using namespace srckit;

namespace {

// Bare entry names in no set order, without "." and "..". A directory that cannot be opened gives
// an empty list, the same answer as one with no entries.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// A file that cannot be opened reads as an empty string, so comparing it with non-empty data fails
// instead of throwing.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string makeFile(size_t size) {
    std::string data(size, '\0');
    // The i / 251 term shifts the pattern so that it does not repeat every 256 bytes: byte 0 is 0,
    // while byte 256 is 1792 + 1, which is 1 after the cast. Blocks written at a wrong offset of
    // that kind therefore show up in a comparison.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    return data;
}

class OtherDownloadTest : public DownloadFixture {
protected:
    void SetUp() override {
        DownloadFixture::SetUp();
        theProtocolManager().registerHandler(&http);
    }
    void TearDown() override {
        // Null when a test has already let its download go. Otherwise the completion work ends
        // first, then the download is shut down and released, all before the handler and the base
        // fixture it was built on are taken down.
        if (other != nullptr) {
            other->waitForCompletion();
            other->shutdown();
            other->release();
        }
        theProtocolManager().unregisterHandler(&http);
        DownloadFixture::TearDown();
    }
    // Ticks the download until done() holds (false at the deadline).
    template <class Done>
    bool run(Done done) {
        // Each poll ticks the download and then runs the queued work, so done() sees what that
        // work changed.
        return waitFor([&] {
            other->tick(5);
            queue.runAll();
            return done();
        }, std::chrono::seconds(20), std::chrono::milliseconds(1));
    }

    HttpProtocol http;
    // Holds one reference, taken with addRef() right after construction and given back in
    // TearDown. A test that releases it early must set this to null.
    OtherDownload* other = nullptr;
};

}  // namespace

TEST(OtherDownloadName, TheLinksLastComponentDecodedAndSanitised) {
    struct Case {
        const char* link;
        const char* name;
    };
    // The query and fragment are cut and the last component is taken before decoding.
    // "..%2F..%2Fetc%2Fpasswd" is thus one component, and its decoded slashes become "_"; decoding
    // first would leave just "passwd". An empty component gives "_", ".." gives "__", and
    // malformed escapes stay as written.
    const Case cases[] = {
        {"http://host/dir/file%20name.bin?x=1#top", "file name.bin"},
        {"http://host/a/..%2F..%2Fetc%2Fpasswd", ".._.._etc_passwd"},
        {"http://host/", "_"},
        {"http://host", "_"},
        {"http://host/%2e%2e", "__"},
        {"http://host/nul%00byte", "nul_byte"},
        {"http://host/bad%zzescape%4", "bad%zzescape%4"},
    };
    for (const Case& c : cases) EXPECT_EQ(OtherDownload::nameFromLink(c.link), c.name) << c.link;
}

TEST_F(OtherDownloadTest, ALinkDownloadsIntoTheIncomingDirectoryAndLeavesNoStateBehind) {
    const std::string file = makeFile(1'200'000);
    ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& x) { x.send(ScriptedHttpServer::partial(file, x.request())); });
    other = new OtherDownload(*pool);
    other->addRef();
    ASSERT_TRUE(other->startFromLink(server.url("/files/data.bin").c_str()));
    // The source can be gone while the completion thread is still at work, so both conditions are
    // needed before looking at the directories.
    ASSERT_TRUE(run([&] { return other->source() == nullptr && !other->completeThread()->busy(); }));
    other->waitForCompletion();
    EXPECT_TRUE(readWhole(sandbox.incoming + "/data.bin") == file);
    // The streamed message is evaluated only when the check fails, so index 0 is never taken from
    // an empty list.
    EXPECT_TRUE(filesIn(sandbox.temp).empty()) << filesIn(sandbox.temp)[0];
    EXPECT_EQ(other->getStatus(), kDlComplete);
}

TEST_F(OtherDownloadTest, AFailingSourceLeavesTheDownloadShownAsFailed) {
    ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& x) { x.send(ScriptedHttpServer::status(404)); });
    other = new OtherDownload(*pool);
    other->addRef();
    ASSERT_TRUE(other->startFromLink(server.url("/missing").c_str()));
    ASSERT_TRUE(run([&] { return other->source() == nullptr; }));
    EXPECT_EQ(other->stateCode(), OtherDownload::kSourceGone);
    EXPECT_EQ(other->getStatus(), kDlCorrupted);
    EXPECT_EQ(other->partialFile(), nullptr) << "no size was ever known";
}

TEST_F(OtherDownloadTest, PauseResumeAndCancelLeaveNothingBehind) {
    const std::string file = makeFile(3'000'000);
    bool hold = true;
    ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& x) {
        // After the first answer the server keeps the client waiting.
        if (x.request().first == 0 || !hold) x.send(ScriptedHttpServer::partial(file, x.request()));
    });
    other = new OtherDownload(*pool);
    other->addRef();
    ASSERT_TRUE(other->startFromLink(server.url("/c.bin").c_str()));
    ASSERT_TRUE(run([&] { return other->partialFile() != nullptr; }));
    // Shows that files did exist here, which gives the empty listing after the cancel its meaning.
    EXPECT_FALSE(filesIn(sandbox.temp).empty());
    other->pause();
    EXPECT_EQ(other->getStatus(), kDlPaused);
    EXPECT_TRUE(other->isStopped());
    other->resume();
    EXPECT_FALSE(other->isStopped());
    other->cancel();
    queue.runAll();
    EXPECT_TRUE(filesIn(sandbox.temp).empty());
    EXPECT_TRUE(filesIn(sandbox.incoming).empty());
}

TEST_F(OtherDownloadTest, AStateFileWhoseLinkNoHandlerTakesDoesNotLoadAndStays) {
    const std::string file = makeFile(600'000);
    ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& x) {
        // Only a request for the single byte 0 is answered. That is enough for the partial file to
        // appear, but the download cannot finish and its state stays on disk.
        if (x.request().first == 0 && x.request().last == 0) x.send(ScriptedHttpServer::partial(file, x.request()));
    });
    other = new OtherDownload(*pool);
    other->addRef();
    ASSERT_TRUE(other->startFromLink(server.url("/s.bin").c_str()));
    ASSERT_TRUE(run([&] { return other->partialFile() != nullptr; }));
    // Copied now, because the path is still needed after the download that owns the partial file
    // is released.
    const std::string met = other->partialFile()->metPath();
    other->shutdown();
    other->release();
    other = nullptr;

    FileMeta record;
    ASSERT_TRUE(OtherPartialFile::readRecord(met.c_str(), record));
    EXPECT_TRUE(OtherDownload::isHandlerRecord(record));
    EXPECT_EQ(handlerLinkOf(record), server.url("/s.bin"));

    // With the only handler this fixture registers gone, the saved link has no taker when the
    // state file is restored.
    theProtocolManager().unregisterHandler(&http);
    auto* restored = new OtherDownload(*pool);
    restored->addRef();
    EXPECT_FALSE(restored->restore(met.c_str()));
    EXPECT_EQ(restored->getStatus(), kDlErrorLoading);
    restored->release();
    EXPECT_EQ(filesIn(sandbox.temp).size(), 2u) << "the data and state files stay for a later start";

    // The same state file now loads, which shows that the failed restore did not damage it.
    // TearDown also expects the handler to be registered again.
    theProtocolManager().registerHandler(&http);
    other = new OtherDownload(*pool);
    other->addRef();
    EXPECT_TRUE(other->restore(met.c_str()));
    EXPECT_EQ(other->fileName(), "s.bin");
    EXPECT_EQ(other->fileSize(), file.size());
}
