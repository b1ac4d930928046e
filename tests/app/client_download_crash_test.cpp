// Crash and restart with the real binary: a client downloading from three
// scripted peers is killed with SIGKILL at random moments, twenty times and
// more, then stopped with "q" and with SIGTERM mid-download; every start
// reloads the download from the temp directory and goes on, and the final
// file is byte-identical. And a client downloading from a liar whose
// crumb-hash set it holds, beside an honest uploader, killed at random
// moments: no state file left counts a wrong byte on disk as right.
#include "ClientProcess.h"
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"
#include "core/hash/MD4.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using transferkit::kGreeting;
using transferkit::readFile;
using transferkit::transferredKiB;

constexpr uint64_t kSize = 30'000'000;
// Bytes the peers may serve more in each step of the runs ended by "q" and
// SIGTERM.
constexpr uint64_t kStep = 1'000'000;

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Peers that answer a range request (or send a block) only while the bytes
// they have served stay below the allowance the test grants (each waits for
// it, with a deadline), so each run of the client gets as far as the test
// lets it. A request of a client that has gone is dropped unanswered.
class Allowance {
public:
    static constexpr uint64_t kOpen = UINT64_MAX;
    using Hook = std::function<bool(scripted::Session&, const scripted::Packet&)>;

    // served: the bytes the peers have served in all.
    explicit Allowance(std::function<uint64_t()> served) : served_(std::move(served)) {}
    // The peers go first: none of them may wait any longer.
    ~Allowance() { allow(kOpen); }

    // The peers may serve until they have served this many bytes in all.
    void allow(uint64_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            allowance_ = bytes;
        }
        gate_.notify_all();
    }
    // Lets the requests of a client that has gone be dropped.
    void clientGone() { gate_.notify_all(); }
    // A peer's hook: each range request waits for the allowance; other
    // packets go to next, when given.
    Hook gating(Hook next = {}) {
        return [this, next = std::move(next)](scripted::Session& s, const scripted::Packet& p) {
            if (p.opcode != 'G') return next ? next(s, p) : false;
            waitForTurn(s);
            return s.peerClosed();
        };
    }
    // A peer's beforeBlock: each block waits for the allowance, so that the
    // peers send at most a block each beyond it.
    std::function<void(scripted::Session&)> blockGating() {
        return [this](scripted::Session& s) { waitForTurn(s); };
    }

private:
    void waitForTurn(scripted::Session& s) {
        std::unique_lock<std::mutex> lock(mutex_);
        gate_.wait_for(lock, 60s, [&] { return allowance_ == kOpen || served_() < allowance_ || s.peerClosed(); });
    }

    const std::function<uint64_t()> served_;
    std::mutex mutex_;
    std::condition_variable gate_;
    uint64_t allowance_ = 0;
};

// Three honest peers behind one allowance.
struct SlowSwarm {
    explicit SlowSwarm(const TempDir& dir) : path(dir.file("served.bin")) {
        transferkit::writeRandomFile(path, kSize, 7);
        hashes = scripted::FileHashes::of(path);
        for (uint8_t i = 1; i <= 3; ++i) {
            scripted::PeerOptions options = transferkit::servingPeer(path, hashes, i);
            options.hook = gate.gating();
            peers.push_back(std::make_unique<scripted::ScriptedPeer>(options));
        }
    }
    ~SlowSwarm() { allow(kOpen); }
    void allow(uint64_t bytes) { gate.allow(bytes); }
    static constexpr uint64_t kOpen = Allowance::kOpen;
    void clientGone() { gate.clientGone(); }
    std::string link() const {
        return transferkit::fileLink(hashes, transferkit::locatorsOf(peers));
    }
    uint64_t served() const {
        uint64_t sum = 0;
        for (const auto& peer : peers) sum += peer->bytesServed();
        return sum;
    }
    std::string path;
    scripted::FileHashes hashes;
    Allowance gate{[this] { return served(); }};
    std::vector<std::unique_ptr<scripted::ScriptedPeer>> peers;
};

