/*
 * Runs a buffer through Blowfish in either direction with OpenSSL's EVP calls. Each call of
 * blowfishCFB64() makes and frees its own context, so calls share only the cipher that
 * legacyBlowfish() fetched.
 */
#include "crypt/BlowfishCFB.h"

#include <climits>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

namespace {

constexpr size_t kMinKey = 4;
constexpr size_t kMaxKey = 56;
constexpr size_t kBlockBytes = 8;

// The cipher, fetched once from a library context holding the legacy and
// default providers; null when the legacy provider cannot be loaded. Lives
// until the process ends.
EVP_CIPHER* legacyBlowfish()
{
    // Initialised once even when several threads call; a null result is kept too, so a failed load
    // is not tried again.
    static EVP_CIPHER* cipher = [] () -> EVP_CIPHER* {
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        if (!context) return nullptr;
        if (!OSSL_PROVIDER_load(context, "legacy") || !OSSL_PROVIDER_load(context, "default"))
            return nullptr;
        return EVP_CIPHER_fetch(context, "BF-CFB", nullptr);
    }();
    return cipher;
}

}  // namespace

bool blowfishCFB64(bool encrypt, const uint8_t* key, size_t keyLength, const uint8_t* in,
                   size_t length, uint8_t* out)
{
    // EVP_CipherUpdate takes its length as an int, so longer input is refused before the cast
    // below.
    if (keyLength < kMinKey || keyLength > kMaxKey || length > size_t(INT_MAX)) return false;
    EVP_CIPHER* cipher = legacyBlowfish();
    if (!cipher) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    const uint8_t iv[kBlockBytes] = {};
    size_t keyLen = keyLength;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &keyLen),
                           OSSL_PARAM_construct_end()};
    int written = 0, finalLen = 0;
    // The order matters: the first init selects the cipher, the parameter sets the key length, and
    // the second init then reads that many key bytes. Without the parameter a 20-byte key would be
    // read at the cipher's default of 16 bytes.
    bool ok = EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_params(ctx, params) == 1 &&
              EVP_CipherInit_ex2(ctx, nullptr, key, iv, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CipherUpdate(ctx, out, &written, in, int(length)) == 1 &&
              EVP_CipherFinal_ex(ctx, out + written, &finalLen) == 1 &&
              size_t(written + finalLen) == length;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}
