// The background hasher: the order of its results, partial files served
// between files, the size limit, paths, quitting in the middle of a pass,
// the done-hashing message, and a hostile shared directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "StoreTestKit.h"
#include "share/hash/HashMessages.h"

using namespace storekit;

namespace {

// How far this process has read into path through any descriptor; -1 while
// none is open on it.
long long readPosition(const std::string& path) {
    long long best = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != path) continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key;
        long long pos = 0;
        if (info >> key >> pos && key == "pos:") best = std::max(best, pos);
    }
    return best;
}

// The store, logging what the hasher's messages do to it.
class LoggingStore : public BCPAccessGateway {
public:
    using BCPAccessGateway::BCPAccessGateway;
    bool addOwnedFile(FileMeta*& record) override {
        log.push_back(std::string("add ") + record->nameOrNull());
        return BCPAccessGateway::addOwnedFile(record);
    }
    void directoryHashed(const char* path) override { log.push_back(std::string("done ") + path); }
    std::vector<std::string> log;
};

class FakeDownload : public HashedDownload {
public:
    explicit FakeDownload(bool& deleted) : deleted_(deleted) {}
    ~FakeDownload() override { deleted_ = true; }
    void hashDone(uint8_t result) override { results.push_back(result); }
    std::vector<uint8_t> results;

private:
    bool& deleted_;
};

class FakePartial : public HashablePartialFile {
public:
    FakePartial(FakeDownload* download, std::vector<std::string>& log, bool& deleted)
        : download_(download), log_(log), deleted_(deleted) {}
    ~FakePartial() override { deleted_ = true; }
    HashedDownload* download() override { return download_; }
    uint8_t checkAllParts() override {
        log_.push_back("check");
        return 7;
    }

private:
    FakeDownload* download_;
    std::vector<std::string>& log_;
    bool& deleted_;
};

class Hasher : public StoreFixture {
protected:
    // Replaces the fixture's store by a logging one (the program's current
    // store, as DoneHashingMQM finds it).
    LoggingStore& useLoggingStore() {
        store.reset();
        logging = new LoggingStore(&publisher, &hasher);
        store.reset(logging);
        return *logging;
    }
    LoggingStore* logging = nullptr;
};

std::vector<std::string> sharedNames(BCPAccessGateway& store) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < store.sharedFiles().count(); ++i) names.push_back(store.sharedFiles().at(i)->nameOrNull());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST_F(Hasher, NewFilesGiveAnAddFileEachThenTheDirectoryDoneThenDoneHashing) {
    RecordingShareUI shareUI;
    LoggingStore& logged = useLoggingStore();
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) writeBytes(dataFile(name), name);

    logged.shareDirectory(data.path().c_str(), nullptr, false);
    finishHashing();

    ASSERT_EQ(shareUI.hashing.size(), 4u);
    EXPECT_EQ(shareUI.hashing.back(), "None.");
    std::vector<std::string> expected;
    for (size_t i = 0; i < 3; ++i) expected.push_back("add " + shareUI.hashing[i]);
    expected.push_back("done " + data.path());
    EXPECT_EQ(logged.log, expected);

    EXPECT_TRUE(hasher.doneHashing());
    EXPECT_EQ(publisher.done, 1);
    ASSERT_EQ(shareUI.lists.size(), 1u);
    EXPECT_EQ(shareUI.lists[0]->count(), 3u);
}

// A rescan over many known files hands them over in a few batches, with a
// newly hashed file among them in its own message; every file is shared.
TEST_F(Hasher, KnownFilesGoOverInBatchesAndEveryOneIsShared) {
    constexpr int kFiles = 600;
    for (int i = 0; i < kFiles; ++i) writeBytes(dataFile("k" + std::to_string(i)), "file " + std::to_string(i));
    store->shareDirectory(data.path().c_str(), nullptr, false);
    finishHashing();
    ASSERT_EQ(store->sharedFiles().count(), uint32_t(kFiles));

    writeBytes(dataFile("new.txt"), "new");
    store->refreshAll();
    ASSERT_TRUE(waitFor([&] { return hasher.idle(); }, std::chrono::seconds(120)));
    // Three batches of known files (four when the new one splits one), the
    // new file, the directory done, the pass done: not a message a file.
    EXPECT_LE(app.messageQ().pending(), size_t(kFiles / HashThread::kBatchFiles + 5));
    app.messageQ().runAll();
    EXPECT_EQ(store->sharedFiles().count(), uint32_t(kFiles + 1));
}

