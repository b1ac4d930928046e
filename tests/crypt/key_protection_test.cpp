// Pass-phrase protection of private exponents, checked against the
// crypto library's command-line digest and its own low-level Blowfish.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include "crypt/KeyProtection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CryptTestKit.h"
#include "TempDir.h"
#include "core/xml/XMLNode.h"
#include "core/xml/XMLParser.h"
#include "crypt/BlowfishCFB.h"
#include "crypt/RSAKey.h"
#include "i4min/error/i4_error.h"
#include "i4min/string/i4_str.h"

using namespace crypttest;

namespace {

constexpr const char* kPhrase = "correct horse";

// A parsed protected form whose children can be read and replaced.
struct ProtectedForm {
    XMLNode root{"RSAKey"};

    // The key adds its form as a child of holder, which dies with this constructor; assign brings
    // that child into root so its fields can be read and changed later.
    explicit ProtectedForm(RSAKey& key, const char* phrase = kPhrase)
    {
        XMLNode holder("holder");
        EXPECT_TRUE(key.toXMLProtected(phrase, &holder));
        root.assign(*holder.getChildAt(0));
    }
    // A missing child reads as an empty string, so callers can't tell it from an empty one.
    std::string get(const char* name) const
    {
        const char* v = root.getChildValue(name);
        return v ? v : "";
    }
    void set(const char* name, const std::string& value) { root.setChildValue(name, value.c_str()); }
};

// The false asks for hexadecimal; with true the same getters give base64, as the digest chain test
// uses them.
std::string exponentHex(const RSAKey& key, bool sign)
{
    i4_str text;
    sign ? key.getSignExpText(text, false) : key.getEncrExpText(text, false);
    return text.c_str();
}

// The exponents are compared as text as well, so a failure prints both values and shows which
// exponent differs.
void expectSameExponents(const RSAKey& a, const RSAKey& b)
{
    EXPECT_EQ(exponentHex(a, true), exponentHex(b, true));
    EXPECT_EQ(exponentHex(a, false), exponentHex(b, false));
    EXPECT_TRUE(a == b);
}

// The caller owns the key. 512 bits keeps generation quick, since several tests need fresh keys.
RSAKey* smallKey()
{
    auto* key = new RSAKey(512);
    key->generateKey();
    return key;
}

std::string modulusHex(const RSAKey& key)
{
    i4_str text;
    key.getModulusText(text, false);
    return text.c_str();
}

}  // namespace

TEST(KeyProtection, GeneratedKeysRoundTripUnderTheirPassPhrase)
{
    // The clock must be set before the first protection, because the round count is measured once
    // per process and then kept. At 250 ms a reading it comes to 4.
    useQuickRounds();
    for (int i = 0; i < 12; i++) {
        std::unique_ptr<RSAKey> key(smallKey());
        i4_str text;
        ASSERT_TRUE(key->toXMLTextProtected(kPhrase, text));
        RSAKey back;
        ASSERT_EQ(back.fromXMLTextProtected(kPhrase, text.c_str()), RSAKey::kRead);
        expectSameExponents(back, *key);
        EXPECT_TRUE(back.hasPrivate());
    }
}

// The encrypted field has a fixed length whatever the exponent's size, so padding has to vanish
// again on reading. With a 128-digit modulus the second case has exponents of 126 and 124 digits,
// that is 63 and 62 bytes. Both keys print through the same getters, so the spelling of "03" or
// "1" in the input doesn't matter.
TEST(KeyProtection, ExponentsShorterThanTheModulusComeBackWhole)
{
    useQuickRounds();
    std::unique_ptr<RSAKey> base(smallKey());
    const std::string n = modulusHex(*base);
    // Exponents of 1 byte, of one and of two bytes fewer than the modulus, a
    // leading zero nibble, and the full length.
    const std::string cases[][2] = {
        {"1F", "03"},
        {std::string(n.size() - 2, '7'), std::string(n.size() - 4, 'A')},
        {"0" + std::string(n.size() - 1, '1'), "1"},
        {exponentHex(*base, true), exponentHex(*base, false)},
    };
    for (const auto& c : cases) {
        RSAKey key(512);
        key.setKey(n.c_str(), c[0].c_str(), c[1].c_str(), false);
        i4_str text;
        ASSERT_TRUE(key.toXMLTextProtected(kPhrase, text));
        RSAKey back;
        ASSERT_EQ(back.fromXMLTextProtected(kPhrase, text.c_str()), RSAKey::kRead) << c[0];
        expectSameExponents(back, key);
    }

    // A public key protects nothing and reads back as a public key.
    RSAKey pub;
    pub.setPublicKey(n.c_str(), false);
    i4_str text;
    ASSERT_TRUE(pub.toXMLTextProtected(kPhrase, text));
    RSAKey back;
    ASSERT_EQ(back.fromXMLTextProtected(kPhrase, text.c_str()), RSAKey::kRead);
    EXPECT_TRUE(back == pub);
    EXPECT_FALSE(back.hasPrivate());
}

