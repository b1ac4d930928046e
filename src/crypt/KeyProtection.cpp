/*
 * Derives a cipher key from a pass phrase by repeated hashing and transforms a field with it.
 * protect() serves both directions: the same phrase, salt and round count with the opposite
 * encrypt flag restore the field. measureRounds() times the same chain step that protect() runs,
 * and processRounds() keeps the first result for the whole process.
 */
#include "crypt/KeyProtection.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypt/BlowfishCFB.h"

namespace keyprotect {

namespace {

int64_t steadyMs()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so such a change cannot distort
    // the measurement.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One chain step: digest := SHA-1(digest | phrase | salt).
bool chainStep(EVP_MD_CTX* ctx, const EVP_MD* sha1, uint8_t digest[kDigestBytes], const char* phrase,
               size_t phraseLength, const uint8_t* salt)
{
    // The digest is input and output at once; this works because the final call writes it only
    // after all three inputs have been absorbed.
    unsigned int outLength = 0;
    return EVP_DigestInit_ex(ctx, sha1, nullptr) == 1 &&
           EVP_DigestUpdate(ctx, digest, kDigestBytes) == 1 &&
           EVP_DigestUpdate(ctx, phrase, phraseLength) == 1 &&
           EVP_DigestUpdate(ctx, salt, kSaltBytes) == 1 &&
           EVP_DigestFinal_ex(ctx, digest, &outLength) == 1 && outLength == kDigestBytes;
}

struct ProcessRounds {
    std::mutex lock;
    std::function<int64_t()> clock;
    uint32_t rounds = 0;
    bool measured = false;
};

ProcessRounds& processState()
{
    // Built on first use, so it is ready even for a caller that runs during static initialisation.
    static ProcessRounds state;
    return state;
}

std::atomic<uint32_t> roundsLimit{kDefaultMaxRounds};

}  // namespace

std::vector<uint8_t> makeSalt()
{
    std::vector<uint8_t> salt(kSaltBytes);
    if (RAND_bytes(salt.data(), int(salt.size())) != 1) return {};
    // Makes the first byte at least 0x80, for example 0x1A becomes 0x9A, so the salt passes
    // isFullSalt(), which protect() requires.
    salt[0] |= 0x80;
    return salt;
}

bool isFullSalt(const std::vector<uint8_t>& salt)
{
    return salt.size() == kSaltBytes && (salt[0] & 0x80) != 0;
}

bool protect(bool encrypt, const uint8_t* in, size_t length, const char* passPhrase,
             const std::vector<uint8_t>& salt, uint32_t rounds, uint8_t* out)
{
    // Refused before any hashing, so out is untouched in these cases.
    if (!passPhrase || !passPhrase[0] || !isFullSalt(salt)) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    const EVP_MD* sha1 = EVP_sha1();
    uint8_t digest[kDigestBytes] = {};
    const size_t phraseLength = std::strlen(passPhrase);
    bool ok = true;
    for (uint32_t i = 0; ok && i < rounds; i++)
        ok = chainStep(ctx, sha1, digest, passPhrase, phraseLength, salt.data());
    EVP_MD_CTX_free(ctx);
    ok = ok && blowfishCFB64(encrypt, digest, kDigestBytes, in, length, out);
    // Reached after a failure as well. OPENSSL_cleanse is used because a plain memset of a dying
    // local may be optimised away.
    OPENSSL_cleanse(digest, sizeof digest);
    return ok;
}

uint32_t measureRounds(const std::function<int64_t()>& nowMs)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* sha1 = EVP_sha1();
    uint8_t digest[kDigestBytes] = {};
    uint8_t salt[kSaltBytes] = {};
    const size_t phraseLength = std::strlen(kCalibrationPhrase);
    const int64_t start = nowMs();
    uint32_t rounds = 0;
    // The step that crosses the limit is still counted: with clock readings 0, 500 and 1000 the
    // result is 2. The second condition keeps the counter from wrapping to 0.
    do {
        if (ctx) chainStep(ctx, sha1, digest, kCalibrationPhrase, phraseLength, salt);
        rounds++;
    } while (nowMs() - start <= kCalibrationMs && rounds < UINT32_MAX);
    EVP_MD_CTX_free(ctx);
    return rounds;
}

uint32_t processRounds()
{
    ProcessRounds& state = processState();
    // Held during the measurement, so threads arriving meanwhile wait and get the same count. The
    // clock function must not call processRounds() or setRoundsClock(), since this mutex is not
    // recursive.
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.measured) {
        state.rounds = measureRounds(state.clock ? state.clock : std::function<int64_t()>(steadyMs));
        state.measured = true;
    }
    return state.rounds;
}

void setRoundsClock(std::function<int64_t()> nowMs)
{
    ProcessRounds& state = processState();
    std::lock_guard<std::mutex> hold(state.lock);
    state.clock = std::move(nowMs);
}

uint32_t maxRounds()
{
    return roundsLimit.load();
}

void setMaxRounds(uint32_t limit)
{
    roundsLimit.store(limit);
}

}  // namespace keyprotect
