// MD5 throughput over a 256 MB buffer, against OpenSSL's MD5 over the same
// bytes in the same run. The counter `ratio` is our throughput divided by
// OpenSSL's (1.0: as fast).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/hash/MD5.h"

namespace {

constexpr size_t kBufferSize = 256u * 1024 * 1024;

const std::vector<unsigned char>& buffer() {
    // Filled on the first call and kept for the rest of the run. The benchmarks below fetch it
    // before their loops, so generating the bytes does not count in their times.
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(kBufferSize);
        // The state must not start at zero: the three shift and xor steps would then leave it at
        // zero and the buffer would be uniform. A fixed start also gives the same bytes on each
        // run.
        uint32_t x = 2463534242u;  // xorshift: cheap, incompressible enough
        for (size_t i = 0; i < b.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b[i] = static_cast<unsigned char>(x);
        }
        return b;
    }();
    return bytes;
}

void ourMD5(const std::vector<unsigned char>& data, unsigned char digest[16]) {
    MD5Context ctx;
    md5Init(ctx);
    md5Update(ctx, data.data(), static_cast<int64_t>(data.size()));
    md5Final(ctx, digest);
}

void opensslMD5(const std::vector<unsigned char>& data, unsigned char digest[16]) {
    unsigned int length = 0;
    // The one-shot call returns 1 on success. Stopping on anything else keeps an unfilled digest
    // from being compared or timed.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1)
        std::abort();
}

double secondsOf(void (*hash)(const std::vector<unsigned char>&, unsigned char*),
                 const std::vector<unsigned char>& data, unsigned char digest[16]) {
    auto start = std::chrono::steady_clock::now();
    hash(data, digest);
    benchmark::DoNotOptimize(digest);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both digests per iteration, taking turns at going first, so that the two
// share the machine's state.
void BM_MD5VersusOpenSSL(benchmark::State& state) {
    const auto& data = buffer();
    double ours = 0, theirs = 0;
    unsigned char a[16], b[16];
    bool oursFirst = true;
    for (auto _ : state) {
        if (oursFirst) {
            ours += secondsOf(ourMD5, data, a);
            theirs += secondsOf(opensslMD5, data, b);
        } else {
            theirs += secondsOf(opensslMD5, data, b);
            ours += secondsOf(ourMD5, data, a);
        }
        oursFirst = !oursFirst;
        // Checked outside both timed calls. On a mismatch the function returns at once, so no
        // counters are reported for a wrong digest.
        if (std::memcmp(a, b, 16) != 0) {
            state.SkipWithError("digests differ");
            return;
        }
    }
    const double bytes = double(data.size()) * double(state.iterations());
    state.counters["ours_MBps"] = bytes / ours / 1e6;
    state.counters["openssl_MBps"] = bytes / theirs / 1e6;
    // Both sides hash the same number of bytes, so the throughput ratio reduces to the inverse
    // ratio of times: ours 2.0 s and theirs 1.5 s give 0.75.
    state.counters["ratio"] = theirs / ours;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// An even count lets each side go first equally often, four times here.
BENCHMARK(BM_MD5VersusOpenSSL)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_MD5(benchmark::State& state) {
    const auto& data = buffer();
    unsigned char digest[16];
    // The comma joins both calls into the single loop statement, so the digest is kept alive on
    // every iteration.
    for (auto _ : state) ourMD5(data, digest), benchmark::DoNotOptimize(digest);
    state.SetBytesProcessed(int64_t(data.size()) * state.iterations());
}
BENCHMARK(BM_MD5)->Unit(benchmark::kMillisecond);

void BM_OpenSSLMD5(benchmark::State& state) {
    const auto& data = buffer();
    unsigned char digest[16];
    for (auto _ : state) opensslMD5(data, digest), benchmark::DoNotOptimize(digest);
    state.SetBytesProcessed(int64_t(data.size()) * state.iterations());
}
BENCHMARK(BM_OpenSSLMD5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
