// The XML forms of RSAKey: plain and pass-phrase protected.
#include "crypt/RSAKey.h"

#include <cstring>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "core/text/Base64.h"
#include "core/xml/XMLNode.h"
#include "core/xml/XMLParser.h"
#include "crypt/KeyProtection.h"
#include "crypt/RSANumbers.h"
#include "i4min/error/i4_error.h"
#include "i4min/string/i4_str.h"
#include "i4min/string/i4_text.h"

namespace {

// Writers and readers share these names, so changing one makes keys already stored unreadable.
constexpr const char* kRoot = "RSAKey";
constexpr const char* kPubMod = "PubMod";
constexpr const char* kPrivSignExp = "PrivSignExp";
constexpr const char* kPrivEncrExp = "PrivEncrExp";
constexpr const char* kEncPrivSignExp = "EncPrivSignExp";
constexpr const char* kEncPrivEncrExp = "EncPrivEncrExp";
constexpr const char* kKeySalt = "KeySalt";
constexpr const char* kKeyR = "KeyR";

// Bytes that are wiped when they go.
struct SecureBytes {
    std::vector<uint8_t> bytes;
    explicit SecureBytes(size_t n = 0) : bytes(n) {}
    // Runs on early returns and exceptions as well, so no exit has to wipe by hand.
    ~SecureBytes() { wipe(); }
    // Covers the vector's present bytes only. Growing it could move the contents and leave the old
    // block unwiped, so the buffers are created at full size and never resized.
    void wipe()
    {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// A missing element or child reads as empty text, so callers can look at the first character
// without a null test.
const char* childText(const XMLNode* element, const char* name)
{
    const char* text = element ? element->getChildValue(name) : nullptr;
    return text ? text : "";
}

void decodeNumber(const char* text, std::vector<uint8_t>& out)
{
    base64Decode(text, out);
    // Afterwards the size is that of the number itself: 00 00 01 02 becomes 01 02.
    stripLeadingZeros(out);
}

// A decimal count of digits only; false when empty of digits, holding
// anything else, or past 32 bits.
bool parseRounds(const char* text, uint32_t& rounds)
{
    rounds = 0;
    if (!text[0]) return true;  // missing: 0
    uint64_t value = 0;
    for (const char* c = text; *c; c++) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + uint64_t(*c - '0');
        // Testing after each digit keeps the 64-bit value from overflowing. "4294967295" passes;
        // "4294967296" is refused at its last digit.
        if (value > UINT32_MAX) return false;
    }
    rounds = uint32_t(value);
    return true;
}

// Protects one exponent in a field of modulusBytes + 7 bytes; the cipher
// text, as a number, in base64. False when the cipher fails.
bool protectExponent(const BIGNUM* exponent, size_t modulusBytes, const char* passPhrase,
                     const std::vector<uint8_t>& salt, uint32_t rounds, i4_str& out)
{
    // The exponent fills the front of the field and the check text its end. For a 2048-bit modulus
    // that is 256 + 7 = 263 bytes.
    const size_t fieldBytes = modulusBytes + keyprotect::kCheckBytes;
    SecureBytes plain(fieldBytes);
    // The exponent is padded on the left with zeros to the modulus width. An absent one leaves the
    // field all zero, which unprotectExponent reads back as absent.
    if (exponent && BN_bn2binpad(exponent, plain.bytes.data(), int(modulusBytes)) < 0) return false;
    std::memcpy(plain.bytes.data() + modulusBytes, keyprotect::kCheckText, keyprotect::kCheckBytes);
    std::vector<uint8_t> cipher(fieldBytes);
    if (!keyprotect::protect(true, plain.bytes.data(), fieldBytes, passPhrase, salt, rounds, cipher.data()))
        return false;
    // Leading zeros are dropped, as the cipher text is stored as a number. A 263-byte result that
    // begins with one zero byte is written as 262 bytes, and the reader puts the zero back.
    stripLeadingZeros(cipher);
    base64Encode(cipher.data(), cipher.size(), out);
    return true;
}

// Reads one protected exponent back: kRead with the exponent (null for an
// all-zero field), kDamaged or kWrongPassPhrase.
int unprotectExponent(const char* cipherText, size_t modulusBytes, const char* passPhrase,
                      const std::vector<uint8_t>& salt, uint32_t rounds, BNPtr& exponent)
{
    const size_t fieldBytes = modulusBytes + keyprotect::kCheckBytes;
    std::vector<uint8_t> cipher;
    decodeNumber(cipherText, cipher);
    // This also keeps the subtraction below from wrapping around. Shorter text is normal and gets
    // padded.
    if (cipher.size() > fieldBytes) return RSAKey::kDamaged;
    // The number was written without its leading zero bytes.
    cipher.insert(cipher.begin(), fieldBytes - cipher.size(), 0);
    SecureBytes plain(fieldBytes);
    if (!keyprotect::protect(false, cipher.data(), fieldBytes, passPhrase, salt, rounds, plain.bytes.data()))
        return RSAKey::kDamaged;
    // The check text comes back only when the field was deciphered with the matching pass phrase,
    // salt and round count. A mismatch is reported as a wrong pass phrase, whatever caused it.
    if (std::memcmp(plain.bytes.data() + modulusBytes, keyprotect::kCheckText, keyprotect::kCheckBytes) != 0)
        return RSAKey::kWrongPassPhrase;
    exponent.reset(BN_bin2bn(plain.bytes.data(), int(modulusBytes), nullptr));
    if (!exponent) return RSAKey::kDamaged;
    // Zero is no valid private exponent and stands for an absent one, so that key becomes public
    // again.
    if (BN_is_zero(exponent.get())) exponent.reset();
    return RSAKey::kRead;
}

}  // namespace

bool RSAKey::toXMLProtected(const char* passPhrase, XMLNode* parent)
{
    if (!signKey_ || !parent || !passPhrase || !passPhrase[0]) return false;
    BNPtr n = keyNumber(signKey_, OSSL_PKEY_PARAM_RSA_N);
    BNPtr signD = keyNumber(signKey_, OSSL_PKEY_PARAM_RSA_D);
    BNPtr encrD = keyNumber(encrKey_, OSSL_PKEY_PARAM_RSA_D);
    if (!n) return false;
    // Sets the width of both fields. The reader derives the same width from PubMod, so the two
    // have to agree.
    const size_t modulusBytes = size_t(BN_num_bytes(n.get()));
    // One salt and one round count serve both exponents, which is why each is written only once.
    const std::vector<uint8_t> salt = keyprotect::makeSalt();
    const uint32_t rounds = keyprotect::processRounds();
    i4_str signText, encrText, modText, saltText, roundsText;
    // A key without private exponents still gets both fields, holding protected zeros. All text is
    // prepared before the element is made, so a cipher failure leaves the parent unchanged.
    if (!protectExponent(signD.get(), modulusBytes, passPhrase, salt, rounds, signText) ||
        !protectExponent(encrD.get(), modulusBytes, passPhrase, salt, rounds, encrText))
        return false;
    numberToText(n.get(), true, modText);
    base64Encode(salt.data(), salt.size(), saltText);
    roundsText.sprintf("%u", rounds);

    auto* element = new XMLNode(kRoot, parent);
    element->setChildValue(kEncPrivSignExp, signText.c_str());
    element->setChildValue(kEncPrivEncrExp, encrText.c_str());
    element->setChildValue(kPubMod, modText.c_str());
    element->setChildValue(kKeySalt, saltText.c_str());
    element->setChildValue(kKeyR, roundsText.c_str());
    return true;
}

bool RSAKey::toXMLTextProtected(const char* passPhrase, i4_str& out)
{
    // A temporary parent for the new element; only that child is written, so the holder's name
    // does not reach the output.
    XMLNode holder("holder");
    if (!toXMLProtected(passPhrase, &holder)) return false;
    holder.getChildAt(0)->writeToString(out);
    return true;
}

int RSAKey::fromXMLProtected(const char* passPhrase, const XMLNode* element)
{
    std::vector<uint8_t> salt;
    decodeNumber(childText(element, kKeySalt), salt);
    // Salt, round count and modulus are checked before any deciphering, so malformed input is
    // turned away cheaply.
    if (!keyprotect::isFullSalt(salt)) return kBadSalt;
    uint32_t rounds = 0;
    // A missing count passes as 0. The upper limit keeps a stored number from demanding an
    // unbounded amount of work.
    if (!parseRounds(childText(element, kKeyR), rounds) || rounds > keyprotect::maxRounds()) return kDamaged;

    std::vector<uint8_t> modulus;
    // Stripping the zeros matters here: an extra leading byte would widen the fields and put the
    // check text in the wrong place.
    decodeNumber(childText(element, kPubMod), modulus);
    if (modulus.empty() || modulus.size() > size_t(kMaxModulusBits / 8)) return kDamaged;

    // The exponents are collected here first, so a damaged field or wrong pass phrase returns with
    // the current key untouched.
    RSAKeyNumbers numbers;
    int result = unprotectExponent(childText(element, kEncPrivSignExp), modulus.size(), passPhrase, salt,
                                   rounds, numbers.signD);
    if (result != kRead) return result;
    result = unprotectExponent(childText(element, kEncPrivEncrExp), modulus.size(), passPhrase, salt, rounds,
                               numbers.encrD);
    if (result != kRead) return result;
    numbers.n.reset(BN_bin2bn(modulus.data(), int(modulus.size()), nullptr));
    setFromNumbers(numbers);
    return kRead;
}

int RSAKey::fromXMLTextProtected(const char* passPhrase, const char* text)
{
    XMLNode root;
    try {
        XMLParser parser;
        parser.setStrict(true);
        // The null test comes first, so the parser is not given a null text. The root's name is
        // compared without regard to case.
        if (!text || !parser.parseInto(text, &root) || i4_stricmp(root.getName(), kRoot) != 0) {
            clear();
            return kNotAKey;
        }
    } catch (const i4_err&) {
        clear();
        return kNotAKey;
    }
    // From here on a bad salt, damage or a wrong pass phrase is returned without clearing the key,
    // unlike the kNotAKey results above.
    return fromXMLProtected(passPhrase, &root);
}

bool RSAKey::toXML(XMLNode* parent)
{
    if (!signKey_ || !encrKey_ || !parent) return false;
    i4_secureStr text;  // holds the private exponents on their way
    auto* element = new XMLNode(kRoot, parent);
    getModulusText(text, false);
    element->setChildValue(kPubMod, text.c_str());
    getSignExpText(text, false);
    // The same string is reused for each number, and the getter leaves it empty when the exponent
    // is absent. That keeps a public key's element down to PubMod.
    if (!text.isEmpty()) element->setChildValue(kPrivSignExp, text.c_str());
    getEncrExpText(text, false);
    if (!text.isEmpty()) element->setChildValue(kPrivEncrExp, text.c_str());
    return true;
}

bool RSAKey::toXMLText(i4_str& out)
{
    XMLNode holder("holder");
    if (!toXML(&holder)) return false;
    holder.getChildAt(0)->writeToString(out);
    return true;
}

void RSAKey::fromXML(const XMLNode* element)
{
    const char* modulus = childText(element, kPubMod);
    const char* signExp = childText(element, kPrivSignExp);
    const char* encrExp = childText(element, kPrivEncrExp);
    // One exponent is enough to take the second path; the other is then passed as empty text and
    // its key stays public.
    if (!signExp[0] && !encrExp[0])
        setPublicKey(modulus, false);
    else
        setKey(modulus, signExp, encrExp, false);
}

bool RSAKey::fromXMLText(const char* text)
{
    try {
        XMLNode root;
        XMLParser parser;
        parser.setStrict(true);
        if (text && parser.parseInto(text, &root) && i4_stricmp(root.getName(), kRoot) == 0) {
            // Refused numbers raise from here, and the handler below leads them to the same
            // clear-and-false ending as text that does not parse.
            fromXML(&root);
            return true;
        }
    } catch (const i4_err&) {
    }
    clear();
    return false;
}