TEST(KeyProtection, CipherTextWithLeadingZeroBytesReadsBack)
{
    useQuickRounds();
    std::unique_ptr<RSAKey> key(smallKey());
    // For a 512-bit key this is 64 + 7 = 71 bytes. The base64 drops leading zero bytes, so a
    // decoded size below 71 means the cipher text began with a zero.
    const size_t field = size_t(key->size()) + keyprotect::kCheckBytes;
    // Each form gets a new salt and so a new cipher text. Either of two fields starts with a zero
    // byte about once in 128 forms, so 20000 attempts practically always meet one; the test ends
    // at the first.
    for (int attempt = 0; attempt < 20000; attempt++) {
        ProtectedForm form(*key);
        const bool shortSign = fromBase64(form.get("EncPrivSignExp").c_str()).size() < field;
        const bool shortEncr = fromBase64(form.get("EncPrivEncrExp").c_str()).size() < field;
        if (!shortSign && !shortEncr) continue;
        RSAKey back;
        ASSERT_EQ(back.fromXMLProtected(kPhrase, &form.root), RSAKey::kRead);
        expectSameExponents(back, *key);
        return;
    }
    FAIL() << "no cipher text with a leading zero byte came up";
}

TEST(KeyProtection, ResultsForWrongPassPhraseBadSaltDamageAndOtherDocuments)
{
    useQuickRounds();
    std::unique_ptr<RSAKey> key(smallKey());
    std::unique_ptr<RSAKey> other(smallKey());
    const ProtectedForm good(*key);

    std::string salt = fromBase64(good.get("KeySalt").c_str());
    ASSERT_EQ(salt.size(), 32u);
    // With the top bit set, the 32 bytes are a number of exactly 256 bits, the length the salt
    // cases below vary by one bit or one byte.
    ASSERT_TRUE(uint8_t(salt[0]) & 0x80);
    std::string salt255 = salt;
    // Clears the top bit and sets the next one: 0xC3 becomes 0x43. The salt keeps its 32 bytes but
    // is a 255-bit number, so a check of the byte count alone would let it through.
    salt255[0] = char((uint8_t(salt255[0]) & 0x7F) | 0x40);
    const std::string field = fromBase64(good.get("EncPrivSignExp").c_str());

    // Faults visible before decryption, such as a field one byte too long or a bad round count,
    // give kDamaged. Those that only yield a wrong decryption, such as 5 rounds instead of 4 or a
    // field of the right length filled with 'x', can't be told from a wrong pass phrase. The
    // changed field is the second one, so the check must cover both. maxRounds is widened to 64
    // bits before adding 1, so the sum can't wrap.
    struct Case {
        const char* what;
        const char* child;
        std::string value;
        const char* phrase;
        int result;
    } cases[] = {
        {"wrong pass phrase", nullptr, "", "incorrect horse", RSAKey::kWrongPassPhrase},
        {"255-bit salt", "KeySalt", toBase64(salt255), kPhrase, RSAKey::kBadSalt},
        {"salt of 31 bytes", "KeySalt", toBase64(salt.substr(1)), kPhrase, RSAKey::kBadSalt},
        {"257-bit salt", "KeySalt", toBase64("\x01" + salt), kPhrase, RSAKey::kBadSalt},
        {"no salt", "KeySalt", "", kPhrase, RSAKey::kBadSalt},
        {"field too long", "EncPrivSignExp", toBase64("\x01" + field), kPhrase, RSAKey::kDamaged},
        {"no modulus", "PubMod", "", kPhrase, RSAKey::kDamaged},
        {"rounds not a number", "KeyR", "4x", kPhrase, RSAKey::kDamaged},
        {"rounds past the limit", "KeyR", std::to_string(uint64_t(keyprotect::maxRounds()) + 1), kPhrase,
         RSAKey::kDamaged},
        {"empty pass phrase", nullptr, "", "", RSAKey::kDamaged},
        {"other rounds", "KeyR", "5", kPhrase, RSAKey::kWrongPassPhrase},
        {"changed field", "EncPrivEncrExp", toBase64(std::string(field.size(), 'x')), kPhrase,
         RSAKey::kWrongPassPhrase},
    };
    for (const Case& c : cases) {
        // Every case changes its own copy, so one fault never carries over into the next.
        ProtectedForm form = good;
        if (c.child) form.set(c.child, c.value);
        RSAKey target;
        // Starting from a different key makes a partial overwrite visible: the target must still
        // equal other after the refusal.
        target.assign(*other);
        EXPECT_EQ(target.fromXMLProtected(c.phrase, &form.root), c.result) << c.what;
        // A refused form leaves the key as it was.
        EXPECT_TRUE(target == *other) << c.what;
    }

    RSAKey target;
    target.assign(*other);
    // Unlike the refusals above, text that holds no complete RSAKey element empties the target:
    // here the root has another name, and below the document is cut off.
    EXPECT_EQ(target.fromXMLTextProtected(kPhrase, "<Key><PubMod>AA</PubMod></Key>"), RSAKey::kNotAKey);
    EXPECT_FALSE(target.hasKey());
    // The previous call emptied the target, so it is filled again to show that this one clears it
    // too.
    target.assign(*other);
    EXPECT_EQ(target.fromXMLTextProtected(kPhrase, "<RSAKey><PubMod>"), RSAKey::kNotAKey);
    EXPECT_FALSE(target.hasKey());

    // Nothing is written without a pass phrase.
    XMLNode parent("p");
    EXPECT_FALSE(key->toXMLProtected("", &parent));
    EXPECT_EQ(parent.childCount(), 0u);
}

