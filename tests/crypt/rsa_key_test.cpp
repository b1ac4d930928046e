/*
 * Tests RSAKey against itself, against raw big-number arithmetic and against the openssl command
 * line tool. One modulus serves two exponent pairs, 3 for signatures and 5 for encryption, and
 * much of the file makes sure the two are not mixed up. The remaining tests cover the XML, text
 * and byte forms, and the rule that a key which fails to load ends up empty. All tests share one
 * generated pair and work on an assigned copy where they need to change it.
 */
#include "crypt/RSAKey.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openssl/bn.h>

#include "CryptTestKit.h"
#include "TempDir.h"
#include "core/hash/MD4.h"
#include "core/xml/XMLNode.h"
#include "core/xml/XMLParser.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/string/i4_str.h"

using namespace crypttest;

namespace {

// One 2048-bit pair per test program.
const RSAKey& key2048()
{
    // Built on first use and kept for the whole program. It is handed out as const because later
    // tests compare their results with it.
    static RSAKey* key = [] {
        auto* k = new RSAKey();
        k->generateKey();
        return k;
    }();
    return *key;
}

struct Texts {
    std::string modulus, signExp, encrExp;
};

// Passing false selects hexadecimal, the form that BN_hex2bn and the PEM helper are given.
Texts hexTexts(const RSAKey& key)
{
    i4_str m, s, e;
    key.getModulusText(m, false);
    key.getSignExpText(s, false);
    key.getEncrExpText(e, false);
    return {m.c_str(), s.c_str(), e.c_str()};
}

BIGNUM* fromHex(const std::string& hex)
{
    // With a null pointer BN_hex2bn allocates the number itself, and the caller has to free it.
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, hex.c_str());
    return n;
}

// Whether m^(e*d) = m (mod n) for a few random m: d inverts e.
bool invertsExponent(const std::string& nHex, const std::string& dHex, unsigned e)
{
    // Small example: with n = 33, e = 3 and d = 7, m = 2 gives c = 8, and 8^7 mod 33 is 2 again.
    // An unrelated d would fail for nearly all m, so four random values are enough.
    BIGNUM *n = fromHex(nHex), *d = fromHex(dHex), *m = BN_new(), *c = BN_new(), *back = BN_new(),
           *eBN = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_set_word(eBN, e);
    bool ok = true;
    for (int i = 0; i < 4 && ok; i++) {
        BN_rand_range(m, n);
        ok = BN_mod_exp(c, m, eBN, n, ctx) == 1 && BN_mod_exp(back, c, d, n, ctx) == 1 && BN_cmp(back, m) == 0;
    }
    BN_free(n);
    BN_free(d);
    BN_free(m);
    BN_free(c);
    BN_free(back);
    BN_free(eBN);
    BN_CTX_free(ctx);
    return ok;
}

}  // namespace

TEST(RSAKey, GeneratedPairSharesOneModulusWithExponentsThreeAndFive)
{
    const RSAKey& key = key2048();
    EXPECT_EQ(key.size(), 256);
    // PKCS#1 v1.5 padding takes at least 11 bytes: 256 - 11 = 245.
    EXPECT_EQ(key.maxPlainLength(), 245);
    EXPECT_TRUE(key.hasPrivate());
    const Texts t = hexTexts(key);
    ASSERT_EQ(t.modulus.size(), 512u);
    EXPECT_NE(t.signExp, t.encrExp);
    EXPECT_TRUE(invertsExponent(t.modulus, t.signExp, 3));
    EXPECT_TRUE(invertsExponent(t.modulus, t.encrExp, 5));
    // The signing exponent must not undo 5, or the two pairs would not be distinct.
    EXPECT_FALSE(invertsExponent(t.modulus, t.signExp, 5));

    RSAKey none;
    // Without a key both sizes are -1, not 0, so callers have to test before using them as a
    // length.
    EXPECT_EQ(none.size(), -1);
    EXPECT_EQ(none.maxPlainLength(), -1);
    EXPECT_FALSE(none.hasKey());
}

