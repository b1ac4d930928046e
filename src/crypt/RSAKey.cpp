/*
 * Creates, loads, compares and uses a pair of RSA keys that share one modulus, with exponent 3 for
 * signatures and 5 for encryption. Keys come from generateKey(), which derives the second key from
 * the primes of the first, or from bare numbers through setFromNumbers(), where text and byte
 * input meet. Both pointers are set together only after both keys have been built, and clear()
 * drops both, so the rest of the class can test signKey_ alone for presence. Encrypt and decrypt
 * calls run through padded(), which turns a failure into a raised error, while verify() and
 * readBytes() report false.
 */
#include "crypt/RSAKey.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "core/hash/MD4.h"
#include "crypt/KeyGeneratorThread.h"
#include "crypt/RSANumbers.h"
#include "crypt/SSLError.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/string/i4_str.h"

namespace {

// Attempts at a pair whose encryption key passes the check before giving up.
constexpr int kGenerateAttempts = 64;
// 16384 / 8 = 2048 bytes, the largest byte count readBytes accepts.
constexpr int kMaxModulusBytes = RSAKey::kMaxModulusBits / 8;

// Being noreturn, it can end a branch in functions that return a value. The fallback goes to
// takeSSLErrorText for failures found here rather than by the library, which have no library error
// of their own.
[[noreturn]] void raiseSSL(const char* operation, const char* fallback = "unknown error")
{
    const i4_str text = takeSSLErrorText(fallback);
    I4_RAISE(RSAKey::kErrorSource, "SSL error in %s: %s", operation, text.c_str());
}

// Null when the allocation fails, so callers test the result before using it.
BNPtr wordNumber(unsigned long value)
{
    BNPtr n(BN_new());
    if (n) BN_set_word(n.get(), value);
    return n;
}

struct PKeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct BNCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

// The public half of a key: its modulus and public exponent only.
EVP_PKEY* publicHalf(const EVP_PKEY* key)
{
    BNPtr n = keyNumber(key, OSSL_PKEY_PARAM_RSA_N);
    BNPtr e = keyNumber(key, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return nullptr;
    // The null private exponent makes this a public key, and the primes are left out as well. The
    // caller owns the new key.
    return buildRSAKey(n.get(), e.get(), nullptr);
}

bool sameNumber(const BNPtr& a, const BNPtr& b)
{
    // Two absent numbers count as equal and one absent number as different, so a public key never
    // equals a full key on the same modulus.
    if (!a || !b) return !a && !b;
    return BN_cmp(a.get(), b.get()) == 0;
}

bool sameKey(const EVP_PKEY* a, const EVP_PKEY* b)
{
    if (!a || !b) return !a && !b;
    // The primes are not compared: a key loaded from n, e and d alone equals the generated key it
    // was saved from.
    for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D})
        if (!sameNumber(keyNumber(a, name), keyNumber(b, name))) return false;
    return true;
}

// Whether a random block encrypted with the key's public half comes back
// through its private half.
bool roundTrips(EVP_PKEY* key)
{
    // The 2048-byte buffers hold one block of a 16384-bit modulus. The 32 random bytes and 11
    // bytes of padding need a modulus of at least 43 bytes.
    unsigned char block[32], cipher[2048], back[2048];
    size_t cipherLength = sizeof cipher, backLength = sizeof back;
    if (RAND_bytes(block, sizeof block) != 1) return false;
    // One context serves both directions; each init call resets the operation, so the padding has
    // to be set again before decrypting.
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    const bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx.get(), cipher, &cipherLength, block, sizeof block) == 1 &&
                    EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx.get(), back, &backLength, cipher, cipherLength) == 1 &&
                    backLength == sizeof block && std::memcmp(back, block, sizeof block) == 0;
    return ok;
}