TEST(KeyProtection, DigestChainAndCipherMatchIndependentImplementations)
{
    useQuickRounds();
    TempDir dir;
    RSAKey key;
    key.generateKey();  // 2048 bits: the field is 263 bytes
    ProtectedForm form(key);
    // The loop below repeats the digest exactly four times, so it only matches a form made with
    // that count.
    ASSERT_EQ(form.get("KeyR"), "4");
    const std::string salt = fromBase64(form.get("KeySalt").c_str());
    const size_t modulusBytes = 256, fieldBytes = modulusBytes + 7;

    // The chain, step by step through the command-line digest.
    std::string digest(20, '\0');
    // Each round hashes the previous digest, the pass phrase without its terminator, and the salt,
    // in that order; the first round starts from 20 zero bytes.
    for (int round = 0; round < 4; round++) {
        writeFile(dir.file("step"), digest + kPhrase + salt);
        CommandResult step = run("openssl dgst -sha1 -binary " + dir.file("step"));
        ASSERT_EQ(step.status, 0);
        // run also collects standard error, so the size check catches a warning mixed into the 20
        // digest bytes.
        ASSERT_EQ(step.output.size(), 20u);
        digest = step.output;
    }

    // The field, through the library's own low-level Blowfish with the whole
    // 20-byte digest as key.
    BF_KEY bfKey;
    BF_set_key(&bfKey, 20, reinterpret_cast<const unsigned char*>(digest.data()));
    for (const char* child : {"EncPrivSignExp", "EncPrivEncrExp"}) {
        std::string cipher = fromBase64(form.get(child).c_str());
        ASSERT_LE(cipher.size(), fieldBytes);
        // Puts back the leading zero bytes that base64 dropped: 262 decoded bytes get one in
        // front. Without this every byte would be decrypted at the wrong offset.
        cipher.insert(0, fieldBytes - cipher.size(), '\0');
        std::string plain(fieldBytes, '\0');
        // Decryption updates iv and num as it goes, and each field was encrypted from a fresh
        // start, so both are reset for each child.
        unsigned char iv[8] = {};
        int num = 0;
        BF_cfb64_encrypt(reinterpret_cast<const unsigned char*>(cipher.data()),
                         reinterpret_cast<unsigned char*>(plain.data()), long(fieldBytes), &bfKey, iv, &num,
                         BF_DECRYPT);
        // The field ends in "worked" and its terminating zero; the explicit length 7 keeps that
        // zero in the string.
        EXPECT_EQ(plain.substr(modulusBytes), std::string("worked\0", 7)) << child;
        i4_str exponent;
        std::string(child) == "EncPrivSignExp" ? key.getSignExpText(exponent, true)
                                               : key.getEncrExpText(exponent, true);
        std::string exponentBytes = fromBase64(exponent.c_str());
        // The exponent sits right-aligned in the field, so a 254-byte exponent is compared with
        // two zero bytes in front.
        exponentBytes.insert(0, modulusBytes - exponentBytes.size(), '\0');
        EXPECT_EQ(plain.substr(0, modulusBytes), exponentBytes) << child;
    }
}

