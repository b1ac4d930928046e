// The hasher's work on one large file against one plain MD4 pass over the
// same bytes, in the same run: a 1 GiB file in the page cache hashed by
// HashThread::hashOneFile (crumb and part digests, file hash; the per-crumb
// sleep set to 0), and the same file read in 64 KiB pieces into a single
// running MD4. Counter "ratio" = reference seconds / hashOneFile seconds
// (1.0: the second digest costs nothing). Memory must stay flat: no part is
// held whole, so the peak resident size grows by far less than a part.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/hash/FileHash.h"
#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"
#include "share/records/FileMeta.h"
#include "share/hash/HashThread.h"

namespace {

constexpr size_t kFileBytes = size_t{1} << 30;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident size of the process so far, in bytes.
int64_t peakResident() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

// A 1 GiB file of pseudo-random bytes, written 1 MiB at a time (so that
// making it does not raise the peak resident size), removed at exit.
class BigFile {
public:
    BigFile() {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/share_hash_bench_XXXXXX";
        const int fd = mkstemp(path_.data());
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        std::vector<unsigned char> chunk(1 << 20);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (size_t done = 0; done < kFileBytes; done += chunk.size()) {
            for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                std::memcpy(&chunk[i], &x, 8);
            }
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                std::perror("write");
                std::abort();
            }
        }
        ::close(fd);
    }
    ~BigFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const std::string& bigFile() {
    static const BigFile file;
    return file.path();
}

// One plain MD4 pass: 64 KiB reads into one fixed buffer.
bool rawMD4(const std::string& path, Hash128& out) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    static unsigned char buffer[kHashReadSize];
    MD4Context ctx;
    md4Begin(ctx);
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) md4Update(ctx, buffer, static_cast<size_t>(n));
    ::close(fd);
    md4Final(ctx, out);
    return true;
}

void BM_HashOneFile1GiB(benchmark::State& state) {
    const std::string& path = bigFile();
    Hash128 warm;
    rawMD4(path, warm);  // into the page cache
    HashThread hasher;
    hasher.setSleeps(0, 0);

    const int64_t residentBefore = peakResident();
    double systemSeconds = 0, referenceSeconds = 0;
    bool systemFirst = true;
    for (auto _ : state) {
        std::unique_ptr<FileMeta> record;
        Hash128 plain;
        double iterationSeconds = 0;
        auto runSystem = [&] {
            const auto t = Clock::now();
            record.reset(hasher.hashOneFile(path.c_str()));
            iterationSeconds = secondsSince(t);
            systemSeconds += iterationSeconds;
        };
        auto runReference = [&] {
            const auto t = Clock::now();
            rawMD4(path, plain);
            referenceSeconds += secondsSince(t);
        };
        if (systemFirst) {
            runSystem();
            runReference();
        } else {
            runReference();
            runSystem();
        }
        systemFirst = !systemFirst;
        state.SetIterationTime(iterationSeconds);
        if (!record || record->crumbHashes().size() != crumbCount(kFileBytes) ||
            record->partHashes().size() != partCount(kFileBytes)) {
            state.SkipWithError("the file was not hashed whole");
            break;
        }
        benchmark::DoNotOptimize(record->getHash());
    }
    const double mb = static_cast<double>(kFileBytes) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["hashOneFile_MBps"] = mb / systemSeconds;
    state.counters["rawMD4_MBps"] = mb / referenceSeconds;
    state.counters["ratio"] = referenceSeconds / systemSeconds;
    state.counters["peak_rss_growth_KiB"] = static_cast<double>(peakResident() - residentBefore) / 1024.0;
    state.SetBytesProcessed(static_cast<int64_t>(kFileBytes) * state.iterations());
}

}  // namespace

// The reported time is hashOneFile's; the plain pass is timed beside it.
BENCHMARK(BM_HashOneFile1GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

BENCHMARK_MAIN();
