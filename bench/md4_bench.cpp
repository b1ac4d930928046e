// MD4 throughput of the system's routines against OpenSSL's MD4 on the same
// bytes in the same run: a 256 MB buffer, and a 256 MB file in the page cache
// hashed by the file hash scheme (parts, then the hash of the part hashes).
// Counter "ratio" = system throughput / OpenSSL throughput.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/hash/FileHash.h"
#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"
#include "core/lists/LL.h"

namespace {

constexpr size_t kBytes = size_t{256} << 20;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// OpenSSL 3 keeps MD4 in its legacy provider.
const EVP_MD* opensslMD4() {
    static const EVP_MD* md = [] {
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD4", nullptr);
        if (!fetched) {
            std::fprintf(stderr, "OpenSSL's MD4 is not available\n");
            std::abort();
        }
        return fetched;
    }();
    return md;
}

class OpenSSLDigest {
public:
    OpenSSLDigest() : ctx_(EVP_MD_CTX_new()) {}
    ~OpenSSLDigest() { EVP_MD_CTX_free(ctx_); }
    void begin() { EVP_DigestInit_ex2(ctx_, opensslMD4(), nullptr); }
    void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    void final(Hash128& out) {
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, out.data(), &n);
    }

private:
    EVP_MD_CTX* ctx_;
};

const std::vector<unsigned char>& randomBytes() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> v(kBytes);
        std::mt19937_64 gen(12345);
        for (size_t i = 0; i + 8 <= v.size(); i += 8) {
            const uint64_t r = gen();
            std::memcpy(&v[i], &r, 8);
        }
        return v;
    }();
    return data;
}

// The random bytes written once to a temporary file, removed at exit.
class TempFile {
public:
    TempFile() {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/md4_bench_XXXXXX";
        const int fd = mkstemp(path_.data());
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        const auto& data = randomBytes();
        for (size_t done = 0; done < data.size();) {
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n <= 0) {
                std::perror("write");
                std::abort();
            }
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const std::string& benchFile() {
    static const TempFile file;
    return file.path();
}

// The reference file hash: the same scheme and 64 KiB reads, with OpenSSL's
// MD4 on plain descriptor reads into one fixed buffer.
bool opensslFileHash(const std::string& path, Hash128& out) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    static unsigned char buffer[kHashReadSize];
    std::vector<Hash128> parts;
    OpenSSLDigest part;
    part.begin();
    uint64_t inPart = 0;
    for (;;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kHashReadSize, kPartSize - inPart));
        const ssize_t n = ::read(fd, buffer, want);
        if (n <= 0) break;
        part.update(buffer, static_cast<size_t>(n));
        inPart += static_cast<uint64_t>(n);
        if (inPart == kPartSize) {
            parts.emplace_back();
            part.final(parts.back());
            part.begin();
            inPart = 0;
        }
    }
    ::close(fd);
    if (inPart > 0) {
        parts.emplace_back();
        part.final(parts.back());
    }
    if (parts.size() < 2) {
        if (parts.empty()) return false;
        out = parts[0];
        return true;
    }
    OpenSSLDigest root;
    root.begin();
    for (const Hash128& h : parts) root.update(h.data(), Hash128::kSize);
    root.final(out);
    return true;
}

bool systemFileHash(const std::string& path, Hash128& out) {
    LL parts;
    const bool ok = hashFileChunks(out, path.c_str(), kPartSizeKiB, parts);
    while (auto* h = static_cast<Hash128*>(parts.removeAt(0))) delete h;
    return ok;
}

// Times one run of each side per iteration, alternating which goes first so
// neither side always runs on a warmer cache, and keeps each side's total.
class PairedTimer {
public:
    // Runs both sides; returns the system's seconds.
    template <class System, class OpenSSL>
    double run(System&& system, OpenSSL&& openssl) {
        double mine = 0, theirs = 0;
        auto runSystem = [&] {
            const auto t = Clock::now();
            system();
            mine = secondsSince(t);
        };
        auto runOpenSSL = [&] {
            const auto t = Clock::now();
            openssl();
            theirs = secondsSince(t);
        };
        if (systemFirst_) {
            runSystem();
            runOpenSSL();
        } else {
            runOpenSSL();
            runSystem();
        }
        systemFirst_ = !systemFirst_;
        systemSeconds_ += mine;
        opensslSeconds_ += theirs;
        return mine;
    }

    void report(benchmark::State& state) const {
        const double mb = static_cast<double>(kBytes) * static_cast<double>(state.iterations()) / 1e6;
        state.counters["system_MBps"] = mb / systemSeconds_;
        state.counters["openssl_MBps"] = mb / opensslSeconds_;
        state.counters["ratio"] = opensslSeconds_ / systemSeconds_;
        state.SetBytesProcessed(static_cast<int64_t>(kBytes) * state.iterations());
    }

private:
    double systemSeconds_ = 0, opensslSeconds_ = 0;
    bool systemFirst_ = true;
};

void BM_MD4Buffer256MB(benchmark::State& state) {
    const auto& data = randomBytes();
    OpenSSLDigest reference;
    PairedTimer timer;
    for (auto _ : state) {
        Hash128 mine, theirs;
        state.SetIterationTime(timer.run(
            [&] { md4HashBuffer(mine, data.data(), data.size()); },
            [&] {
                reference.begin();
                reference.update(data.data(), data.size());
                reference.final(theirs);
            }));
        if (!(mine == theirs)) {
            state.SkipWithError("digests differ");
            break;
        }
        benchmark::DoNotOptimize(mine);
    }
    timer.report(state);
}

void BM_MD4File256MB(benchmark::State& state) {
    const std::string& path = benchFile();
    Hash128 warm;
    opensslFileHash(path, warm);  // bring the file into the page cache
    PairedTimer timer;
    for (auto _ : state) {
        Hash128 mine, theirs;
        bool okMine = false, okTheirs = false;
        state.SetIterationTime(timer.run([&] { okMine = systemFileHash(path, mine); },
                                         [&] { okTheirs = opensslFileHash(path, theirs); }));
        if (!okMine || !okTheirs || !(mine == theirs)) {
            state.SkipWithError("file hashes differ or the file could not be read");
            break;
        }
        benchmark::DoNotOptimize(mine);
    }
    timer.report(state);
}

}  // namespace

// The reported time is the system's; the OpenSSL run of each iteration is
// timed alongside it for the ratio.
BENCHMARK(BM_MD4Buffer256MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
BENCHMARK(BM_MD4File256MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

BENCHMARK_MAIN();
