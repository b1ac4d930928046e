// RSA key pairs and signatures against the same work done straight through
// the crypto library's EVP interface.
//
// Key generation: RSAKey::generateKey (a 2048-bit signature key with
// exponent 3, plus the encryption key with exponent 5 on the same primes,
// which takes a new pair of primes whenever 5 is not invertible) against
// EVP_PKEY_generate of one 2048-bit key with exponent 3.
// Signing: RSAKey::sign of 1 KiB against EVP_DigestSign with SHA-1 under an
// EVP key of the same size and exponent.
// Counter "ratio" = system speed / reference speed; the two alternate.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypt/RSAKey.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

EVP_PKEY* referenceKey()
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, 3);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) != 1 || EVP_PKEY_generate(ctx, &key) != 1)
        key = nullptr;
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

size_t referenceSign(EVP_PKEY* key, const std::vector<uint8_t>& data, std::vector<uint8_t>& signature)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = signature.size();
    if (EVP_DigestSignInit_ex(ctx, nullptr, "SHA1", nullptr, nullptr, key, nullptr) != 1 ||
        EVP_DigestSign(ctx, signature.data(), &length, data.data(), data.size()) != 1)
        length = 0;
    EVP_MD_CTX_free(ctx);
    return length;
}

template <class System, class Reference>
void alternate(benchmark::State& state, System system, Reference reference, int perIteration)
{
    double systemSeconds = 0, referenceSeconds = 0;
    bool systemFirst = true;
    for (auto _ : state) {
        double iterationSeconds = 0;
        auto runSystem = [&] {
            const auto t = Clock::now();
            for (int i = 0; i < perIteration; i++) system();
            iterationSeconds = secondsSince(t);
            systemSeconds += iterationSeconds;
        };
        auto runReference = [&] {
            const auto t = Clock::now();
            for (int i = 0; i < perIteration; i++) reference();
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
    }
    const double operations = double(perIteration) * double(state.iterations());
    state.counters["system_per_s"] = operations / systemSeconds;
    state.counters["reference_per_s"] = operations / referenceSeconds;
    state.counters["ratio"] = referenceSeconds / systemSeconds;
}

void BM_GenerateKeyPair2048(benchmark::State& state)
{
    alternate(
        state,
        [] {
            RSAKey key;
            key.generateKey();
            benchmark::DoNotOptimize(key.size());
        },
        [&state] {
            EVP_PKEY* key = referenceKey();
            if (!key) state.SkipWithError("reference key generation failed");
            EVP_PKEY_free(key);
        },
        2);
}

void BM_SignSHA1_1KiB(benchmark::State& state)
{
    RSAKey key;
    key.generateKey();
    EVP_PKEY* reference = referenceKey();
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13);
    std::vector<uint8_t> mine(256), theirs(256);
    alternate(
        state,
        [&] {
            size_t length = mine.size();
            key.sign(data.data(), data.size(), mine.data(), length);
            benchmark::DoNotOptimize(mine.data());
        },
        [&] {
            if (referenceSign(reference, data, theirs) != 256) state.SkipWithError("reference signing failed");
            benchmark::DoNotOptimize(theirs.data());
        },
        50);
    EVP_PKEY_free(reference);
}

}  // namespace

// The reported time is the system's; the reference run of each iteration is
// timed alongside it for the ratio.
BENCHMARK(BM_GenerateKeyPair2048)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_SignSHA1_1KiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

BENCHMARK_MAIN();