// With the task thread running, the hasher stays only a few batches ahead
// of it, so that whatever else is posted meanwhile waits behind those only.
TEST_F(Hasher, WhileTheTaskThreadRunsOnlyAFewBatchesWaitInTheQueue) {
    constexpr int kFiles = 1500;
    for (int i = 0; i < kFiles; ++i) writeBytes(dataFile("k" + std::to_string(i)), "file " + std::to_string(i));
    store->shareDirectory(data.path().c_str(), nullptr, false);
    finishHashing();

    app.taskThread().start();
    store->refreshAll();  // nothing is queued yet: the task thread is idle
    size_t most = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            most = std::max(most, app.messageQ().pending());
            return hasher.idle() && app.messageQ().pending() == 0;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(0)));
    app.taskThread().stopAndWait();
    // The batches, the directory done and the pass done.
    EXPECT_LE(most, size_t(HashThread::kBatchesAhead + 2));
    EXPECT_EQ(store->sharedFiles().count(), uint32_t(kFiles));
}

TEST_F(Hasher, APartialFileQueuedDuringADirectoryIsVerifiedBeforeTheNextFile) {
    RecordingShareUI shareUI;
    for (const char* name : {"a", "b", "c"}) writeBytes(dataFile(name), name);
    std::vector<std::string> log;
    bool downloadDeleted = false, partialDeleted = false;
    auto* download = new FakeDownload(downloadDeleted);
    auto* partial = new FakePartial(download, log, partialDeleted);
    shareUI.onHashing = [&](const std::string& name) {
        log.push_back(name);
        if (log.size() == 1) hasher.addPartialFile(partial);
    };

    store->shareDirectory(data.path().c_str(), nullptr, false);
    ASSERT_TRUE(waitFor([&] { return hasher.idle(); }));
    ASSERT_EQ(log.size(), 5u);  // three names, "check", "None."
    EXPECT_EQ(log[1], "check");
    EXPECT_FALSE(partialDeleted);  // the message holds the references

    app.messageQ().runAll();
    EXPECT_TRUE(downloadDeleted);
    EXPECT_TRUE(partialDeleted);
}

TEST_F(Hasher, AVerifiedPartialFileTellsItsDownloadTheResult) {
    std::vector<std::string> log;
    bool downloadDeleted = false, partialDeleted = false;
    auto* download = new FakeDownload(downloadDeleted);
    download->addRef();  // the test's own reference
    auto* partial = new FakePartial(download, log, partialDeleted);
    hasher.addPartialFile(partial);
    finishHashing();
    EXPECT_EQ(download->results, std::vector<uint8_t>{7});
    EXPECT_TRUE(partialDeleted);
    EXPECT_FALSE(downloadDeleted);
    download->release();
}

TEST_F(Hasher, FilesOfFourGiBOrMoreAreSkipped) {
    writeBytes(dataFile("small.txt"), "small");
    const int fd = ::open(dataFile("huge.iso").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, HashThread::kTooLarge), 0);  // sparse: nothing is written
    ::close(fd);

    store->shareDirectory(data.path().c_str(), nullptr, false);
    finishHashing();
    EXPECT_EQ(sharedNames(*store), std::vector<std::string>{"small.txt"});
    EXPECT_TRUE(ui.printed("ERROR Couldn't hash: huge.iso is too large, skipping...\n"));
    EXPECT_EQ(store->knownFiles().count(), 1u);
}