TEST(RSAKey, EncryptsAndDecryptsBothWaysUpToTheLargestPlainText)
{
    RSAKey key;
    key.assign(key2048());
    // The smallest text, a middle one and the largest that fits beside the padding.
    for (size_t length : {size_t(1), size_t(100), size_t(245)}) {
        std::vector<uint8_t> plain(length), cipher(256), back(256);
        for (size_t i = 0; i < length; i++) plain[i] = uint8_t(i * 7 + 1);
        // Both lengths go in as the buffer's capacity and come back as the number of bytes
        // written.
        size_t cipherLength = cipher.size(), backLength = back.size();
        EXPECT_EQ(key.encryptPublic(plain.data(), length, cipher.data(), cipherLength), 256);
        EXPECT_EQ(key.decryptPrivate(cipher.data(), cipherLength, back.data(), backLength), int(length));
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + ptrdiff_t(backLength)), plain);

        // The first round trip shrank backLength to the plain length, so the capacities are set
        // again before the buffers are reused.
        cipherLength = cipher.size();
        backLength = back.size();
        EXPECT_EQ(key.encryptPrivate(plain.data(), length, cipher.data(), cipherLength), 256);
        EXPECT_EQ(key.decryptPublic(cipher.data(), cipherLength, back.data(), backLength), int(length));
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + ptrdiff_t(backLength)), plain);
    }

    // One byte too many: an error with the operation's name, nothing written,
    // the key kept.
    std::vector<uint8_t> big(246, 1), out(256);
    size_t outLength = out.size();
    // rfind with position 0 tests for a prefix only; the rest of the message comes from the
    // library and is not compared.
    EXPECT_EQ(raisedText([&] { key.encryptPublic(big.data(), big.size(), out.data(), outLength); })
                  .rfind("SSL error in encryptPublic: ", 0),
              0u);
    EXPECT_EQ(outLength, 0u);
    EXPECT_TRUE(key == key2048());

    // A damaged cipher text is refused the same way.
    std::vector<uint8_t> junk(256, 0x55);
    outLength = out.size();
    EXPECT_EQ(raisedText([&] { key.decryptPrivate(junk.data(), junk.size(), out.data(), outLength); })
                  .rfind("SSL error in decryptPrivate: ", 0),
              0u);
    EXPECT_TRUE(key.hasPrivate());
}

TEST(RSAKey, SignatureVerifiesWithTheCommandLineToolUnderExponentThree)
{
    TempDir dir;
    RSAKey key;
    key.assign(key2048());
    const std::string data = "a record worth signing\n";
    std::vector<uint8_t> signature(256);
    size_t length = signature.size();
    ASSERT_EQ(key.sign(data.data(), data.size(), signature.data(), length), 256);
    EXPECT_TRUE(key.verify(data.data(), data.size(), signature.data(), length));
    // Only the data differs here; the signature and its length are the ones accepted just before.
    EXPECT_FALSE(key.verify("another", 7, signature.data(), length));

    writeFile(dir.file("data"), data);
    writeFile(dir.file("sig"), std::string(signature.begin(), signature.end()));
    // The tool gets nothing but the modulus and the exponent 3, so its agreement shows that the
    // signature is a standard SHA-1 one and not merely one our own verify accepts.
    ASSERT_TRUE(writePublicPem(dir.path(), hexTexts(key).modulus, 3, dir.file("pub.pem")));
    const CommandResult checked = run("openssl dgst -sha1 -verify " + dir.file("pub.pem") + " -signature " +
                                      dir.file("sig") + " " + dir.file("data"));
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_NE(checked.output.find("Verified OK"), std::string::npos) << checked.output;

    // Under exponent 5 the same signature is not valid.
    ASSERT_TRUE(writePublicPem(dir.path(), hexTexts(key).modulus, 5, dir.file("pub5.pem")));
    // The modulus is the same, so the exponent alone makes the tool refuse.
    EXPECT_NE(run("openssl dgst -sha1 -verify " + dir.file("pub5.pem") + " -signature " + dir.file("sig") +
                  " " + dir.file("data"))
                  .status,
              0);
}

TEST(RSAKey, VerifiesASignatureMadeByTheCommandLineTool)
{
    TempDir dir;
    const std::string priv = dir.file("priv.pem"), data = dir.file("data"), sig = dir.file("sig");
    // The public exponent has to be 3: setPublicKey below takes only a modulus, and verify works
    // under 3.
    ASSERT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3 "
                  "-out " + priv).status,
              0);
    writeFile(data, "signed outside\n");
    ASSERT_EQ(run("openssl dgst -sha1 -sign " + priv + " -out " + sig + " " + data).status, 0);
    CommandResult modulus = run("openssl rsa -in " + priv + " -noout -modulus");
    ASSERT_EQ(modulus.output.rfind("Modulus=", 0), 0u) << modulus.output;
    // Skips the 8 characters of "Modulus="; the loop below then strips the line end, which is not
    // part of the number.
    std::string hex = modulus.output.substr(8);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();

    RSAKey key;
    key.setPublicKey(hex.c_str(), false);
    const std::string signature = readFile(sig);
    // 15 counts the 14 visible characters and the line break that was signed with them.
    EXPECT_TRUE(key.verify("signed outside\n", 15, signature.data(), signature.size()));
    EXPECT_FALSE(key.verify("signed outsidE\n", 15, signature.data(), signature.size()));
    std::string damaged = signature;
    // A single flipped bit in the signature has to be enough for a refusal.
    damaged[10] ^= 1;
    EXPECT_FALSE(key.verify("signed outside\n", 15, damaged.data(), damaged.size()));
}

