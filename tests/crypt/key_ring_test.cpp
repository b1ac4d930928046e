/*
 * Exercises KeyRing from end to end: adding, replacing and removing keys, change notices to the
 * current CryptUI, the text file it saves and loads, and the choice of key when a signed record is
 * verified. Most tests use random base64 moduli, since only the verifying tests need a real key
 * pair. Those share one generated pair, build a record that is signed halfway through its tags,
 * and then alter copies of it to see which changes break the signature. Files live in a TempDir
 * owned by the test, but the ring behind the UI is process-wide and has to be emptied by the test
 * that fills it.
 */
#include "crypt/KeyRing.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "CryptTestKit.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "core/records/Meta.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "crypt/CryptUI.h"
#include "crypt/RSAKey.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/string/i4_str.h"

using namespace crypttest;

namespace {

// Constructing one is enough to make it the current UI, so where it is declared in a test decides
// which ring calls it hears about.
class CountingUI : public CryptUI {
public:
    int changes = 0;
    void keyRingChanged() override { changes++; }
};

std::string nameAt(const KeyRing& ring, uint32_t i)
{
    const KeyStruct* entry = ring.entryAt(i);
    return entry ? entry->name().c_str() : "<none>";
}

// A 2048-bit signing key per test program.
RSAKey& signer()
{
    // Generating a pair is slow, so it happens once, on first use. The key is never deleted and is
    // handed to several tests by reference, so a test must not change it.
    static RSAKey* key = [] {
        auto* k = new RSAKey();
        k->generateKey();
        return k;
    }();
    return *key;
}

// Passing true selects base64, the form KeyRing::add takes; 256 modulus bytes become 344
// characters.
std::string keyTextOf(const RSAKey& key)
{
    i4_str text;
    key.getModulusText(text, true);
    return text.c_str();
}

MetaTag* stringTag(const char* name, const char* value)
{
    return MetaTag::makeTag(TAG_STRING, name, value);
}

// A record of the signer: "pkey" (flagged, the key id), two tags, the
// signature over them, then two more tags.
Meta signedRecord(RSAKey& key)
{
    Meta record;
    const i4_str pkey = MetaTag::makeFlaggedName(kTagFlagPublished, KeyRing::kKeyIdTag);
    // The key id is an unsigned 32-bit number while the integer tag is filled from an int32_t; the
    // cast keeps the bit pattern.
    int32_t id = int32_t(key.keyId());
    record.addTag(MetaTag::makeTag(TAG_INT, pkey.c_str(), &id));
    record.addTag(stringTag("name", "a signed file"));
    record.addTag(stringTag("size", "12345"));
    i4SelfCleaningRamFile bytes;
    // The record is serialised before the signature tag exists, so the signed bytes cover exactly
    // the key id, "name" and "size". Moving an addTag across this line changes what is signed and
    // breaks the tests that edit tags.
    EXPECT_TRUE(record.toNetwork(&bytes));
    std::vector<uint8_t> signature(size_t(key.size()));
    // Goes in as the buffer's capacity and comes back as the signature's length, which is then
    // used as the blob size.
    size_t length = signature.size();
    key.sign(bytes.memoryAt(0), size_t(bytes.size()), signature.data(), length);
    MetaBlob blob;
    blob.size = uint32_t(length);
    blob.bytes = signature.data();
    record.addTag(MetaTag::makeTag(TAG_BLOB, KeyRing::kSignatureTag, &blob));
    record.addTag(stringTag("comment", "added after signing"));
    record.addTag(stringTag("rating", "5"));
    return record;
}

}  // namespace

