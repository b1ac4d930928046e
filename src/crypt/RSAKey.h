#pragma once
// RSAKey: an RSA key pair of two keys on one modulus, a signature key with
// the public exponent 3 and an encryption key with the public exponent 5.
// Signing and verifying use the signature key; the four encrypt and decrypt
// operations use the encryption key. Both keys are present or both absent.
//
// Plain XML form, element "RSAKey":
//   PubMod       the modulus
//   PrivSignExp  the signature key's private exponent (when present)
//   PrivEncrExp  the encryption key's private exponent (when present)
// each in upper-case hexadecimal, most significant digit first.
//
// Protected XML form, element "RSAKey" (see KeyProtection.h):
//   EncPrivSignExp, EncPrivEncrExp  the protected exponent fields, base64 of
//                                   the cipher text read as a number (its
//                                   leading zero bytes are not written)
//   PubMod   base64 of the modulus's big-endian bytes
//   KeySalt  base64 of the salt's 32 big-endian bytes
//   KeyR     the round count, decimal
//
// Byte form of the public key: u16 little-endian byte count, then the
// modulus's big-endian bytes.
//
// Failures of the crypto library raise i4_err "SSL error in <operation>: <the
// library's error text>" (source "bw2/crypt/rsakey"). generateKey, makePublic
// and setKey/setPublicKey clear the key when they fail; the encrypt, decrypt
// and sign operations leave it as it was.

#include <cstddef>
#include <cstdint>

#include "core/ids/Hash128.h"

struct evp_pkey_st;
struct RSAKeyNumbers;
class XMLNode;
class i4_file;
class i4_str;

class RSAKey {
public:
    static constexpr int32_t kDefaultBits = 2048;
    static constexpr uint32_t kSignExponent = 3;
    static constexpr uint32_t kEncrExponent = 5;
    // PKCS #1 version 1.5 block overhead.
    static constexpr int32_t kPaddingBytes = 11;
    // Moduli past this size are refused.
    static constexpr int32_t kMaxModulusBits = 16384;
    static constexpr const char* kErrorSource = "bw2/crypt/rsakey";

    // Results of the protected readers.
    enum ProtectedResult : int {
        kRead = 0,
        kWrongPassPhrase = 1,
        kDamaged = 2,
        kBadSalt = 3,
        kNotAKey = 4,
    };

    // No key; generateKey makes one of `bits` bits.
    explicit RSAKey(int32_t bits = kDefaultBits);
    RSAKey(const RSAKey&) = delete;
    RSAKey& operator=(const RSAKey&) = delete;
    // Frees both keys and empties the calling thread's crypto error queue.
    virtual ~RSAKey();

    // Appends an "RSAKey" element in the protected form to parent. False,
    // writing nothing, without a key, with an empty pass phrase or when the
    // cipher fails.
    virtual bool toXMLProtected(const char* passPhrase, XMLNode* parent);
    virtual bool toXMLTextProtected(const char* passPhrase, i4_str& out);
    // Reads the protected form from an "RSAKey" element: ProtectedResult.
    // The key changes only on kRead.
    virtual int fromXMLProtected(const char* passPhrase, const XMLNode* element);
    // kNotAKey (and the key cleared) when the text is not one complete,
    // well-formed document or its root is not "RSAKey" (any case); else as
    // fromXMLProtected.
    virtual int fromXMLTextProtected(const char* passPhrase, const char* text);
    // Appends an "RSAKey" element in the plain form to parent; nothing (false)
    // without a key. A key without private exponents writes only "PubMod".
    virtual bool toXML(XMLNode* parent);
    virtual bool toXMLText(i4_str& out);
    // Sets the key from a plain element: a public key when both exponents are
    // missing or empty, else the full key. Raises i4_err as setKey does.
    virtual void fromXML(const XMLNode* element);
    // Parses and reads the plain form; false, with the key cleared, when the
    // text is not one complete, well-formed document, its root is not
    // "RSAKey" (any case) or anything fails.
    virtual bool fromXMLText(const char* text);

    // A new pair of the construction size; the encryption key shares the
    // signature key's modulus and primes.
    void generateKey();
    // A ready key from the current key generator (generated here when there
    // is none).
    void generateFromPool();
    // Drops both private halves.
    void makePublic();
    // Deep copy of the other pair (no key when it has none).
    void assign(const RSAKey& other);
    RSAKey* clone() const;
    void clear();

    // Both keys get the modulus (base64 of big-endian bytes, or hexadecimal)
    // and the exponents 3 and 5. The modulus must be odd, above 1 and at most
    // kMaxModulusBits bits.
    void setPublicKey(const char* modulus, bool base64);
    // As setPublicKey, then the private exponents in the same encoding; an
    // empty exponent leaves that key public. Exponents must lie in [1, n).
    void setKey(const char* modulus, const char* signExp, const char* encrExp, bool base64);

    // The number as base64 of its big-endian bytes or as hexadecimal; empty
    // when absent.
    void getModulusText(i4_str& out, bool base64) const;
    void getSignExpText(i4_str& out, bool base64) const;
    void getEncrExpText(i4_str& out, bool base64) const;

    // PKCS #1 v1.5 with the encryption key. outLength holds the room at out on
    // entry (at least size() bytes) and the bytes written on return; the
    // result is the same count. A failure sets outLength to 0 and raises.
    int encryptPublic(const void* in, size_t length, void* out, size_t& outLength);
    int decryptPrivate(const void* in, size_t length, void* out, size_t& outLength);
    int encryptPrivate(const void* in, size_t length, void* out, size_t& outLength);
    int decryptPublic(const void* in, size_t length, void* out, size_t& outLength);

    // size() - 11; -1 without a key or when that is below 1.
    int maxPlainLength() const;
    // The key size in bytes; -1 without a key.
    int size() const;
    // The construction size in bits (generateKey's).
    int32_t bits() const { return bits_; }

    // SHA-1 of the data signed with the signature key (PKCS #1 v1.5, SHA-1
    // algorithm identifier). signatureLength: room on entry, bytes on return.
    int sign(const void* data, size_t length, void* signature, size_t& signatureLength);
    // Whether the signature matches; the crypto error queue is emptied.
    bool verify(const void* data, size_t length, const void* signature, size_t signatureLength) const;

    bool hasKey() const { return signKey_ != nullptr; }
    // The signature key holds its private exponent.
    bool hasPrivate() const;
    bool sameModulus(const RSAKey& other) const;
    // The same object, or for each key both absent, or modulus, public and
    // private exponent (both absent or equal) all equal.
    bool operator==(const RSAKey& other) const;
    bool operator!=(const RSAKey& other) const { return !(*this == other); }

    // The byte form above; false without a key.
    bool writeBytes(i4_file* out) const;
    // Reads the byte form and sets the public key; false (key cleared) when
    // the bytes run short or the modulus is refused.
    bool readBytes(i4_file* in);

    // The first four bytes of the big-endian modulus as a big-endian number
    // (fewer bytes are read as they stand); 0 without a key.
    uint32_t keyId() const;
    // MD4 of the modulus's hexadecimal text.
    Hash128 hashModulus() const;

private:
    // Sets both keys from the numbers; raises "SSL error in setKey" and
    // clears the key when they are refused.
    void setFromNumbers(RSAKeyNumbers& numbers);

    int32_t bits_;
    evp_pkey_st* signKey_ = nullptr;  // owned
    evp_pkey_st* encrKey_ = nullptr;  // owned
};