TEST(RSAKey, DecryptsWhatTheCommandLineToolEncryptedUnderExponentFive)
{
    TempDir dir;
    RSAKey key;
    key.assign(key2048());
    // Encrypting under 5 matches the private exponent that decryptPrivate uses; a key file with 3
    // would not decrypt.
    ASSERT_TRUE(writePublicPem(dir.path(), hexTexts(key).modulus, 5, dir.file("pub5.pem")));
    writeFile(dir.file("plain"), "for the encryption key");
    ASSERT_EQ(run("openssl pkeyutl -encrypt -pubin -inkey " + dir.file("pub5.pem") + " -pkeyopt rsa_padding_mode:pkcs1"
                  " -in " + dir.file("plain") + " -out " + dir.file("cipher")).status,
              0);
    const std::string cipher = readFile(dir.file("cipher"));
    std::vector<uint8_t> back(256);
    size_t length = back.size();
    // The result is the plain length, 22 characters, although the buffer has room for 256.
    ASSERT_EQ(key.decryptPrivate(cipher.data(), cipher.size(), back.data(), length), 22);
    EXPECT_EQ(std::string(back.begin(), back.begin() + 22), "for the encryption key");
}

TEST(RSAKey, PublicOnlyKeyWritesOnlyPubModAndReadsBack)
{
    RSAKey key;
    key.assign(key2048());
    key.makePublic();
    EXPECT_FALSE(key.hasPrivate());
    EXPECT_TRUE(key.sameModulus(key2048()));
    // Equality also compares the private part, so sameModulus is the test to use when only the
    // public key matters.
    EXPECT_FALSE(key == key2048());

    i4_str text;
    ASSERT_TRUE(key.toXMLText(text));
    XMLParser parser;
    XMLNode* root = parser.parse(text.c_str());
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->getName(), "RSAKey");
    // A single child shows that no private exponent, not even an empty element, is written for a
    // public key.
    ASSERT_EQ(root->childCount(), 1u);
    EXPECT_STREQ(root->getChildAt(0)->getName(), "PubMod");
    EXPECT_EQ(std::string(root->getChildAt(0)->getValue()), hexTexts(key2048()).modulus);

    RSAKey back;
    ASSERT_TRUE(back.fromXMLText(text.c_str()));
    EXPECT_TRUE(back == key);
    EXPECT_FALSE(back.hasPrivate());

    // The same through setPublicKey, base64 this time.
    i4_str modulus64;
    key2048().getModulusText(modulus64, true);
    RSAKey fromText;
    fromText.setPublicKey(modulus64.c_str(), true);
    EXPECT_TRUE(fromText == key);

    // A public key cannot decrypt.
    std::vector<uint8_t> in(256, 1), out(256);
    size_t length = out.size();
    // The content of the block does not matter, since the private exponent is gone.
    EXPECT_NE(raisedText([&] { key.decryptPrivate(in.data(), in.size(), out.data(), length); }), "");
}

TEST(RSAKey, PlainXMLRoundTripsAndRefusesOtherDocuments)
{
    RSAKey key;
    key.assign(key2048());
    i4_str text;
    ASSERT_TRUE(key.toXMLText(text));
    EXPECT_NE(std::string(text.c_str()).find("<PrivSignExp>" + hexTexts(key).signExp + "</PrivSignExp>"),
              std::string::npos);
    RSAKey back;
    ASSERT_TRUE(back.fromXMLText(text.c_str()));
    EXPECT_TRUE(back == key2048());

    // Each text breaks one rule: the root's name, an odd modulus, hexadecimal digits, an exponent
    // below the modulus, the presence of PubMod, a closed document, and XML at all.
    struct Case {
        const char* text;
    } refused[] = {
        {"<Key><PubMod>C5</PubMod></Key>"},
        {"<RSAKey><PubMod>C4</PubMod></RSAKey>"},             // even modulus
        {"<RSAKey><PubMod>XYZ</PubMod></RSAKey>"},            // not hexadecimal
        {"<RSAKey><PubMod>C5</PubMod><PrivSignExp>C6</PrivSignExp></RSAKey>"},  // exponent past n
        {"<RSAKey></RSAKey>"},
        {"<RSAKey><PubMod>C5"},
        {"not xml"},
    };
    for (const Case& c : refused) {
        RSAKey k;
        // Starts from a full key, so that the check below proves the old key was dropped and not
        // just left unset.
        k.assign(key2048());
        EXPECT_FALSE(k.fromXMLText(c.text)) << c.text;
        EXPECT_FALSE(k.hasKey()) << c.text;
    }
    RSAKey lower;
    // The root's name and the hex digits are accepted in lower case too. With a modulus of one
    // byte the key id is that byte, 0xC5.
    EXPECT_TRUE(lower.fromXMLText("<rsakey><PubMod>c5</PubMod></rsakey>"));
    EXPECT_EQ(lower.keyId(), 0xC5u);

    RSAKey none;
    XMLNode parent("p");
    // Without a key there is nothing to write, and the parent must not be left with an empty
    // element.
    EXPECT_FALSE(none.toXML(&parent));
    EXPECT_EQ(parent.childCount(), 0u);
}