TEST(KeyRing, AddRefusesOtherLengthsAndReplacesASameKeyAtTheEnd)
{
    KeyRing ring;
    const std::string a = randomModulusBase64(), b = randomModulusBase64();
    // 2048 bits are 256 bytes, and base64 writes 4 characters for each started group of 3: 86
    // groups make 344.
    ASSERT_EQ(a.size(), 344u);
    // "AAAA" decodes to three zero bytes, so the text still has 344 characters and a check of the
    // length alone would let it through.
    std::string leadingZero = std::string("AAAA") + a.substr(4);  // 2040 bits: not canonical

    // The one acceptable text comes last, so the count of 1 after the loop also shows that no
    // refused text left an entry behind.
    struct Case {
        std::string text;
        bool added;
    } cases[] = {
        {a.substr(0, 343), false},
        {a + "A", false},
        {"", false},
        {leadingZero, false},
        {std::string(344, '*'), false},
        {a, true},
    };
    for (const Case& c : cases) EXPECT_EQ(ring.add(c.text.c_str(), "n", false), c.added) << c.text.size();
    EXPECT_EQ(ring.count(), 1u);

    ASSERT_TRUE(ring.add(b.c_str(), "bee", false));
    // Adding a known modulus drops the old entry and appends a new one: the order a, b becomes b,
    // a, the name becomes "again" and the count stays at 2.
    ASSERT_TRUE(ring.add(a.c_str(), "again", false));
    ASSERT_EQ(ring.count(), 2u);
    EXPECT_EQ(nameAt(ring, 0), "bee");
    EXPECT_EQ(nameAt(ring, 1), "again");
    EXPECT_EQ(std::string(ring.entryAt(1)->keyText().c_str()), a);
    EXPECT_TRUE(ring.contains(a.c_str()));
    EXPECT_FALSE(ring.contains(leadingZero.c_str()));

    EXPECT_TRUE(ring.remove(b.c_str(), false));
    // Removing a key that is no longer there reports false and leaves the other entry alone.
    EXPECT_FALSE(ring.remove(b.c_str(), false));
    EXPECT_EQ(ring.count(), 1u);
    ring.clear(false);
    EXPECT_EQ(ring.count(), 0u);
}

TEST(KeyRing, NotifiesTheCurrentUIOnlyWhenAskedAndWhenThereIsOne)
{
    TempDir dir;
    KeyRing ring;
    const std::string a = randomModulusBase64();
    ring.add(a.c_str(), "quiet", false);
    dir.write("keyring.dat", a + ",loaded\n");
    // No UI: nothing to tell, nothing breaks.
    EXPECT_EQ(ring.load(dir.file("keyring.dat").c_str()), 1);

    // Declared only now, so that the add and load above ran with no UI at all.
    CountingUI ui;
    ASSERT_EQ(currentCryptUI(), &ui);
    ring.add(a.c_str(), "quiet", false);
    EXPECT_EQ(ui.changes, 0);
    // Each of the three calls with true gives one notice, even though this add only replaces a key
    // that is already present.
    ring.add(a.c_str(), "loud", true);
    ring.remove(a.c_str(), true);
    ring.clear(true);
    EXPECT_EQ(ui.changes, 3);
    // load has no flag to silence it: it notifies once for the whole file.
    ring.load(dir.file("keyring.dat").c_str());
    EXPECT_EQ(ui.changes, 4);
    // The UI adds to the process-wide ring, not to the local one, and notifies as well.
    EXPECT_TRUE(ui.addKey(randomModulusBase64().c_str(), "through the UI"));
    EXPECT_EQ(ui.changes, 5);
    EXPECT_EQ(theKeyRing().count(), 1u);
    // The process-wide ring outlives this test, so its key must not be left for others to find.
    theKeyRing().clear(false);
}