// Starts the client, waits for it to greet and hands it the link: the first
// time the download starts, later the restored download gets its sources.
std::unique_ptr<ClientProcess> startClient(const TempDir& home, const std::string& link, bool restored) {
    ClientLaunch launch{{}, home.path(), home.path()};
    auto client = std::make_unique<ClientProcess>(launch);
    EXPECT_TRUE(client->waitForOutput(kGreeting)) << client->output();
    client->send("dllink " + link + "\n");
    const char* expected = restored ? "You are already downloading big.bin." : "Downloading: big.bin";
    EXPECT_TRUE(client->waitForOutput(expected)) << client->output();
    return client;
}

}  // namespace

TEST(ClientDownloadCrash, KilledAtRandomMomentsThenStoppedResumesToTheSameBytes) {
    TempDir home;
    TempDir served;
    SlowSwarm swarm(served);
    const std::string target = home.file(".wendrel/incoming/big.bin");
    std::mt19937 rng(20261212);
    // Each kill comes once the peers have sent a random amount more: a random
    // point of the transfer, wherever the client is in writing and saving.
    std::uniform_int_distribution<uint64_t> more(1, 600'000);

    constexpr int kKills = 22;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE(round);
        const uint64_t goal = swarm.served() + more(rng);
        auto client = startClient(home, swarm.link(), round > 0);
        swarm.allow(goal);
        ASSERT_TRUE(waitFor([&] { return swarm.served() >= goal; }, 60s, 1ms)) << client->output();
        client->signal(SIGKILL);
        client.reset();
        swarm.clientGone();
        ASSERT_FALSE(fileExists(target)) << "finished before the kills were done";
    }

    // "q" mid-download: the state is saved and the bytes so far count after
    // the restart.
    long before = 0;
    {
        auto client = startClient(home, swarm.link(), true);
        swarm.allow(swarm.served() + kStep);
        ASSERT_TRUE(waitFor([&] { return transferredKiB(*client, "big.bin") > 0; }, 30s, 200ms)) << client->output();
        const long first = transferredKiB(*client, "big.bin");
        swarm.allow(swarm.served() + kStep);
        ASSERT_TRUE(waitFor([&] { return (before = transferredKiB(*client, "big.bin")) > first; }, 30s, 200ms))
            << client->output();
        ASSERT_TRUE(client->quit()) << client->output();
        EXPECT_EQ(client->exitCode(), 0);
    }
    {
        auto client = startClient(home, swarm.link(), true);
        const long after = transferredKiB(*client, "big.bin");
        EXPECT_GE(after, before) << client->output();
        swarm.allow(swarm.served() + kStep);
        ASSERT_TRUE(waitFor([&] { return (before = transferredKiB(*client, "big.bin")) > after; }, 30s, 200ms))
            << client->output();
        client->signal(SIGTERM);
        ASSERT_TRUE(client->waitForExit(30s)) << client->output();
    }

    // The last run may have the rest: it finishes.
    swarm.allow(SlowSwarm::kOpen);
    auto client = startClient(home, swarm.link(), true);
    EXPECT_GE(transferredKiB(*client, "big.bin"), before);
    ASSERT_TRUE(waitFor([&] { return fileExists(target) && readFile(target).size() == kSize; }, 120s, 200ms))
        << client->output().substr(client->output().size() > 4000 ? client->output().size() - 4000 : 0);
    EXPECT_TRUE(readFile(target) == readFile(swarm.path)) << "incoming file differs";
}

