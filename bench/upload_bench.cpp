// Client to client over loopback, in one run:
// - system: one (or three) client processes share a 1 GiB file from their
//   incoming directories; another client, limits off, downloads it from them
//   through "dllink" with "s=" locators, from the command until the finished
//   file stands in its incoming directory;
// - reference: the same bytes over one loopback socket, received, written
//   to a file (synced) and MD4-hashed once.
// Counters: "ratio" = reference time / system time (target at least 0.4
// with one uploader), both times, the downloader's CPU seconds and the time
// the uploaders took to share the file (hashing it) before the first round.
// Reference and system alternate; the best of each counts.
// A second benchmark measures the upload limit in real time (below).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    pid_t pid() const { return pid_; }

private:
    std::string home_;
    uint16_t door_;
    pid_t pid_ = -1;
    int input_ = -1;
};

// What the process has read through read() so far ("rchar" of
// /proc/<pid>/io); -1 when that can't be told.
int64_t bytesReadBy(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

// The process has ended (or is gone).
bool hasEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t name = line.rfind(')');
    return name == std::string::npos || name + 2 >= line.size() || line[name + 2] == 'Z' || line[name + 2] == 'X';
}

// The cores this process may run on.
unsigned usableCores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return std::max(1u, std::thread::hardware_concurrency());
}

// Sharing a file means hashing it first, which takes what the cores give:
// three clients hashing 1 GiB each on two busy cores may take many minutes.
// So the wait follows the client's work, not the clock: it goes on while
// the client keeps reading (kProgressBytes more within kStallLimit) and
// gives up when the client stalls, has ended, or has read kMaxReadsOfFile
// times the file without sharing it. Where the read count can't be told, the
// wait is a time for hashing busyBytes (what every client hashes at once) on
// the usable cores at kSlowHashRate.
struct ShareWait {
    static constexpr std::chrono::seconds kStallLimit{60};
    static constexpr int64_t kProgressBytes = 1 << 20;
    static constexpr int64_t kMaxReadsOfFile = 3;
    static constexpr double kSlowHashRate = 4.0 * (1 << 20);  // bytes per second and core
    static constexpr std::chrono::hours kCeiling{2};

    uint64_t fileBytes = 0;
    uint64_t busyBytes = 0;
};

// Whether the client answers a name request for the hash ('Y'); why not in
// why.
bool waitShared(const Client& client, const std::string& path, const scripted::FileHashes& hashes,
                const ShareWait& limits, std::string& why) {
    scripted::PeerOptions options;
    options.path = path;
    options.hashes = &hashes;
    options.idSeed = 40;
    scripted::ScriptedPeer asker(options);
    const auto begin = Clock::now();
    const double fallbackSeconds =
        ShareWait::kStallLimit.count() + double(limits.busyBytes) / (ShareWait::kSlowHashRate * usableCores());
    const auto fallbackDeadline = begin + std::chrono::milliseconds(int64_t(fallbackSeconds * 1000));
    const int64_t readAtStart = bytesReadBy(client.pid());
    int64_t readAtMark = readAtStart;
    auto markAt = begin;
    const auto mib = [](int64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; };
    for (;;) {
        if (scripted::Session* session = asker.connectTo(client.door(), std::chrono::seconds(5))) {
            session->sendFrame('X', std::string(reinterpret_cast<const char*>(hashes.fileHash.data()), 16));
            const bool answered = asker.waitForPacket('Y', 1, std::chrono::seconds(2));
            session->close();
            if (answered) return true;
        }
        const auto now = Clock::now();
        const int64_t read = bytesReadBy(client.pid());
        const std::string waited =
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - begin).count()) + " s";
        if (hasEnded(client.pid())) {
            why = "the uploader ended before it shared the file (after " + waited + ")";
            return false;
        }
        if (read < 0 || readAtStart < 0) {
            if (now > fallbackDeadline) {
                why = "the uploader did not share the file within " + waited + " (its reading can't be followed)";
                return false;
            }
        } else {
            if (read - readAtMark >= ShareWait::kProgressBytes) {
                readAtMark = read;
                markAt = now;
            }
            const std::string progress = mib(read) + " read of a " + mib(int64_t(limits.fileBytes)) + " file";
            if (now - markAt > ShareWait::kStallLimit) {
                why = "the uploader stopped reading without sharing the file: " + progress + ", none for " +
                      std::to_string(ShareWait::kStallLimit.count()) + " s (after " + waited + ")";
                return false;
            }
            if (read > ShareWait::kMaxReadsOfFile * int64_t(limits.fileBytes)) {
                why = "the uploader read the file " + std::to_string(ShareWait::kMaxReadsOfFile) +
                      " times over without sharing it: " + progress + " (after " + waited + ")";
                return false;
            }
        }
        if (now - begin > ShareWait::kCeiling) {
            why = "the uploader did not share the file within " + waited;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

// Waits until every client shares the file; false with the state told why.
bool waitAllShared(benchmark::State& state, const std::vector<const Client*>& clients, const std::string& path,
                   const scripted::FileHashes& hashes, uint64_t fileBytes) {
    const ShareWait limits{fileBytes, fileBytes * clients.size()};
    for (size_t i = 0; i < clients.size(); ++i) {
        std::string why;
        if (!waitShared(*clients[i], path, hashes, limits, why)) {
            static std::string message;
            message = "uploader " + std::to_string(i + 1) + " of " + std::to_string(clients.size()) + ": " + why;
            state.SkipWithError(message.c_str());
            return false;
        }
    }
    return true;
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
    std::vector<const Client*> uploaderList;
    for (auto& c : serving) uploaderList.push_back(c.get());
    const auto shareBegin = Clock::now();
    if (!waitAllShared(state, uploaderList, source, hashes, kSize)) return;
    const double shareSeconds = std::chrono::duration<double>(Clock::now() - shareBegin).count();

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
    state.counters["share_wait_s"] = shareSeconds;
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
    if (!waitAllShared(state, {&uploader}, source, hashes, kLimitedSize)) return;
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