// The encryption key on the signature key's modulus and primes: exponent 5,
// d = 5^-1 mod lcm(p-1, q-1). Null when 5 has no inverse or the key fails
// its check.
EVP_PKEY* encryptionKeyFor(const EVP_PKEY* signKey)
{
    BNPtr n = keyNumber(signKey, OSSL_PKEY_PARAM_RSA_N);
    BNPtr p = keyNumber(signKey, OSSL_PKEY_PARAM_RSA_FACTOR1);
    BNPtr q = keyNumber(signKey, OSSL_PKEY_PARAM_RSA_FACTOR2);
    // Intermediate values here reveal the private key, so the scratch numbers come from the
    // library's secure heap where one is set up.
    std::unique_ptr<BN_CTX, BNCtxFree> ctx(BN_CTX_secure_new());
    BNPtr e = wordNumber(RSAKey::kEncrExponent);
    BNPtr p1(BN_new()), q1(BN_new()), g(BN_new()), lcm(BN_new()), d(BN_new());
    BNPtr dmp1(BN_new()), dmq1(BN_new()), iqmp(BN_new());
    if (!n || !p || !q || !ctx || !e || !p1 || !q1 || !g || !lcm || !d || !dmp1 || !dmq1 || !iqmp)
        return nullptr;
    // With p = 5 and q = 23: p-1 = 4, q-1 = 22, their gcd is 2, and the lcm is 4 / 2 x 22 = 44.
    // The inverse of 5 modulo 44 is d = 9, since 45 = 44 + 1. The remainders are dmp1 = 9 mod 4 =
    // 1 and dmq1 = 9 mod 22 = 9, and iqmp is the inverse of 23 modulo 5, which is 2. Dividing
    // before multiplying is exact, because the gcd divides p-1.
    bool ok = BN_sub(p1.get(), p.get(), BN_value_one()) == 1 &&
              BN_sub(q1.get(), q.get(), BN_value_one()) == 1 &&
              BN_gcd(g.get(), p1.get(), q1.get(), ctx.get()) == 1 &&
              BN_div(lcm.get(), nullptr, p1.get(), g.get(), ctx.get()) == 1 &&
              BN_mul(lcm.get(), lcm.get(), q1.get(), ctx.get()) == 1 &&
              BN_mod_inverse(d.get(), e.get(), lcm.get(), ctx.get()) != nullptr &&
              BN_mod(dmp1.get(), d.get(), p1.get(), ctx.get()) == 1 &&
              BN_mod(dmq1.get(), d.get(), q1.get(), ctx.get()) == 1 &&
              BN_mod_inverse(iqmp.get(), q.get(), p.get(), ctx.get()) != nullptr;
    // The usual way to get here is a prime that is 1 modulo 5: then 5 divides the lcm and has no
    // inverse.
    if (!ok) return nullptr;
    // The check: e x d = 1 modulo p-1 and q-1 (the primes are the
    // generator's own, tested when they were made), then one block through
    // the built key and back.
    BNPtr product(BN_new()), rest(BN_new());
    if (!product || !rest || BN_mul(product.get(), e.get(), d.get(), ctx.get()) != 1) return nullptr;
    // In the example above 5 x 9 = 45 leaves 1 both modulo 4 and modulo 22.
    for (const BIGNUM* m : {p1.get(), q1.get()}) {
        if (BN_mod(rest.get(), product.get(), m, ctx.get()) != 1 || !BN_is_one(rest.get())) return nullptr;
    }
    // The primes and the three derived values go into the key too, which lets the library do
    // private operations by the Chinese remainder theorem.
    EVP_PKEY* key = buildRSAKey(n.get(), e.get(), d.get(), p.get(), q.get(), dmp1.get(), dmq1.get(),
                                iqmp.get());
    if (!key || !roundTrips(key)) {
        // The key is still a raw pointer here and has to be freed by hand; a null key is accepted.
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// Returns a new key owned by the caller, or null with the library's errors left queued for
// raiseSSL. Generating with exponent 3 yields primes for which 3 has an inverse; nothing here
// makes that hold for 5, which is why generateKey may need several attempts.
EVP_PKEY* generateSignatureKey(int32_t bits)
{
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    BNPtr e = wordNumber(RSAKey::kSignExponent);
    // Must start as null: EVP_PKEY_generate then allocates the key itself.
    EVP_PKEY* key = nullptr;
    if (!ctx || !e || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1)
        return nullptr;
    return key;
}

// One padded operation of the encryption key.
enum class PaddedOp { EncryptPublic, DecryptPrivate, EncryptPrivate, DecryptPublic };

// On entry outLength is the room at out, and the library replaces it with the bytes written. A
// false result leaves the error queued for the caller to report.
bool runPadded(PaddedOp op, EVP_PKEY* key, const void* in, size_t length, void* out, size_t& outLength)
{
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) return false;
    const auto* input = static_cast<const unsigned char*>(in);
    auto* output = static_cast<unsigned char*>(out);
    switch (op) {
    case PaddedOp::EncryptPublic:
        return EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_encrypt(ctx.get(), output, &outLength, input, length) == 1;
    case PaddedOp::DecryptPrivate:
        return EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_decrypt(ctx.get(), output, &outLength, input, length) == 1;
    case PaddedOp::EncryptPrivate:
        // Signing without a digest: the input itself in a type 1 block.
        return EVP_PKEY_sign_init(ctx.get()) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_sign(ctx.get(), output, &outLength, input, length) == 1;
    // Verify-recover applies the public exponent and returns the content of the type 1 block,
    // which undoes EncryptPrivate.
    case PaddedOp::DecryptPublic:
        return EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_verify_recover(ctx.get(), output, &outLength, input, length) == 1;
    }
    return false;
}

const char* opName(PaddedOp op)
{
    switch (op) {
    case PaddedOp::EncryptPublic: return "encryptPublic";
    case PaddedOp::DecryptPrivate: return "decryptPrivate";
    case PaddedOp::EncryptPrivate: return "encryptPrivate";
    case PaddedOp::DecryptPublic: return "decryptPublic";
    }
    return "";
}

// The gate in front of the four encryption key operations: it checks the arguments, runs the
// operation and raises on failure, with outLength set to 0 first so that no caller sees a stale
// count.
int padded(PaddedOp op, EVP_PKEY* key, const void* in, size_t length, void* out, size_t& outLength)
{
    // A null output has to be stopped here, because the library would take it as a question about
    // the needed size and report success without writing. A null input is accepted only with
    // length 0.
    if (!key || !out || (!in && length > 0)) {
        outLength = 0;
        raiseSSL(opName(op), "no key");
    }
    if (!runPadded(op, key, in, length, out, outLength)) {
        outLength = 0;
        raiseSSL(opName(op));
    }
    return int(outLength);
}

}  // namespace