TEST(KeyRing, FileLinesRoundTripThroughTheSafeFile)
{
    TempDir dir;
    const std::string path = dir.file("keyring.dat");
    const std::string a = randomModulusBase64(), b = randomModulusBase64();
    KeyRing ring;
    // Base64 has no comma, so the first comma on a line ends the key and later ones belong to the
    // name.
    ring.add(a.c_str(), "alice, with a comma", false);
    // A line break inside a name would split the entry into two lines; the file holds a space in
    // its place.
    ring.add(b.c_str(), "bob\nnext line", false);
    ASSERT_TRUE(ring.save(path.c_str()));
    EXPECT_EQ(dir.read("keyring.dat"), a + ",alice, with a comma\n" + b + ",bob next line\n");
    EXPECT_FALSE(dir.exists("keyring.dat.tmp"));

    KeyRing back;
    EXPECT_EQ(back.load(path.c_str()), 2);
    ASSERT_EQ(back.count(), 2u);
    EXPECT_EQ(nameAt(back, 0), "alice, with a comma");
    EXPECT_EQ(nameAt(back, 1), "bob next line");
    EXPECT_EQ(std::string(back.entryAt(1)->keyText().c_str()), b);

    // A second save keeps the first as the backup.
    ring.remove(a.c_str(), false);
    ASSERT_TRUE(ring.save(path.c_str()));
    EXPECT_EQ(dir.read("keyring.dat"), b + ",bob next line\n");
    EXPECT_EQ(dir.read("keyring.dat.bak"), a + ",alice, with a comma\n" + b + ",bob next line\n");
}

TEST(KeyRing, DamagedFileLoadsWhatItCan)
{
    TempDir dir;
    const std::string a = randomModulusBase64(), b = randomModulusBase64();
    // load returns the number of lines with a comma, not of keys added. Here these are "first",
    // "short", the overlong x line and the last one, which makes 4. The blank line and the two
    // without a comma do not count, and "short" and the x line are refused by add, so 2 keys
    // remain.
    const std::string text = "no comma here\n"
                             "\n" +
                             a + ",first\r\n" +
                             "short,refused but counted\n" +
                             std::string(100000, 'x') + ",overlong\n" +
                             std::string(100000, 'y') + "\n" +
                             b + ",last line without a break";
    dir.write("keyring.dat", text);
    KeyRing ring;
    EXPECT_EQ(ring.load(dir.file("keyring.dat").c_str()), 4);
    ASSERT_EQ(ring.count(), 2u);
    EXPECT_EQ(nameAt(ring, 0), "first");
    EXPECT_EQ(nameAt(ring, 1), "last line without a break");

    KeyRing empty;
    EXPECT_EQ(empty.load(dir.file("missing.dat").c_str()), 0);
    EXPECT_EQ(empty.count(), 0u);
}

TEST(KeyRing, SavingSurvivesBeingKilledAtAnyMoment)
{
    TempDir dir;
    const std::string path = dir.file("keyring.dat");
    KeyRing small, large;
    for (int i = 0; i < 2; i++) small.add(randomModulusBase64().c_str(), "small", false);
    for (int i = 0; i < 40; i++) large.add(randomModulusBase64().c_str(), "large", false);
    // Saved under names of their own to get the two exact texts that a complete file may hold.
    ASSERT_TRUE(small.save(dir.file("small").c_str()));
    ASSERT_TRUE(large.save(dir.file("large").c_str()));
    const std::string smallText = dir.read("small"), largeText = dir.read("large");

    // A fixed seed repeats the same sequence of delays in each run, though not the exact moment at
    // which the child is hit.
    std::mt19937 random(7);
    for (int round = 0; round < 12; round++) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it cannot return into the test framework. It
            // alternates the two rings, large first, so that a torn or mixed file would match
            // neither text.
            for (int i = 0;; i++) (i % 2 ? small : large).save(path.c_str());
        }
        // Waits between 2 and just under 22 milliseconds, so the kill lands at varying points of a
        // save.
        usleep(useconds_t(2000 + random() % 20000));
        kill(child, SIGKILL);
        // Once the child has been reaped nothing writes to the directory any more, and the reads
        // below see a settled state.
        waitpid(child, nullptr, 0);
        const std::string now = dir.read("keyring.dat");
        if (dir.exists("keyring.dat")) {
            EXPECT_TRUE(now == smallText || now == largeText) << "round " << round << ": " << now.size();
        }
        if (dir.exists("keyring.dat.bak")) {
            const std::string bak = dir.read("keyring.dat.bak");
            EXPECT_TRUE(bak == smallText || bak == largeText) << "backup, round " << round;
        }
        KeyRing back;
        if (dir.exists("keyring.dat")) {
            // 2 is the size of the smaller ring, so either complete file passes.
            EXPECT_GE(back.load(path.c_str()), 2);
        }
    }
}