TEST(KeyProtection, CipherModeMatchesTheCommandLineBlowfish)
{
    TempDir dir;
    // The command line takes 16-byte Blowfish keys only: the mode, the zero
    // initial vector and the offset are checked with one of those.
    const std::string key = "0123456789abcdef";
    std::string plain;
    // 263 is the field size of a 2048-bit key and no multiple of 8, so the last block is a partial
    // one of 7 bytes. The bytes run 7, 38, 69 and so on, wrapping at 256.
    for (int i = 0; i < 263; i++) plain.push_back(char(i * 31 + 7));
    std::string mine(plain.size(), '\0');
    ASSERT_TRUE(blowfishCFB64(true, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                              reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                              reinterpret_cast<uint8_t*>(mine.data())));
    writeFile(dir.file("plain"), plain);
    // OpenSSL 3 keeps Blowfish in its legacy provider, which has to be loaded by name; naming it
    // means the default one must be named too.
    CommandResult theirs = run("openssl enc -bf-cfb -provider legacy -provider default -K " + toHex(key) +
                               " -iv 0000000000000000 -in " + dir.file("plain") + " -out " + dir.file("cipher"));
    ASSERT_EQ(theirs.status, 0) << theirs.output;
    EXPECT_EQ(readFile(dir.file("cipher")), mine);

    std::string back(plain.size(), '\0');
    ASSERT_TRUE(blowfishCFB64(false, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                              reinterpret_cast<const uint8_t*>(mine.data()), mine.size(),
                              reinterpret_cast<uint8_t*>(back.data())));
    EXPECT_EQ(back, plain);
    // Blowfish needs a key of at least 32 bits, so 3 bytes are refused with false.
    EXPECT_FALSE(blowfishCFB64(true, reinterpret_cast<const uint8_t*>(key.data()), 3,
                               reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                               reinterpret_cast<uint8_t*>(mine.data())));
}

TEST(KeyProtection, RoundCountIsMeasuredOncePerProcessOverAboutOneSecond)
{
    struct Case {
        int64_t stepMs;
        uint32_t rounds;
    } cases[] = {{100, 10}, {250, 4}, {333, 4}, {1000, 1}, {2000, 1}};
    // Rounds are counted until 1000 ms have passed: at 333 ms three rounds reach only 999, so a
    // fourth is needed. A step of 2000 ms still counts one round.
    for (const Case& c : cases) {
        int64_t now = 0;
        EXPECT_EQ(keyprotect::measureRounds([&] { return now += c.stepMs; }), c.rounds) << c.stepMs;
    }

    // The counters are shared with the lambda because the installed clock can outlive this test.
    auto readings = std::make_shared<int>(0);
    auto now = std::make_shared<int64_t>(0);
    keyprotect::setRoundsClock([readings, now] {
        ++*readings;
        return *now += 100;
    });
    const uint32_t rounds = keyprotect::processRounds();
    // Run alone, this process measures now, with the clock above; after
    // another test it has measured already and the clock is never read.
    if (*readings > 0) {
        EXPECT_EQ(rounds, 10u);
    }
    const int afterMeasuring = *readings;
    std::unique_ptr<RSAKey> key(smallKey());
    ProtectedForm first(*key);
    ProtectedForm second(*key);
    // Protecting two forms must not read the clock again; both reuse the count already measured,
    // while each draws its own salt.
    EXPECT_EQ(*readings, afterMeasuring);
    EXPECT_EQ(first.get("KeyR"), std::to_string(rounds));
    EXPECT_EQ(second.get("KeyR"), std::to_string(rounds));
    EXPECT_NE(first.get("KeySalt"), second.get("KeySalt"));
}
