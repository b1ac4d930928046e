// The HTTP source fetching a 1 GiB file from Debian's nginx on a loopback
// port into a handler download's partial file (ranged requests on one
// kept-alive connection, written and completed into the incoming
// directory), against Debian's curl fetching the same file into a file in
// the same directory, alternating in the same run.
// Counters: "ratio" = source throughput / curl throughput (target at least
// 0.25); "source_MBps" and "curl_MBps".

#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "NginxServer.h"
#include "WaitFor.h"
#include "core/msg/MessageQ.h"
#include "i4min/net/i4_socket.h"
#include "net/ByteBudgets.h"
#include "transfer/download/DLPool.h"
#include "transfer/partial/FinishPartialMQM.h"
#include "transfer/handlers/HttpSource.h"
#include "transfer/handlers/OtherDownload.h"
#include "transfer/handlers/OtherFileSource.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/handlers/ProtocolManager.h"
#include "transfer/TransferSettings.h"

namespace {

constexpr uint64_t kBytes = uint64_t{1} << 30;
constexpr const char* kCurl = "/usr/bin/curl";
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string makeDir() {
    char pattern[] = "/tmp/wendrel-httpbench-XXXXXX";
    return ::mkdtemp(pattern) ? pattern : "";
}

void writeFile(const std::string& path) {
    std::vector<char> block(1 << 20);
    std::mt19937 random(3);
    for (auto& b : block) b = static_cast<char>(random());
    std::ofstream out(path, std::ios::binary);
    for (uint64_t at = 0; at < kBytes; at += block.size()) {
        block[0] = static_cast<char>(at >> 20);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

uint64_t sizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Every fetch, and every wait in it, ends within this bound: a fault makes
// the benchmark report an error instead of hanging.
constexpr auto kFetchLimit = std::chrono::minutes(5);

// Seconds curl takes for the URL into the file; "" or what went wrong in
// problem.
double runCurl(const std::string& url, const std::string& out, std::string& problem) {
    const std::string maxTime = std::to_string(std::chrono::seconds(kFetchLimit).count());
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(kCurl, kCurl, "-s", "-f", "--max-time", maxTime.c_str(), "-o", out.c_str(), url.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0) {
        problem = "curl could not be started";
    } else if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kFetchLimit + std::chrono::seconds(10),
                        std::chrono::milliseconds(1))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        problem = "curl did not finish in time";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || sizeOf(out) != kBytes) {
        problem = "curl failed (status " + std::to_string(status) + ")";
    }
    const double seconds = secondsSince(start);
    ::unlink(out.c_str());
    return seconds;
}

bool completed(const OtherDownload& download) {
    const PartialFile* partial = download.partialFile();
    return partial != nullptr && partial->state() == PartialFile::Completed;
}

// Under the download's mutex, since the completion thread drops the source
// (closing its connection) once the file is whole: false when the source is
// gone; else, when the last tick brought nothing, waits up to a millisecond
// for the source's connection to have bytes, as the task loop would.
bool waitForSource(OtherDownload& download, bool idle) {
    Download::Guard guard(download.mutex());
    OtherFileSource* source = download.source();
    if (source == nullptr) return false;
    auto* http = dynamic_cast<HttpSource*>(source->handlerSource());
    if (idle && http != nullptr && http->socket() != nullptr) http->socket()->wait(I4_SOCK_READABLE, 1);
    return true;
}

// Seconds the handler download takes from the link to the file in the
// incoming directory; "" or what went wrong in problem.
double runSource(const std::string& url, const std::string& incoming, std::string& problem) {
    DLPool pool;
    MessageQ queue;
    setTransferMessageQueue(&queue);
    const auto start = Clock::now();
    auto* download = new OtherDownload(pool);
    download->addRef();
    const std::string target = incoming + "/big.bin";
    if (!download->startFromLink(url.c_str())) {
        problem = "the link was refused";
    } else {
        const auto deadline = start + kFetchLimit;
        for (;;) {
            // The socket pool refills the budget every pass (no limit here).
            downloadBudget = kUnlimitedBudget;
            const int64_t before = download->transferred();
            download->tick(1);
            if (completed(*download)) break;
            if (Clock::now() >= deadline) {
                problem = "the HTTP source did not finish in time";
                break;
            }
            if (!waitForSource(*download, download->transferred() == before)) {
                // Dropped after the completion, or because it failed.
                if (!completed(*download)) problem = "the HTTP source failed";
                break;
            }
        }
        // A completion under way ends with the work it has left on the disk.
        download->waitForCompletion();
        if (problem.empty() && sizeOf(target) != kBytes) problem = "the completed file has the wrong size";
    }
    const double seconds = secondsSince(start);
    ::unlink(target.c_str());
    download->shutdown();
    download->release();
    queue.runAll();
    setTransferMessageQueue(nullptr);
    return seconds;
}

void BM_HttpSourceAgainstCurl(benchmark::State& state) {
    if (::access(kCurl, X_OK) != 0 || ::access(NginxServer::kBinary, X_OK) != 0) {
        state.SkipWithError("curl or nginx is not installed");
        return;
    }
    const std::string dir = makeDir();
    if (dir.empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    ::mkdir((dir + "/www").c_str(), 0755);
    ::mkdir((dir + "/temp").c_str(), 0755);
    ::mkdir((dir + "/incoming").c_str(), 0755);
    writeFile(dir + "/www/big.bin");
    NginxServer nginx(dir, dir + "/www");
    if (!nginx.problem().empty()) {
        state.SkipWithError(nginx.problem().c_str());
        std::system(("rm -rf '" + dir + "'").c_str());
        return;
    }
    theTransferSettings().setTempDir((dir + "/temp").c_str());
    theTransferSettings().setIncomingDir((dir + "/incoming").c_str());
    HttpProtocol protocol;
    theProtocolManager().registerHandler(&protocol);

    const std::string url = nginx.url("/big.bin");
    double curlTotal = 0.0, sourceTotal = 0.0;
    for (auto _ : state) {
        std::string problem;
        const double curl = runCurl(url, dir + "/incoming/curl.bin", problem);
        const double source = problem.empty() ? runSource(url, dir + "/incoming", problem) : 0.0;
        if (!problem.empty()) {
            state.SkipWithError(problem.c_str());
            break;
        }
        curlTotal += curl;
        sourceTotal += source;
        state.SetIterationTime(source);
    }
    theProtocolManager().unregisterHandler(&protocol);
    if (curlTotal > 0.0 && sourceTotal > 0.0) {
        state.counters["ratio"] = curlTotal / sourceTotal;
        const double mb = static_cast<double>(kBytes) * static_cast<double>(state.iterations()) / 1e6;
        state.counters["source_MBps"] = mb / sourceTotal;
        state.counters["curl_MBps"] = mb / curlTotal;
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

BENCHMARK(BM_HttpSourceAgainstCurl)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