TEST(KeyRing, VerifiesSignedRecordsOverTheTagsBeforeTheSignature)
{
    RSAKey& key = signer();
    KeyRing ring;
    ASSERT_TRUE(ring.add(keyTextOf(key).c_str(), "signer", false));
    const Meta record = signedRecord(key);
    const KeyStruct* found = ring.verify(record);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name(), "signer");

    // Tags after the signature may change; tags before it may not.
    Meta after(record);
    after.setTagValue("comment", "changed later");
    after.addTag(stringTag("extra", "more"));
    EXPECT_EQ(ring.verify(after), found);
    Meta before(record);
    // One digit differs from the signed "12345", which is enough to change the signed bytes.
    before.setTagValue("size", "12346");
    EXPECT_EQ(ring.verify(before), nullptr);

    Meta unsignedRecord(record);
    unsignedRecord.removeTag(KeyRing::kSignatureTag);
    EXPECT_EQ(ring.verify(unsignedRecord), nullptr);
    Meta noKeyId(record);
    // The tag is stored under its flagged name, so it has to be removed by that name and not by
    // the bare one.
    noKeyId.removeTag(MetaTag::makeFlaggedName(kTagFlagPublished, KeyRing::kKeyIdTag).c_str());
    EXPECT_EQ(ring.verify(noKeyId), nullptr);
    Meta textSignature(record);
    textSignature.removeTag(KeyRing::kSignatureTag);
    // Index 3 is where the real signature stood, after the key id, "name" and "size". The bytes
    // before it are unchanged, so the tag's type alone causes the refusal.
    textSignature.tags().insertAt(3, stringTag(KeyRing::kSignatureTag, "not a blob"));
    EXPECT_EQ(ring.verify(textSignature), nullptr);

    KeyRing other;
    other.add(randomModulusBase64().c_str(), "stranger", false);
    EXPECT_EQ(other.verify(record), nullptr);
}

TEST(KeyRing, TriesEveryKeyWithTheRecordsKeyId)
{
    RSAKey& key = signer();
    // A modulus with the signer's first bytes (and so its key id) but another
    // value, placed first.
    std::string modulus = fromBase64(keyTextOf(key).c_str());
    // Byte 200 of 256 is far behind the four leading bytes that form the key id, so the id and the
    // length stay the same while the number differs.
    modulus[200] = char(modulus[200] ^ 0x10);
    const std::string lookalike = toBase64(modulus);

    KeyRing ring;
    ASSERT_TRUE(ring.add(lookalike.c_str(), "lookalike", false));
    ASSERT_EQ(ring.entryAt(0)->key().keyId(), key.keyId());
    const Meta record = signedRecord(key);
    // A matching id is not enough: the signature itself has to verify under the entry's modulus.
    EXPECT_EQ(ring.verify(record), nullptr);
    // The real key now stands second, so verify has to go on after the lookalike has failed.
    ASSERT_TRUE(ring.add(keyTextOf(key).c_str(), "real", false));
    const KeyStruct* found = ring.verify(record);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name(), "real");
}

TEST(KeyRing, KeyStructNeedsAKey)
{
    try {
        KeyStruct entry("nothing", nullptr);
        FAIL() << "no error";
    } catch (const i4_err& error) {
        EXPECT_STREQ(error.message(), "no key in KeyStruct");
    }
}
