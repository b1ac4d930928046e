// Client to client over loopback, in one run:
// - system: one (or three) client processes share a 1 GiB file from their
//   incoming directories; another client, limits off, downloads it from them
//   through "dllink" with "s=" locators, from the command until the finished
//   file stands in its incoming directory;
// - reference: the same bytes over one loopback socket, received, written
//   to a file (synced) and MD4-hashed once.
// Counters: "ratio" = reference time / system time (target at least 0.4
// with one uploader), both times and the downloader's CPU seconds.
// Reference and system alternate; the best of each counts.
// A second benchmark measures the upload limit in real time (below).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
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

std::string scratchDir() { return benchScratchDir("upload_bench"); }

uint64_t fileSize(const std::string& path) { return benchFileSize(path); }

uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

void writeSource(const std::string& path) { writeRandomSource(path, kSize, 5); }

// A client process in its own HOME with a door on 127.0.0.1.
class Client {
public:
    Client(const std::string& home, uint16_t door, const std::string& shared) : home_(home), door_(door) {
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home + "/.wendrel/incoming");
        FILE* prefs = std::fopen((home + "/.wendrel/pref.xml").c_str(), "wb");
        std::fprintf(prefs, "<AppOptions><doorPort>%u</doorPort></AppOptions>\n", door);
        std::fclose(prefs);
        if (!shared.empty() && ::link(shared.c_str(), (home + "/.wendrel/incoming/big.bin").c_str()) != 0)
            std::filesystem::copy_file(shared, home + "/.wendrel/incoming/big.bin");
        int input[2];
        if (::pipe(input) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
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
        input_ = input[1];
    }
    ~Client() { stop(); }
    void say(const std::string& line) {
        const std::string text = line + "\n";
        if (input_ >= 0 && ::write(input_, text.data(), text.size()) < 0) return;
    }
    // Quits; the CPU seconds the process used.
    double stop() {
        if (pid_ <= 0) return 0;
        say("q");
        say("y");
        ::close(input_);
        input_ = -1;
        int status = 0;
        rusage usage{};
        ::wait4(pid_, &status, 0, &usage);
        pid_ = -1;
        std::filesystem::remove_all(home_);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    std::string locator() const { return "bcp://127.0.0.1:" + std::to_string(door_); }
    std::string incoming() const { return home_ + "/.wendrel/incoming/big.bin"; }
    uint16_t door() const { return door_; }

private:
    std::string home_;
    uint16_t door_;
    pid_t pid_ = -1;
    int input_ = -1;
};

// Whether the client at door answers a name request for the hash ('Y').
bool waitShared(uint16_t door, const std::string& path, const scripted::FileHashes& hashes) {
    scripted::PeerOptions options;
    options.path = path;
    options.hashes = &hashes;
    options.idSeed = 40;
    scripted::ScriptedPeer asker(options);
    const auto deadline = Clock::now() + std::chrono::minutes(3);
    while (Clock::now() < deadline) {
        if (scripted::Session* session = asker.connectTo(door, std::chrono::seconds(5))) {
            session->sendFrame('X', std::string(reinterpret_cast<const char*>(hashes.fileHash.data()), 16));
            const bool answered = asker.waitForPacket('Y', 1, std::chrono::seconds(2));
            session->close();
            if (answered) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
}

void BM_ClientToClient1GiB(benchmark::State& state) {
    const int uploaders = static_cast<int>(state.range(0));
    const std::string dir = scratchDir();
    if (dir.empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string source = dir + "/served.bin";
    writeSource(source);
    const scripted::FileHashes hashes = scripted::FileHashes::of(source);
    std::vector<std::unique_ptr<Client>> serving;
    std::string link = "ql4z://|file|big.bin|" + std::to_string(kSize) + "|" + hashes.fileHash.toHexString() + "|";
    for (int i = 0; i < uploaders; ++i) {
        serving.push_back(std::make_unique<Client>(dir + "/up" + std::to_string(i), freePort(), source));
        link += "s=" + serving.back()->locator() + "|";
    }
    for (auto& c : serving)
        if (!waitShared(c->door(), source, hashes)) {
            state.SkipWithError("an uploader did not share the file");
            return;
        }

    double bestReference = 1e300, bestSystem = 1e300, cpu = 0;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            bestReference = std::min(bestReference, loopbackReferenceSeconds(source, dir + "/reference.bin", kSize));
            Client downloader(dir + "/down", freePort(), "");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto begin = Clock::now();
            downloader.say("dllink " + link);
            const auto deadline = begin + std::chrono::minutes(10);
            while (fileSize(downloader.incoming()) != kSize && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
            const bool ok = fileSize(downloader.incoming()) == kSize;
            const double used = downloader.stop();
            if (!ok) {
                state.SkipWithError("the download did not finish");
                break;
            }
            if (seconds < bestSystem) {
                bestSystem = seconds;
                cpu = used;
            }
        }
        state.SetIterationTime(bestSystem);
    }
    serving.clear();
    std::filesystem::remove_all(dir);
    state.counters["ratio"] = bestReference / bestSystem;
    state.counters["reference_s"] = bestReference;
    state.counters["system_s"] = bestSystem;
    state.counters["cpu_s_per_gib"] = cpu;
}

// The upload limit in real time: one client limited by "dumax 0 500"
// serves a file of about 20 s at that rate to another client, limits off.
// "ratio" = measured rate (file bytes over the time from "dllink" to the
// finished file) / limit; the target is within 10 % of 1.
void BM_UploadLimit20s(benchmark::State& state) {
    constexpr double kLimit = 500.0;  // KB/s = bytes per ms
    constexpr uint64_t kLimitedSize = 153 * 64 * 1024;  // 10,027,008 bytes: about 20 s at the limit
    const std::string dir = benchScratchDir("upload_limit_bench");
    if (dir.empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string source = dir + "/served.bin";
    writeRandomSource(source, kLimitedSize, 9);
    const scripted::FileHashes hashes = scripted::FileHashes::of(source);
    Client uploader(dir + "/up", freePort(), source);
    uploader.say("dumax 0 " + std::to_string(static_cast<int>(kLimit)));
    if (!waitShared(uploader.door(), source, hashes)) {
        state.SkipWithError("the uploader did not share the file");
        return;
    }
    const std::string link = "ql4z://|file|big.bin|" + std::to_string(kLimitedSize) + "|" +
                             hashes.fileHash.toHexString() + "|s=" + uploader.locator() + "|";
    double seconds = 0;
    for (auto _ : state) {
        Client downloader(dir + "/down", freePort(), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto begin = Clock::now();
        downloader.say("dllink " + link);
        const auto deadline = begin + std::chrono::minutes(3);
        while (fileSize(downloader.incoming()) != kLimitedSize && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const bool ok = fileSize(downloader.incoming()) == kLimitedSize;
        downloader.stop();
        if (!ok) {
            state.SkipWithError("the download did not finish");
            break;
        }
        state.SetIterationTime(seconds);
    }
    uploader.stop();
    std::filesystem::remove_all(dir);
    const double rate = static_cast<double>(kLimitedSize) / (seconds * 1000.0);
    state.counters["ratio"] = rate / kLimit;
    state.counters["rate_kb_s"] = rate;
    state.counters["system_s"] = seconds;
}

}  // namespace

BENCHMARK(BM_UploadLimit20s)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ClientToClient1GiB)->Arg(1)->Arg(3)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