RSAKey::RSAKey(int32_t bits) : bits_(bits) {}

RSAKey::~RSAKey()
{
    clear();
    clearSSLErrors();
}

// Freeing null does nothing, so this may be called repeatedly and on an object without a key.
// Resetting the pointers keeps the destructor from freeing them a second time.
void RSAKey::clear()
{
    EVP_PKEY_free(signKey_);
    EVP_PKEY_free(encrKey_);
    signKey_ = nullptr;
    encrKey_ = nullptr;
}

void RSAKey::generateKey()
{
    clear();
    // A random prime is 1 modulo 5 about one time in four, so roughly 9 of 16 pairs (3/4 x 3/4)
    // suit exponent 5 and 64 attempts are ample.
    for (int attempt = 0; attempt < kGenerateAttempts; attempt++) {
        PKeyPtr sign(generateSignatureKey(bits_));
        // Failing to make the signature key is raised at once; only an unsuitable pair leads to
        // another attempt.
        if (!sign) raiseSSL("generateKey");
        EVP_PKEY* encr = encryptionKeyFor(sign.get());
        if (!encr) {
            // 5 shares a factor with p-1 or q-1, or the key failed its check:
            // start over with new primes.
            clearSSLErrors();
            // The signature key of this attempt is freed by its smart pointer as the loop goes
            // round.
            continue;
        }
        // Ownership moves into the object only now that both keys exist.
        signKey_ = sign.release();
        encrKey_ = encr;
        return;
    }
    raiseSSL("generateKey", "no usable key pair");
}

void RSAKey::generateFromPool()
{
    if (KeyGeneratorThread* generator = currentKeyGenerator())
        generator->takeKey(*this);
    else
        generateKey();
}

void RSAKey::makePublic()
{
    // Without a key there is nothing to strip, and the call returns quietly.
    if (!signKey_) return;
    // Both public halves are built before clear(), since they are read from the keys that clear()
    // frees.
    EVP_PKEY* sign = publicHalf(signKey_);
    EVP_PKEY* encr = sign ? publicHalf(encrKey_) : nullptr;
    clear();
    if (!sign || !encr) {
        EVP_PKEY_free(sign);
        raiseSSL("makePublic");
    }
    signKey_ = sign;
    encrKey_ = encr;
}

void RSAKey::assign(const RSAKey& other)
{
    // Assigning to itself has to stop here, or clear() would destroy the source before it is
    // copied.
    if (&other == this) return;
    clear();
    // The size is taken over even when the other object has no key, so a later generateKey uses
    // it.
    bits_ = other.bits_;
    if (!other.signKey_) return;
    signKey_ = EVP_PKEY_dup(other.signKey_);
    encrKey_ = EVP_PKEY_dup(other.encrKey_);
    // If one copy fails the other is dropped too, keeping both keys present or both absent.
    if (!signKey_ || !encrKey_) {
        clear();
        raiseSSL("setKey");
    }
}

// The caller owns the result. A failed copy deletes the new object before the error travels on.
RSAKey* RSAKey::clone() const
{
    auto* copy = new RSAKey(bits_);
    try {
        copy->assign(*this);
    } catch (...) {
        delete copy;
        throw;
    }
    return copy;
}

