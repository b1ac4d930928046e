#pragma once
// Big numbers of RSA keys, for the key classes of this folder: owned numbers,
// the numbers of a key, keys built from numbers, and the text forms.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>

class i4_str;

struct BNClearFree {
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNClearFree>;

// The numbers a key pair is set from: the modulus and the two private
// exponents (null when absent).
struct RSAKeyNumbers {
    BNPtr n, signD, encrD;
};

// The named number of a key (an OSSL_PKEY_PARAM_RSA_* name); null when the
// key is null or lacks it.
BNPtr keyNumber(const EVP_PKEY* key, const char* name);

// An RSA key from its numbers; d and the CRT numbers may be null (all five
// or none of p .. iqmp). Null when the library refuses them.
EVP_PKEY* buildRSAKey(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p = nullptr,
                      const BIGNUM* q = nullptr, const BIGNUM* dmp1 = nullptr,
                      const BIGNUM* dmq1 = nullptr, const BIGNUM* iqmp = nullptr);

// Text to number: base64 of big-endian bytes, or hexadecimal digits (either
// case, nothing else). Null for an empty text (or one that decodes to no
// bytes); `bad` is set when a hexadecimal text holds anything but digits.
BNPtr numberFromText(const char* text, bool base64, bool& bad);
// Number to text as above (hexadecimal in upper case); empty for null.
void numberToText(const BIGNUM* n, bool base64, i4_str& out);

// The number's big-endian bytes without leading zeros.
std::vector<uint8_t> numberBytes(const BIGNUM* n);
// Big-endian bytes with leading zero bytes dropped.
void stripLeadingZeros(std::vector<uint8_t>& bytes);
