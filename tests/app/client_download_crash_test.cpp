// Crash and restart with the real binary: a client downloading from three
// scripted peers is killed with SIGKILL at random moments, twenty times and
// more, then stopped with "q" and with SIGTERM mid-download; every start
// reloads the download from the temp directory and goes on, and the final
// file is byte-identical.
#include "ClientProcess.h"
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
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

// The peers answer a range request only while the bytes they have served
// stay below the allowance the test grants (each waits for it, with a
// deadline), so each run of the client gets as far as the test lets it. A
// request of a client that has gone is dropped unanswered.
struct SlowSwarm {
    explicit SlowSwarm(const TempDir& dir) : path(dir.file("served.bin")) {
        transferkit::writeRandomFile(path, kSize, 7);
        hashes = scripted::FileHashes::of(path);
        for (uint8_t i = 1; i <= 3; ++i) {
            scripted::PeerOptions options = transferkit::servingPeer(path, hashes, i);
            options.hook = [this](scripted::Session& s, const scripted::Packet& p) {
                if (p.opcode != 'G') return false;
                std::unique_lock<std::mutex> lock(gateMutex);
                gate.wait_for(lock, 60s, [&] { return allowance == kOpen || served() < allowance || s.peerClosed(); });
                return s.peerClosed();
            };
            peers.push_back(std::make_unique<scripted::ScriptedPeer>(options));
        }
    }
    // The peers go first: none of them may wait any longer.
    ~SlowSwarm() { allow(kOpen); }
    // The peers may serve until they have served this many bytes in all.
    void allow(uint64_t bytes) {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            allowance = bytes;
        }
        gate.notify_all();
    }
    static constexpr uint64_t kOpen = UINT64_MAX;
    // Lets the requests of a client that has gone be dropped.
    void clientGone() { gate.notify_all(); }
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
    std::mutex gateMutex;
    std::condition_variable gate;
    uint64_t allowance = 0;
    std::vector<std::unique_ptr<scripted::ScriptedPeer>> peers;
};

// Starts the client, waits for it to greet and hands it the link: the first
// time the download starts, later the restored download gets its sources.
std::unique_ptr<ClientProcess> startClient(const TempDir& home, const SlowSwarm& swarm, bool restored) {
    ClientLaunch launch{{}, home.path(), home.path()};
    auto client = std::make_unique<ClientProcess>(launch);
    EXPECT_TRUE(client->waitForOutput(kGreeting)) << client->output();
    client->send("dllink " + swarm.link() + "\n");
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
        auto client = startClient(home, swarm, round > 0);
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
        auto client = startClient(home, swarm, true);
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
        auto client = startClient(home, swarm, true);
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
    auto client = startClient(home, swarm, true);
    EXPECT_GE(transferredKiB(*client, "big.bin"), before);
    ASSERT_TRUE(waitFor([&] { return fileExists(target) && readFile(target).size() == kSize; }, 120s, 200ms))
        << client->output().substr(client->output().size() > 4000 ? client->output().size() - 4000 : 0);
    EXPECT_TRUE(readFile(target) == readFile(swarm.path)) << "incoming file differs";
}