// Text and byte input both end here. The old key goes first, so refused numbers leave the object
// without a key. An absent private exponent makes only its own key public, so one key can be full
// while the other is not.
void RSAKey::setFromNumbers(RSAKeyNumbers& numbers)
{
    clear();
    const BIGNUM* n = numbers.n.get();
    // A product of two odd primes is odd and above 1. The modulus is checked before the exponents
    // because their upper bound is n itself.
    if (!n || BN_is_negative(n) || !BN_is_odd(n) || BN_is_one(n) || BN_num_bits(n) > kMaxModulusBits)
        raiseSSL("setKey", "bad modulus");
    for (const BNPtr* d : {&numbers.signD, &numbers.encrD}) {
        if (*d && (BN_is_zero(d->get()) || BN_cmp(d->get(), n) >= 0))
            raiseSSL("setKey", "bad private exponent");
    }
    // The public exponents are never read from input; they are the fixed 3 and 5.
    BNPtr e3 = wordNumber(kSignExponent), e5 = wordNumber(kEncrExponent);
    EVP_PKEY* sign = e3 ? buildRSAKey(n, e3.get(), numbers.signD.get()) : nullptr;
    EVP_PKEY* encr = e5 ? buildRSAKey(n, e5.get(), numbers.encrD.get()) : nullptr;
    if (!sign || !encr) {
        EVP_PKEY_free(sign);
        EVP_PKEY_free(encr);
        raiseSSL("setKey");
    }
    signKey_ = sign;
    encrKey_ = encr;
}

void RSAKey::setPublicKey(const char* modulus, bool base64)
{
    setKey(modulus, nullptr, nullptr, base64);
}

void RSAKey::setKey(const char* modulus, const char* signExp, const char* encrExp, bool base64)
{
    RSAKeyNumbers numbers;
    // The flags tell malformed text from an absent number. An absent exponent is allowed, while an
    // absent modulus is refused later in setFromNumbers.
    bool badN = false, badS = false, badE = false;
    numbers.n = numberFromText(modulus, base64, badN);
    numbers.signD = numberFromText(signExp, base64, badS);
    numbers.encrD = numberFromText(encrExp, base64, badE);
    if (badN || badS || badE) {
        clear();
        raiseSSL("setKey", "not a hexadecimal number");
    }
    setFromNumbers(numbers);
}

void RSAKey::getModulusText(i4_str& out, bool base64) const
{
    BNPtr n = keyNumber(signKey_, OSSL_PKEY_PARAM_RSA_N);
    numberToText(n.get(), base64, out);
}

void RSAKey::getSignExpText(i4_str& out, bool base64) const
{
    BNPtr d = keyNumber(signKey_, OSSL_PKEY_PARAM_RSA_D);
    numberToText(d.get(), base64, out);
}

void RSAKey::getEncrExpText(i4_str& out, bool base64) const
{
    BNPtr d = keyNumber(encrKey_, OSSL_PKEY_PARAM_RSA_D);
    numberToText(d.get(), base64, out);
}

// encryptPublic pairs with decryptPrivate, and encryptPrivate with decryptPublic. The two private
// operations need the private exponent, so they raise after makePublic.
int RSAKey::encryptPublic(const void* in, size_t length, void* out, size_t& outLength)
{
    return padded(PaddedOp::EncryptPublic, encrKey_, in, length, out, outLength);
}

int RSAKey::decryptPrivate(const void* in, size_t length, void* out, size_t& outLength)
{
    return padded(PaddedOp::DecryptPrivate, encrKey_, in, length, out, outLength);
}

int RSAKey::encryptPrivate(const void* in, size_t length, void* out, size_t& outLength)
{
    return padded(PaddedOp::EncryptPrivate, encrKey_, in, length, out, outLength);
}

int RSAKey::decryptPublic(const void* in, size_t length, void* out, size_t& outLength)
{
    return padded(PaddedOp::DecryptPublic, encrKey_, in, length, out, outLength);
}

int RSAKey::maxPlainLength() const
{
    const int bytes = size();
    // A 2048-bit key gives 256 - 11 = 245 bytes. At 12 bytes the result is 1, and at 11 or fewer
    // it is -1.
    if (bytes < 0 || bytes - kPaddingBytes < 1) return -1;
    return bytes - kPaddingBytes;
}

int RSAKey::size() const
{
    if (!signKey_) return -1;
    // The signature key answers for both, as they share the modulus.
    return EVP_PKEY_get_size(signKey_);
}

