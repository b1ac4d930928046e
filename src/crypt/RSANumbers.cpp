/*
 * Moves the big numbers of RSA keys between OpenSSL keys, BIGNUMs, raw bytes and text. Numbers
 * read from a key or a text come back as a BNPtr, which wipes them when it frees them, while a key
 * built here is a raw pointer that the caller must free. Base64 text is made from the output of
 * numberBytes.
 */
#include "crypt/RSANumbers.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "core/text/Base64.h"
#include "i4min/string/i4_str.h"

BNPtr keyNumber(const EVP_PKEY* key, const char* name)
{
    if (!key) return nullptr;
    BIGNUM* n = nullptr;
    // Since n is null on entry, OpenSSL allocates the number, and the BNPtr below takes ownership
    // of it.
    if (EVP_PKEY_get_bn_param(key, name, &n) != 1) return nullptr;
    return BNPtr(n);
}

EVP_PKEY* buildRSAKey(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p,
                      const BIGNUM* q, const BIGNUM* dmp1, const BIGNUM* dmq1, const BIGNUM* iqmp)
{
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    if (!build) return nullptr;
    // The builder only refers to the numbers until OSSL_PARAM_BLD_to_param copies them, so they
    // must stay alive until then.
    bool ok = OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
              OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1;
    if (ok && d) ok = OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d) == 1;
    // The CRT numbers go in only as a full set and together with d; if one is null, none of the
    // five is passed.
    if (ok && d && p && q && dmp1 && dmq1 && iqmp) {
        ok = OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, p) == 1 &&
             OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, q) == 1 &&
             OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1) == 1 &&
             OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1) == 1 &&
             OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp) == 1;
    }
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(build) : nullptr;
    OSSL_PARAM_BLD_free(build);
    if (!params) return nullptr;

    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) {
        if (EVP_PKEY_fromdata(ctx, &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1)
            key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return key;
}

BNPtr numberFromText(const char* text, bool base64, bool& bad)
{
    bad = false;
    if (!text || !text[0]) return nullptr;
    if (base64) {
        std::vector<uint8_t> bytes;
        base64Decode(text, bytes);
        if (bytes.empty()) return nullptr;
        BNPtr n(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr));
        // The bytes may belong to a private exponent, so they are wiped before the vector gives
        // its memory back.
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return n;
    }
    // BN_hex2bn accepts a minus sign and stops at the first character that is no digit, so "12G4"
    // would be read as hexadecimal 12 without this check.
    for (const char* c = text; *c; c++) {
        const bool hex = (*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F');
        if (!hex) {
            bad = true;
            return nullptr;
        }
    }
    BIGNUM* n = nullptr;
    if (BN_hex2bn(&n, text) == 0) {
        bad = true;
        return nullptr;
    }
    return BNPtr(n);
}

void numberToText(const BIGNUM* n, bool base64, i4_str& out)
{
    out = "";
    if (!n) return;
    if (base64) {
        std::vector<uint8_t> bytes = numberBytes(n);
        base64Encode(bytes.data(), bytes.size(), out);
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return;
    }
    char* hex = BN_bn2hex(n);
    if (hex) out = hex;
    OPENSSL_free(hex);
}

std::vector<uint8_t> numberBytes(const BIGNUM* n)
{
    // Zero has no bytes and gives an empty vector; 65537 gives 01 00 01. The number must not be
    // null.
    std::vector<uint8_t> bytes(size_t(BN_num_bytes(n)));
    if (!bytes.empty()) BN_bn2bin(n, bytes.data());
    return bytes;
}

void stripLeadingZeros(std::vector<uint8_t>& bytes)
{
    size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) zeros++;
    bytes.erase(bytes.begin(), bytes.begin() + ptrdiff_t(zeros));
}