TEST_F(Hasher, ADirectoryWithTrailingSlashesGivesOneSlashBeforeTheName) {
    writeBytes(dataFile("x.txt"), "x");
    for (const char* suffix : {"/", "//"}) {
        SCOPED_TRACE(suffix);
        store->shareList().clear();
        store->shareList().addDirectory((data.path() + suffix).c_str(), false);
        store->refreshAll();
        finishHashing();
        ASSERT_EQ(store->sharedFiles().count(), 1u);
        EXPECT_STREQ(store->sharedFiles().at(0)->getPath().c_str(), dataFile("x.txt").c_str());
    }
}

TEST_F(Hasher, SubdirectoriesOfASharedDirectoryAreNotHashed) {
    writeBytes(dataFile("top.txt"), "top");
    ASSERT_EQ(::mkdir(dataFile("sub").c_str(), 0755), 0);
    writeBytes(dataFile("sub/inner.txt"), "inner");
    store->shareDirectory(data.path().c_str(), nullptr, false);
    finishHashing();
    EXPECT_EQ(sharedNames(*store), std::vector<std::string>{"top.txt"});
}

TEST_F(Hasher, ADoneHashingMessageActsOnlyWhileTheHasherIsStopped) {
    RecordingShareUI shareUI;
    writeBytes(dataFile("f.txt"), "f");
    std::atomic<int> seenWhileRunning{-1};
    shareUI.onHashing = [&](const std::string& name) {
        if (name == "f.txt") {
            DoneHashingMQM(hasher).execute();  // the hasher is inside its step
            seenWhileRunning = hasher.doneHashing() ? 1 : 0;
        }
    };
    store->shareDirectory(data.path().c_str(), nullptr, false);
    ASSERT_TRUE(waitFor([&] { return hasher.idle(); }));
    EXPECT_EQ(seenWhileRunning.load(), 0);
    EXPECT_TRUE(shareUI.lists.empty());
    app.messageQ().runAll();  // the pass's own message
    EXPECT_TRUE(hasher.doneHashing());
    EXPECT_EQ(shareUI.lists.size(), 1u);

    store->refreshAll();  // queuing clears the flag
    EXPECT_FALSE(hasher.doneHashing());
    finishHashing();
}