namespace {

// Every 5th crumb of the liar's inverted, but those of the short last part
// (crumbs 60 and 61), so that its set agrees with that part.
constexpr uint32_t kLiesEvery = 5;
constexpr uint64_t kLastPartCrumb = 3 * scripted::kPartSize / scripted::kCrumbSize;

// A liar (its set the crumb hashes of the bytes it sends, at 4 MB/s, staying)
// and an honest uploader (1 MB/s), behind one allowance.
struct LiarBesideHonest {
    explicit LiarBesideHonest(const TempDir& dir) : path(dir.file("served.bin")) {
        transferkit::writeRandomFile(path, kSize, 11);
        hashes = scripted::FileHashes::of(path);
        lies = transferkit::invertedEveryNth(path, kLiesEvery, kLastPartCrumb, dir.file("lies.bin"));
        Hash128 digest;
        md4HashBuffer(digest, lies.crumbs.data(), lies.crumbs.size() * sizeof(uint64_t));
        liesDigest.assign(reinterpret_cast<const char*>(digest.data()), 16);
        scripted::PeerOptions options = transferkit::servingPeer(path, hashes, 31);
        options.userName = "liar";
        options.listenAddress = 0x7F00011Fu;
        options.invertsEveryNthCrumb = kLiesEvery;
        options.invertsBelowCrumb = kLastPartCrumb;
        options.bytesPerSecond = 4'000'000;
        options.hook = transferkit::answersHashSet(hashes, lies.crumbs);
        options.beforeBlock = gate.blockGating();
        liar = std::make_unique<scripted::ScriptedPeer>(options);
        options = transferkit::servingPeer(path, hashes, 32);
        options.userName = "honest";
        options.listenAddress = 0x7F000120u;
        options.bytesPerSecond = 1'000'000;
        options.beforeBlock = gate.blockGating();
        honest = std::make_unique<scripted::ScriptedPeer>(options);
    }
    ~LiarBesideHonest() { gate.allow(Allowance::kOpen); }
    // The liar is asked first (a source later in the link goes first).
    std::string link() const { return transferkit::fileLink(hashes, {honest->locator(), liar->locator()}); }
    uint64_t served() const { return (liar ? liar->bytesServed() : 0) + (honest ? honest->bytesServed() : 0); }

    std::string path;
    scripted::FileHashes hashes;
    scripted::FileHashes lies;
    std::string liesDigest;  // the MD4 of the liar's crumb hashes, as a state file names the set held
    Allowance gate{[this] { return served(); }};
    std::unique_ptr<scripted::ScriptedPeer> liar;
    std::unique_ptr<scripted::ScriptedPeer> honest;
};

// What the state files under temp say after a kill.
struct StateCheck {
    bool liarsSetHeld = false;  // the state file (not its ".bak") names the liar's set as held
    std::string standings;      // the state file's, as SavedDownload::standingText
};

// Every crumb a state file (or its ".bak") under temp counts as right
// (matched or verified) has the right bytes on disk.
StateCheck expectNoWrongByteCounted(const std::string& temp, const std::string& right, const std::string& liesDigest) {
    StateCheck check;
    const std::vector<std::string> paths = transferkit::stateFilesUnder(temp);
    EXPECT_FALSE(paths.empty()) << "no state file under " << temp;
    for (const std::string& path : paths) {
        transferkit::SavedDownload saved;
        const bool backup = path.size() > 4 && path.compare(path.size() - 4, 4, ".bak") == 0;
        // A state file is renamed into place whole; only a ".bak" may be
        // missing.
        if (!transferkit::readSavedDownload(path, saved)) {
            EXPECT_TRUE(backup) << path << " does not read";
            continue;
        }
        EXPECT_EQ(saved.standings.size(), (kSize + scripted::kCrumbSize - 1) / scripted::kCrumbSize) << path;
        if (!backup) {
            check.liarsSetHeld = saved.setDigest == liesDigest;
            check.standings = saved.standingText();
        }
        std::string wrong;
        for (size_t c = 0; c < saved.standings.size(); ++c) {
            if (!saved.claims(c)) continue;
            const uint64_t start = c * scripted::kCrumbSize;
            const uint64_t end = std::min<uint64_t>(start + scripted::kCrumbSize, kSize);
            if (transferkit::savedBytes(saved, start, end) != right.substr(start, end - start))
                wrong += " " + std::to_string(c) + (saved.standings[c] == 1 ? "(matched)" : "(verified)");
        }
        EXPECT_TRUE(wrong.empty()) << path << " counts wrong bytes as right in crumbs" << wrong << "; the set held is "
                                   << (saved.setDigest == liesDigest ? "the liar's" : "another or none")
                                   << "; standings " << saved.standingText();
    }
    return check;
}

}  // namespace