TEST(RSAKey, SetKeyFailuresRaiseTheirTextAndClearTheKey)
{
    // In order: an empty modulus, one, a negative one, a zero exponent, an exponent equal to the
    // modulus, and a trailing space after the digits. Each row starts from a valid key, so hasKey
    // shows that the failure cleared it.
    struct Case {
        const char *modulus, *signExp, *encrExp;
    } cases[] = {
        {"", "", ""}, {"1", "", ""}, {"-C5", "", ""}, {"C5", "0", "3"}, {"C5", "3", "C5"}, {"C5", "3 ", "3"},
    };
    for (const Case& c : cases) {
        RSAKey key;
        key.assign(key2048());
        const std::string text = raisedText([&] { key.setKey(c.modulus, c.signExp, c.encrExp, false); });
        EXPECT_EQ(text.rfind("SSL error in setKey: ", 0), 0u) << c.modulus << " " << text;
        EXPECT_FALSE(key.hasKey());
    }
    // A hex digit holds 4 bits, so two digits more than the limit make a modulus 8 bits too long.
    std::string big(RSAKey::kMaxModulusBits / 4 + 2, 'F');
    RSAKey key;
    EXPECT_NE(raisedText([&] { key.setPublicKey(big.c_str(), false); }), "");
}

TEST(RSAKey, ByteFormKeyIdAndModulusHash)
{
    RSAKey key;
    key.assign(key2048());
    i4SelfCleaningRamFile out;
    ASSERT_TRUE(key.writeBytes(&out));
    // A 2-byte count followed by the 256 modulus bytes; the private exponents are not part of this
    // form.
    ASSERT_EQ(out.size(), 258);
    const uint8_t* bytes = out.memoryAt(0);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x01);  // 256, little-endian
    const std::string modulus = hexTexts(key).modulus;
    std::string lower = modulus;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(toHex(std::string(reinterpret_cast<const char*>(bytes + 2), 256)), lower);
    // The id is the first four modulus bytes with the highest first: C5 01 02 03 would give
    // 0xC5010203. The count in front is little-endian, so the two orders must not be confused.
    const uint32_t id = (uint32_t(bytes[2]) << 24) | (uint32_t(bytes[3]) << 16) | (uint32_t(bytes[4]) << 8) | bytes[5];
    EXPECT_EQ(key.keyId(), id);
    // The hash runs over the hexadecimal text as getModulusText gives it, not over the raw bytes,
    // so another letter case would give another hash.
    EXPECT_TRUE(key.hashModulus() == md4HashString(modulus.c_str()));

    // The cast only satisfies the constructor's pointer type; the bytes are just read here.
    i4_ram_file_class in(const_cast<uint8_t*>(bytes), out.size(), 0);
    RSAKey back;
    ASSERT_TRUE(back.readBytes(&in));
    EXPECT_TRUE(back.sameModulus(key));
    EXPECT_FALSE(back.hasPrivate());

    // Short input and a count of zero are refused.
    for (int64_t cut : {int64_t(1), int64_t(100), int64_t(257)}) {
        i4_ram_file_class shortIn(const_cast<uint8_t*>(bytes), cut, 0);
        RSAKey k;
        EXPECT_FALSE(k.readBytes(&shortIn)) << cut;
        EXPECT_FALSE(k.hasKey());
    }
    uint8_t zero[2] = {0, 0};
    i4_ram_file_class zeroIn(zero, 2, 0);
    EXPECT_FALSE(back.readBytes(&zeroIn));
}

TEST(RSAKey, AssignAndCloneCopyEveryNumber)
{
    RSAKey copy;
    copy.assign(key2048());
    EXPECT_TRUE(copy == key2048());
    RSAKey* clone = copy.clone();
    EXPECT_TRUE(*clone == copy);
    // Changing the original must not reach the clone, which shows that the two share no numbers.
    copy.makePublic();
    EXPECT_TRUE(clone->hasPrivate());
    EXPECT_FALSE(*clone == copy);
    // The caller owns what clone returns.
    delete clone;

    RSAKey empty;
    copy.assign(empty);
    EXPECT_FALSE(copy.hasKey());
    // Two keys without numbers count as equal.
    EXPECT_TRUE(copy == empty);
}