int RSAKey::sign(const void* data, size_t length, void* signature, size_t& signatureLength)
{
    // Without a key no context is made, so the chain below stops at its first test.
    EVP_MD_CTX* ctx = signKey_ ? EVP_MD_CTX_new() : nullptr;
    // A null signature buffer is refused because the library would only report the needed length.
    // For a 2048-bit key the signature takes 256 bytes.
    const bool ok = ctx && signature && (data || length == 0) &&
                    EVP_DigestSignInit_ex(ctx, nullptr, "SHA1", nullptr, nullptr, signKey_, nullptr) == 1 &&
                    EVP_DigestSign(ctx, static_cast<unsigned char*>(signature), &signatureLength,
                                   static_cast<const unsigned char*>(data), length) == 1;
    // Freed before the check, as raiseSSL leaves by an exception.
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        signatureLength = 0;
        raiseSSL("sign", signKey_ ? "unknown error" : "no key");
    }
    return int(signatureLength);
}

bool RSAKey::verify(const void* data, size_t length, const void* signature, size_t signatureLength) const
{
    EVP_MD_CTX* ctx = signKey_ ? EVP_MD_CTX_new() : nullptr;
    // The library returns 1 for a match, 0 for a mismatch and possibly a negative value for an
    // error, so only 1 counts. A missing key or buffer also gives false rather than raising.
    const bool ok = ctx && signature && (data || length == 0) &&
                    EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA1", nullptr, nullptr, signKey_, nullptr) == 1 &&
                    EVP_DigestVerify(ctx, static_cast<const unsigned char*>(signature), signatureLength,
                                     static_cast<const unsigned char*>(data), length) == 1;
    EVP_MD_CTX_free(ctx);
    // A mismatch can leave entries in the queue, which the next raiseSSL on this thread could
    // otherwise report as its own.
    clearSSLErrors();
    return ok;
}

bool RSAKey::hasPrivate() const
{
    // Only the signature key is asked: an object given just the encryption exponent answers false.
    return keyNumber(signKey_, OSSL_PKEY_PARAM_RSA_D) != nullptr;
}

bool RSAKey::sameModulus(const RSAKey& other) const
{
    // Two objects without a key count as having the same modulus.
    return sameNumber(keyNumber(signKey_, OSSL_PKEY_PARAM_RSA_N),
                      keyNumber(other.signKey_, OSSL_PKEY_PARAM_RSA_N));
}

bool RSAKey::operator==(const RSAKey& other) const
{
    if (&other == this) return true;
    // The construction size plays no part in the comparison.
    return sameKey(signKey_, other.signKey_) && sameKey(encrKey_, other.encrKey_);
}

bool RSAKey::writeBytes(i4_file* out) const
{
    BNPtr n = keyNumber(signKey_, OSSL_PKEY_PARAM_RSA_N);
    if (!n || !out) return false;
    std::vector<uint8_t> bytes = numberBytes(n.get());
    // The count has to fit its 16-bit field. A 2048-bit modulus has 256 bytes, stored as count
    // bytes 00 01.
    if (bytes.size() > 0xFFFF) return false;
    out->write_16(uint16_t(bytes.size()));
    return out->write(bytes.data(), int64_t(bytes.size())) == int64_t(bytes.size());
}

bool RSAKey::readBytes(i4_file* in)
{
    clear();
    if (!in) return false;
    try {
        const uint16_t count = in->read_16();
        // Checked before the buffer is allocated and read.
        if (count == 0 || count > kMaxModulusBytes) return false;
        std::vector<uint8_t> bytes(count);
        if (in->read(bytes.data(), count) != count) return false;
        RSAKeyNumbers numbers;
        numbers.n.reset(BN_bin2bn(bytes.data(), count, nullptr));
        // No private exponents are set, so both keys become public. A refused modulus raises, and
        // the handler below turns that into false.
        setFromNumbers(numbers);
        return true;
    } catch (const i4_err&) {
        clear();
        return false;
    }
}

uint32_t RSAKey::keyId() const
{
    BNPtr n = keyNumber(signKey_, OSSL_PKEY_PARAM_RSA_N);
    if (!n) return 0;
    std::vector<uint8_t> bytes = numberBytes(n.get());
    uint32_t id = 0;
    // Modulus bytes C3 5A 10 7F and onward give 0xC35A107F; a modulus of just 01 23 gives 0x0123.
    for (size_t i = 0; i < bytes.size() && i < 4; i++) id = (id << 8) | bytes[i];
    return id;
}

Hash128 RSAKey::hashModulus() const
{
    i4_str hex;
    getModulusText(hex, false);
    // The digest covers the hexadecimal characters and not the bytes, so a change in digit case or
    // format would change the hash.
    return md4HashString(hex.c_str());
}