// The liar's set agrees with the short last part, so it is held once that
// part verifies; the client is then killed with SIGKILL at random moments
// and started again from the same HOME each time: ten times while the
// state file names the liar's set (each kill once the sources have sent a
// random amount more), then with larger amounts between, which carry the
// download on towards the verdicts of whole parts, until two kills after
// the state file names the liar's set no longer (eight at most). After
// every kill, no crumb that a state file (or its ".bak") counts as right
// (matched or verified) has a wrong byte on disk: not the liar's inverted
// crumbs, which match its set, nor bytes written after the state file.
TEST(ClientDownloadCrash, KilledWhileALiarsSetIsHeldNoStateFileCountsAWrongByteAsRight) {
    struct Phase {
        int kills;
        uint64_t least, most;  // the bytes the sources may send more before each kill
    };
    constexpr Phase kWhileHeld{10, 50'000, 500'000};
    constexpr Phase kOnward{8, 4'000'000, 8'000'000};
    constexpr int kKillsAfterTheSet = 2;
    TempDir home;
    TempDir served;
    LiarBesideHonest swarm(served);
    const std::string right = readFile(swarm.path);
    const std::string temp = home.file(".wendrel/temp");
    std::mt19937 rng(20261215);
    const auto began = std::chrono::steady_clock::now();

    // Until the state file names the liar's set as held.
    auto client = startClient(home, swarm.link(), false);
    swarm.gate.allow(Allowance::kOpen);
    const auto liarsSetSaved = [&] {
        for (const std::string& path : transferkit::stateFilesUnder(temp)) {
            transferkit::SavedDownload saved;
            if (transferkit::readSavedDownload(path, saved) && saved.setDigest == swarm.liesDigest) return true;
        }
        return false;
    };
    ASSERT_TRUE(waitFor([&] {
        client->waitForOutput("Complete: big.bin", 10ms);
        return liarsSetSaved();
    }, 30s, 0ms)) << client->tail();
    swarm.gate.allow(swarm.served());

    int kill = 0;
    int whileHeld = 0;
    int afterTheSet = 0;
    for (const Phase& phase : {kWhileHeld, kOnward}) {
        std::uniform_int_distribution<uint64_t> more(phase.least, phase.most);
        for (int k = 0; k < phase.kills && afterTheSet < kKillsAfterTheSet; ++k, ++kill) {
            SCOPED_TRACE(kill);
            // The first kill comes as soon as the liar's set is saved.
            if (kill > 0) {
                client = startClient(home, swarm.link(), true);
                const uint64_t goal = swarm.served() + more(rng);
                swarm.gate.allow(goal);
                ASSERT_TRUE(waitFor([&] { return swarm.served() >= goal; }, 60s, 1ms)) << client->tail();
            }
            client->signal(SIGKILL);
            client.reset();
            swarm.gate.clientGone();
            const StateCheck check = expectNoWrongByteCounted(temp, right, swarm.liesDigest);
            whileHeld += check.liarsSetHeld ? 1 : 0;
            afterTheSet += check.liarsSetHeld ? 0 : 1;
            std::printf("kill %2d after %4.1f s, %8llu bytes served (liar %8llu): %s set; %s\n", kill,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                        static_cast<unsigned long long>(swarm.served()),
                        static_cast<unsigned long long>(swarm.liar->bytesServed()),
                        check.liarsSetHeld ? "the liar's" : "no liar's", check.standings.c_str());
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
        }
    }
    std::printf("%d kills, %d of them while the state file named the liar's set\n", kill, whileHeld);
    EXPECT_GE(whileHeld, kWhileHeld.kills) << "the first kills came while the liar's set was held";
}
