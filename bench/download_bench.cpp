// A whole download against a plain transfer of the same bytes, in one run:
// - system: the real client (a child process with its own HOME, limits off)
//   downloads 1 GiB from three scripted peers on 127.0.0.1, from "dllink"
//   until the finished file stands in its incoming directory;
// - reference: the same bytes sent over one loopback socket, received,
//   written to a file (synced) and MD4-hashed once.
// The peers send each newly requested range once, as one block.
// Counters: "ratio" = reference time / system time (target at least 0.4),
// "cpu_s_per_gib" = the client's CPU time (user + system) for the download,
// and both times. Reference and system alternate; the best of each counts.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackReference.h"
#include "ScriptedPeer.h"
#include "core/hash/MD4.h"

#ifndef WENDREL_BINARY
#error "WENDREL_BINARY must name the client binary"
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kSize = uint64_t{1} << 30;
constexpr int kRounds = 2;
// Bytes per 'F' block the peers send: a whole requested range (184,320
// bytes, the length the client asks peers for) in one block.
constexpr uint32_t kPeerBlock = 184'320;

std::string scratchDir() { return benchScratchDir("download_bench"); }

void writeSource(const std::string& path) { writeRandomSource(path, kSize, 1); }

uint64_t fileSize(const std::string& path) { return benchFileSize(path); }

// The reference: one loopback connection, receive, write, MD4 once.
double referenceSeconds(const std::string& source, const std::string& target) {
    return loopbackReferenceSeconds(source, target, kSize);
}

struct SystemRun {
    double seconds = 0;
    double cpuSeconds = 0;
    bool ok = false;
};

// The client in a fresh HOME downloads the file from the peers.
SystemRun systemRun(const std::string& home, const std::string& link) {
    SystemRun run;
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home + "/.wendrel");
    FILE* prefs = std::fopen((home + "/.wendrel/pref.xml").c_str(), "wb");
    std::fputs("<AppOptions><doorPort>0</doorPort></AppOptions>\n", prefs);
    std::fclose(prefs);
    int input[2];
    if (::pipe(input) != 0) return run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(input[0], 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(input[1]);
        ::setenv("HOME", home.c_str(), 1);
        if (::chdir(home.c_str()) != 0) ::_exit(126);
        ::execl(WENDREL_BINARY, WENDREL_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    auto say = [&](const std::string& line) {
        const std::string text = line + "\n";
        if (::write(input[1], text.data(), text.size()) < 0) return;
    };
    const std::string target = home + "/.wendrel/incoming/big.bin";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto begin = Clock::now();
    say("dllink " + link);
    const auto deadline = begin + std::chrono::minutes(10);
    while (fileSize(target) != kSize && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    run.ok = fileSize(target) == kSize;
    say("q");
    say("y");
    int status = 0;
    rusage usage{};
    ::close(input[1]);
    ::wait4(pid, &status, 0, &usage);
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return run;
}

void BM_Download1GiBFromThreePeers(benchmark::State& state) {
    const std::string dir = scratchDir();
    if (dir.empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string source = dir + "/served.bin";
    writeSource(source);
    const scripted::FileHashes hashes = scripted::FileHashes::of(source);
    std::vector<std::unique_ptr<scripted::ScriptedPeer>> peers;
    std::string link = "ql4z://|file|big.bin|" + std::to_string(kSize) + "|" + hashes.fileHash.toHexString() + "|";
    // Like an uploader, a peer does not send again the ranges a 'G' repeats
    // from the previous one (the client lists its still open ranges in each).
    std::vector<std::map<scripted::Session*, std::set<std::pair<uint32_t, uint32_t>>>> lastAsked(3);
    for (uint8_t i = 1; i <= 3; ++i) {
        scripted::PeerOptions options;
        options.path = source;
        options.idSeed = i;
        options.hashes = &hashes;
        options.blockSize = kPeerBlock;
        auto& last = lastAsked[i - 1];
        const size_t index = i - 1u;
        options.hook = [&peers, &last, index](scripted::Session& session, const scripted::Packet& p) {
            if (p.opcode != 'G' || p.payload.size() < 40) return false;
            std::set<std::pair<uint32_t, uint32_t>> asked;
            for (int k = 0; k < 3; ++k) {
                const uint32_t start = scripted::get32(p.payload, 16 + 4 * k);
                const uint32_t end = scripted::get32(p.payload, 28 + 4 * k);
                if (end <= start) continue;
                asked.insert({start, end});
                if (last[&session].count({start, end}) == 0) peers[index]->serveRange(session, start, end);
            }
            last[&session] = std::move(asked);
            return true;
        };
        peers.push_back(std::make_unique<scripted::ScriptedPeer>(options));
        link += "s=" + peers.back()->locator() + "|";
    }

    double bestReference = 1e300, bestSystem = 1e300, cpu = 0;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            bestReference = std::min(bestReference, referenceSeconds(source, dir + "/reference.bin"));
            const SystemRun run = systemRun(dir + "/home", link);
            if (!run.ok) {
                state.SkipWithError("the download did not finish");
                break;
            }
            if (run.seconds < bestSystem) {
                bestSystem = run.seconds;
                cpu = run.cpuSeconds;
            }
        }
        state.SetIterationTime(bestSystem);
    }
    peers.clear();
    std::filesystem::remove_all(dir);
    state.counters["ratio"] = bestReference / bestSystem;
    state.counters["reference_s"] = bestReference;
    state.counters["system_s"] = bestSystem;
    state.counters["cpu_s_per_gib"] = cpu;
}

}  // namespace

BENCHMARK(BM_Download1GiBFromThreePeers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