TEST_F(Hasher, QuittingDuringAPassDropsTheFileBeingHashedAndKeepsTheRestQueued) {
    RecordingShareUI shareUI;
    hasher.setSleeps(20, 0);
    const std::string second = data.path() + "/second";
    ASSERT_EQ(::mkdir(second.c_str(), 0755), 0);
    writeBytes(dataFile("big.dat"), contentOf(20 * 486'400, 1));  // 20 crumbs, 400 ms
    writeBytes(second + "/later.txt", "later");
    std::chrono::steady_clock::time_point quitAt;
    shareUI.onHashing = [&](const std::string& name) {
        if (name == "big.dat") {
            quitAt = std::chrono::steady_clock::now();
            app.setRunning(false);
        }
    };
    store->shareList().addDirectory(data.path().c_str(), false);
    store->shareList().addDirectory(second.c_str(), false);
    store->refreshAll();
    ASSERT_TRUE(waitFor([&] { return hasher.idle(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - quitAt, std::chrono::milliseconds(300));
    app.messageQ().runAll();
    EXPECT_EQ(store->sharedFiles().count(), 0u);
    EXPECT_EQ(store->knownFiles().count(), 0u);
    EXPECT_EQ(hasher.pendingDirectories(), 2u);

    // Running again, the interrupted directory is hashed from its start.
    app.setRunning(true);
    shareUI.onHashing = nullptr;
    hasher.setSleeps(0, 0);
    hasher.start();
    finishHashing();
    EXPECT_EQ(sharedNames(*store), (std::vector<std::string>{"big.dat", "later.txt"}));
}

// A directory holding a dangling link, a FIFO, an unreadable file, files
// deleted and truncated while hashed, a link loop and a name that is not
// UTF-8: every other file is shared, nothing hangs, and clearing the
// running flag still ends a pass. Runs in a child process that drops root
// (which would read any file).
TEST_F(Hasher, AHostileDirectoryStillSharesEveryOrdinaryFile) {
    const std::string dir = data.path();
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const std::string odd = "odd\xff\xfe name.txt";
    writeBytes(dir + "/good.txt", "good");
    writeBytes(dir + "/" + odd, "odd");
    writeBytes(dir + "/secret.txt", "secret");
    ASSERT_EQ(::chmod((dir + "/secret.txt").c_str(), 0), 0);
    writeBytes(dir + "/vanish.txt", "vanish");
    writeBytes(dir + "/shrink.dat", contentOf(6 * 486'400, 2));
    for (const char* name : {"/good.txt", "/vanish.txt", "/shrink.dat"}) ::chmod((dir + name).c_str(), 0666);
    ::chmod((dir + "/" + odd).c_str(), 0644);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(::symlink("/nonexistent/target", (dir + "/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0666), 0);
    ASSERT_EQ(::symlink("loopB", (dir + "/loopA").c_str()), 0);
    ASSERT_EQ(::symlink("loopA", (dir + "/loopB").c_str()), 0);
    const std::string slowDir = settings.path() + "/slow";
    ASSERT_EQ(::mkdir(slowDir.c_str(), 0777), 0);
    writeBytes(slowDir + "/long.dat", contentOf(40 * 486'400, 3));
    ::chmod((slowDir + "/long.dat").c_str(), 0644);
    ::chmod(settings.path().c_str(), 0755);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        RecordingShareUI shareUI;
        std::thread shrinker;
        hasher.setSleeps(20, 0);
        shareUI.onHashing = [&](const std::string& name) {
            if (name == "vanish.txt") ::unlink((dir + "/vanish.txt").c_str());
            if (name == "shrink.dat") {
                shrinker = std::thread([&] {
                    // Once the hasher has read into it, the file shrinks under it.
                    waitFor([&] { return readPosition(dir + "/shrink.dat") > 0; }, std::chrono::seconds(10),
                            std::chrono::milliseconds(1));
                    ::truncate((dir + "/shrink.dat").c_str(), 10);
                });
            }
        };
        store->shareDirectory(dir.c_str(), nullptr, false);
        const bool ended = waitFor([&] { return hasher.idle(); }, std::chrono::seconds(60));
        if (shrinker.joinable()) shrinker.join();
        app.messageQ().runAll();
        std::string report = ended ? "ended\n" : "hung\n";
        for (const std::string& name : sharedNames(*store)) report += "shared " + name + "\n";

        // Clearing the running flag ends a long pass at once.
        shareUI.onHashing = [&](const std::string&) { app.setRunning(false); };
        const auto start = std::chrono::steady_clock::now();
        store->shareList().addDirectory(slowDir.c_str(), true);
        store->refreshAll();
        const bool quit = waitFor([&] { return hasher.idle(); }, std::chrono::seconds(60));
        const auto took = std::chrono::steady_clock::now() - start;
        report += quit && took < std::chrono::seconds(1) ? "quit\n" : "slow quit\n";
        report += "log\n" + ui.andLog;
        if (::write(pipeFds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) ::_exit(4);
        ::close(pipeFds[1]);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << report;
    ASSERT_EQ(WEXITSTATUS(status), 0) << report;

    const std::string shared = report.substr(0, report.find("log\n"));
    EXPECT_EQ(shared, "ended\nshared good.txt\nshared " + odd + "\nquit\n") << report;
    const std::string log = report.substr(report.find("log\n"));
    for (const char* expected : {"Couldn't get status of dangling\n", "Couldn't get status of loopA\n",
                                 "Couldn't get status of loopB\n", "ERROR: Couldn't hash secret.txt\n",
                                 "ERROR: Couldn't hash vanish.txt\n", "ERROR: Couldn't hash shrink.dat\n"}) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    }
    EXPECT_EQ(log.find("pipe"), std::string::npos) << log;
}
