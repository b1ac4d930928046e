/*
 * Makes single tags of each kind, writes them, reads them back and compares exact bytes, sizes,
 * texts and error messages. Tags are held by unique_ptr: makeTag, readTag and clone hand out a new
 * tag, and setCompact may return a replacement that has to take the place of the old one. Part of
 * the code measures memory: operator new, or an allocation hook under the thread sanitizer, notes
 * the largest request while gWatchAllocations is on. One test uses this for streams that claim
 * more data than they hold.
 */
#include "core/records/MetaTag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/records/MetaTagKinds.h"
#include "core/records/TagIdTable.h"
#include "record_test_util.h"

// The largest single allocation made while a test watches, to show that a
// length read from a stream is never allocated before it is checked.
static std::atomic<size_t> gLargestAllocation{0};
// Off by default, so just the allocations between switching it on and off are counted, not those
// of the test framework. Both globals are atomic because operator new can run on any thread.
static std::atomic<bool> gWatchAllocations{false};

static void noteAllocation(size_t size) {
    if (gWatchAllocations && size > gLargestAllocation) gLargestAllocation = size;
}

#if defined(__SANITIZE_THREAD__)
#define WATCH_THROUGH_SANITIZER_HOOK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The test is nested because a compiler without __has_feature could not parse the call if it stood
// in the same condition as defined().
#define WATCH_THROUGH_SANITIZER_HOOK 1
#endif
#endif

#ifdef WATCH_THROUGH_SANITIZER_HOOK
// The thread sanitizer's runtime defines operator new itself and cannot have
// it replaced: watch through its allocation hook instead.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
static void allocationHook(const volatile void*, size_t size) { noteAllocation(size); }
static void freeHook(const volatile void*) {}
// The variable exists for its initialiser, which installs the hooks during static initialisation,
// before the tests run.
[[maybe_unused]] static const int gHooksInstalled = __sanitizer_install_malloc_and_free_hooks(allocationHook, freeHook);
#else
// The replacement operators pair malloc with free, which the compiler cannot
// see through once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    noteAllocation(size);
    // malloc(0) may return null, which would look like a failure here, so at least one byte is
    // asked for. operator new must return a pointer or throw.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Memory from malloc must go back to free, so the plain and the sized form are both replaced. The
// array forms call these by default.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace {

std::unique_ptr<MetaTag> read(const std::string& bytes, int64_t* consumed = nullptr) {
    ReadFile file(bytes);
    std::unique_ptr<MetaTag> tag(MetaTag::readTag(&file));
    if (consumed != nullptr) *consumed = file.tell();
    return tag;
}

// valueText may return null; the marker keeps that apart from an empty text and avoids building a
// string from null.
std::string text(const MetaTag& tag, size_t size = 256) {
    std::vector<char> buffer(size);
    const char* t = tag.valueText(buffer.data(), size);
    return t != nullptr ? t : "<null>";
}

enum class NameForm { Special, Text, None };

struct KindCase {
    uint32_t code;
    const void* value;
    const char* valueBytes;         // after the header, plain form
    const char* compactValueBytes;  // after the header, compact form
    uint32_t compactCode;           // type code written in compact form
    const char* valueText;
};

}  // namespace

class MetaTagForms : public ::testing::Test {
protected:
    void SetUp() override { initSpecialTagTable(); }
    RecordingUI ui;
};

TEST_F(MetaTagForms, EveryKindWritesAndReadsItsExactBytesPlainAndCompact) {
    Hash128 hash;
    for (int i = 0; i < 16; ++i) hash[i] = static_cast<uint8_t>(i);
    const char* str = "hi";
    int32_t i32 = 0x01020304;
    float f = 1.5f;
    uint8_t yes = 1;
    // Ten bits take two bytes after the count 0a00. Bit 0 is the lowest bit of the first byte (01)
    // and bit 9 the second lowest of the next (02).
    boolarray bits(10);
    bits.set(0, true);
    bits.set(9, true);
    const uint8_t blobBytes[] = {0xAB, 0xCD};
    MetaBlob blob{2, blobBytes};
    uint16_t u16 = 0x1234;
    uint8_t u8 = 0x7F;
    int64_t i64 = 0x0102030405060708;
    // 0x01020304 is 16909060 seconds and 0x0A0B0C is 658188 microseconds. The text is in whole
    // milliseconds: 16909060 * 1000 + 658 = 16909060658.
    i4_time_stamp when{0x01020304, 0x0A0B0C};

    const KindCase kinds[] = {
        {1, &hash, "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f", 1,
         "000102030405060708090a0b0c0d0e0f"},
        {2, str, "0200 6869", "6869", 0x12, "hi"},
        {3, &i32, "04030201", "04030201", 3, "16909060"},
        {4, &f, "0000c03f", "0000c03f", 4, "1.500000"},
        {5, &yes, "01", "01", 5, "true"},
        {6, &bits, "0a00 0102", "0a00 0102", 6, "1000000001"},
        {7, &blob, "02000000 abcd", "02000000 abcd", 7, "ABCD"},
        {8, &u16, "3412", "3412", 8, "4660"},
        {9, &u8, "7f", "7f", 9, "127"},
        {10, &i64, "0807060504030201", "0807060504030201", 10, "72623859790382856"},
        {11, &when, "04030201 0c0b0a00", "04030201 0c0b0a00", 11, "16909060658"},
    };

    for (const KindCase& k : kinds) {
        for (NameForm form : {NameForm::Special, NameForm::Text, NameForm::None}) {
            for (bool compact : {false, true}) {
                const char* name = form == NameForm::Special ? "\x01"
                                   : form == NameForm::Text  ? "ab"
                                                             : nullptr;
                std::unique_ptr<MetaTag> tag(MetaTag::makeTag(k.code, name, k.value));
                ASSERT_NE(tag, nullptr);
                if (form == NameForm::Special) tag->setId(1);
                if (compact) {
                    MetaTag* replacement = tag->setCompact(true);
                    // The replacement has to be put in place of the old tag, which reset()
                    // deletes; null means the tag itself was switched. No value in the table is
                    // narrowed, since 0x01020304 does not fit 16 bits.
                    if (replacement != nullptr) tag.reset(replacement);
                }
                uint8_t code = static_cast<uint8_t>(compact ? k.compactCode : k.code);
                // A special name shrinks to one byte, with 0x80 set in the type to say so. Plain
                // "hi" is 02 0100 01 0200 6869; compact it is 92 01 6869.
                bool oneByte = compact && form == NameForm::Special;
                char typeByte[3];
                std::snprintf(typeByte, sizeof typeByte, "%02x", static_cast<unsigned>(code | (oneByte ? 0x80 : 0)) & 0xFFu);
                std::string header = std::string(typeByte) +
                                     (oneByte                      ? "01"
                                      : form == NameForm::Special ? "0100 01"
                                      : form == NameForm::Text    ? "0200 6162"
                                                                  : "0100 6e");
                std::string expected =
                    unhex(header + (compact ? k.compactValueBytes : k.valueBytes));

                std::string what = "kind " + std::to_string(k.code) + " name form " +
                                   std::to_string(int(form)) + (compact ? " compact" : " plain");
                bool ok = false;
                std::string written = diskBytes(*tag, &ok);
                EXPECT_TRUE(ok) << what;
                EXPECT_EQ(hexOf(written), hexOf(expected)) << what;
                // Sizes count a one-byte name as a string name: two bytes over.
                EXPECT_EQ(tag->byteSize(), written.size() + (oneByte ? 2 : 0)) << what;
                EXPECT_EQ(hexOf(networkBytes(*tag)), hexOf(written)) << what;

                int64_t consumed = 0;
                std::unique_ptr<MetaTag> back = read(written, &consumed);
                ASSERT_NE(back, nullptr) << what;
                EXPECT_EQ(consumed, int64_t(written.size())) << what;
                EXPECT_EQ(back->getType(), k.code == 2 ? 2u : tag->getType()) << what;
                EXPECT_EQ(text(*back), k.valueText) << what;
                if (form == NameForm::None) {
                    EXPECT_EQ(back->getName(), nullptr) << what;
                } else {
                    ASSERT_NE(back->getName(), nullptr) << what;
                    EXPECT_STREQ(back->getName(), name) << what;
                }
                EXPECT_EQ(back->getId(), form == NameForm::Special ? 1u : 0u) << what;
            }
        }
    }
    EXPECT_EQ(ui.andLog, "");
}

TEST_F(MetaTagForms, CompactStringsUpTo16BytesGoWithoutLength) {
    // Up to 16 characters the length moves into the type: 0 gives 10, 16 gives 20. 17 falls back
    // to type 02 with the length 1100 after the name.
    struct Case {
        size_t length;
        std::string header;
    } cases[] = {
        {0, "10 0200 6162"},
        {16, "20 0200 6162"},
        {17, "02 0200 6162 1100"},
    };
    for (const Case& c : cases) {
        std::string value(c.length, 'x');
        std::unique_ptr<MetaTag> tag(MetaTag::makeTag(TAG_STRING, "ab", value.c_str()));
        tag->setCompact(true);
        std::string written = diskBytes(*tag);
        EXPECT_EQ(hexOf(written), hexOf(unhex(c.header) + value)) << c.length;
        EXPECT_EQ(tag->byteSize(), written.size()) << c.length;
        std::unique_ptr<MetaTag> back = read(written);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->getType(), uint32_t(TAG_STRING));
        EXPECT_EQ(text(*back, 64), value);
    }
}

TEST_F(MetaTagForms, NamesThatGoAsOneByteInCompactMode) {
    // The type has 0x80 added, so U8 (09) is written as 89 and INT (03) as 83. An id wins over the
    // text: "ab" with id 24 is written as 18 and the letters are lost, as is the "x" after D5. In
    // this form the reader takes the byte as the id even above 32, such as 211.
    struct Case {
        const char* name;
        uint32_t id;
        const char* bytes;
        uint32_t idRead;
    } cases[] = {
        {"0", 0, "89 30 01", 48},             // '0' goes as its byte
        {"\xD3", 0, "83 d3 70110100", 211},   // as does 0xD3
        {"\xD5" "x", 0, "89 d5 01", 213},     // by its first byte
        {"ab", 24, "89 18 01", 24},           // any tag with an id
        {"ab", 0, "09 0200 6162 01", 0},      // neither: the string form
    };
    for (const Case& c : cases) {
        uint8_t one = 1;
        int32_t wide = 70000;  // too wide to narrow
        bool isInt = c.name[0] == '\xD3';
        std::unique_ptr<MetaTag> tag(
            MetaTag::makeTag(isInt ? TAG_INT : TAG_U8, c.name, isInt ? (void*)&wide : (void*)&one));
        tag->setId(c.id);
        EXPECT_EQ(tag->setCompact(true), nullptr);
        std::string written = diskBytes(*tag);
        EXPECT_EQ(hexOf(written), hexOf(unhex(c.bytes))) << c.name;
        std::unique_ptr<MetaTag> back = read(written);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->getId(), c.idRead) << c.name;
    }
}

TEST_F(MetaTagForms, OneCharacterNamesReadAsStringsGiveSpecialIdsOnly1To32) {
    // All rows but the last use the string form. There 0x20 gives the last id (32), 0x21 gives
    // none, and neither does a name of two characters. A tag really named "n" comes back nameless.
    struct Case {
        const char* bytes;
        uint32_t id;
        const char* name;
    } cases[] = {
        {"09 0100 01 05", 1, "\x01"},
        {"09 0100 20 05", 32, " "},
        {"09 0100 21 05", 0, "!"},
        {"09 0100 c8 05", 0, "\xC8"},
        {"09 0200 0101 05", 0, "\x01\x01"},
        {"09 0100 6e 05", 0, nullptr},  // the name "n" is no name
        {"89 00 05", 0, ""},            // one-byte name 0: the empty name
    };
    for (const Case& c : cases) {
        std::unique_ptr<MetaTag> tag = read(unhex(c.bytes));
        ASSERT_NE(tag, nullptr) << c.bytes;
        EXPECT_EQ(tag->getId(), c.id) << c.bytes;
        if (c.name == nullptr) EXPECT_EQ(tag->getName(), nullptr) << c.bytes;
        else EXPECT_STREQ(tag->getName(), c.name) << c.bytes;
    }
}

TEST_F(MetaTagForms, LongNamesAndStringsAreCutWithTheStreamInStep) {
    std::string longName(150, 'N');
    std::string longText(300, 'T');
    std::unique_ptr<MetaTag> first(MetaTag::makeTag(TAG_STRING, longName.c_str(), nullptr));
    first->setValueFromText(longText.c_str());  // uncut, unlike setValue
    uint8_t v = 9;
    std::unique_ptr<MetaTag> second(MetaTag::makeTag(TAG_U8, "next", &v));
    std::string bytes = diskBytes(*first) + diskBytes(*second);
    // 455 bytes for the first tag and 8 for the second: writing cuts neither the name nor the
    // text. The cuts to 100 and 256 happen in the reader.
    EXPECT_EQ(bytes.size(), 1 + 2 + 150 + 2 + 300 + (1 + 2 + 4 + 1u));

    ReadFile file(bytes);
    std::unique_ptr<MetaTag> a(MetaTag::readTag(&file));
    std::unique_ptr<MetaTag> b(MetaTag::readTag(&file));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(a->getName()), longName.substr(0, 100));
    EXPECT_EQ(text(*a, 1024), longText.substr(0, 256));
    // Comes out right only if the 50 name bytes and 44 text bytes that were not kept have been
    // skipped.
    EXPECT_STREQ(b->getName(), "next");
    EXPECT_EQ(text(*b), "9");
    EXPECT_EQ(file.tell(), int64_t(bytes.size()));
}

TEST_F(MetaTagForms, BoolReadsAnyNonZeroByteAsOneAndWritesOne) {
    std::unique_ptr<MetaTag> tag = read(unhex("05 0100 6e 07"));
    ASSERT_NE(tag, nullptr);
    // 07 is stored as 1 and not merely shown as true, so writing the tag again gives 01.
    EXPECT_EQ(*static_cast<uint8_t*>(tag->getValue()), 1);
    EXPECT_EQ(hexOf(diskBytes(*tag)), "05 01 00 6e 01");
}

TEST_F(MetaTagForms, CompactIntegersNarrowAndWidenBack) {
    // Narrowing goes by unsigned range: up to 255 one byte, up to 65535 two. -1 stays an int,
    // since as ffff it would widen to 65535.
    struct Case {
        int32_t value;
        uint32_t compactType;
        const char* compactBytes;
    } cases[] = {
        {255, TAG_U8, "89 01 ff"},
        {256, TAG_U16, "88 01 0001"},
        {65535, TAG_U16, "88 01 ffff"},
        {65536, TAG_INT, "83 01 00000100"},
        {-1, TAG_INT, "83 01 ffffffff"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MetaTag> tag(MetaTag::makeTagById(TAGID_SIZE, &c.value));
        ASSERT_NE(tag, nullptr);
        // The id differs from the name byte 02 that makeTagById gave, so the 01 in the written
        // bytes shows that the id is used ahead of the name.
        tag->setId(1);
        if (MetaTag* narrow = tag->setCompact(true)) tag.reset(narrow);
        EXPECT_EQ(tag->getType(), c.compactType) << c.value;
        EXPECT_TRUE(tag->isCompact());
        EXPECT_EQ(tag->getId(), 1u);
        EXPECT_EQ(hexOf(diskBytes(*tag)), hexOf(unhex(c.compactBytes))) << c.value;
        if (MetaTag* wide = tag->setCompact(false)) tag.reset(wide);
        EXPECT_EQ(tag->getType(), uint32_t(TAG_INT)) << c.value;
        EXPECT_FALSE(tag->isCompact());
        EXPECT_EQ(text(*tag), std::to_string(c.value));
        EXPECT_STREQ(tag->getName(), "\x02");
    }
}

TEST_F(MetaTagForms, ValueTextsReadBackThroughSetValueFromText) {
    // Kinds differ in what they do out of range: an int is clamped (99999999999 gives 2147483647),
    // while U16 and U8 refuse and keep their 0. A bool is false for null, "false" and "0x", but
    // "False" with a capital is true. A hash one digit short is refused and left at zero.
    // 4294967551 is 2^32 + 255 and would come out as 255 if cut to 32 bits.
    struct Case {
        uint32_t code;
        const char* input;
        bool accepted;
        const char* textAfter;
    } cases[] = {
        {TAG_HASH128, "000102030405060708090A0B0C0D0E0F", true, "000102030405060708090a0b0c0d0e0f"},
        {TAG_HASH128, "000102030405060708090a0b0c0d0e0", false, "00000000000000000000000000000000"},
        {TAG_STRING, "any text", true, "any text"},
        {TAG_INT, "-12", true, "-12"},
        {TAG_INT, "99999999999", true, "2147483647"},
        {TAG_INT, "12abc", true, "12"},
        {TAG_FLOAT, "2.5", true, "2.500000"},
        {TAG_BOOL, "yes", true, "true"},
        {TAG_BOOL, "False", true, "true"},
        {TAG_BOOL, "false", true, "false"},
        {TAG_BOOL, "0x", true, "false"},
        {TAG_BOOL, nullptr, true, "false"},
        {TAG_BOOLARRAY, "0110", true, "0110"},
        {TAG_BOOLARRAY, "", false, ""},
        {TAG_BLOB, "ABCD", false, ""},
        {TAG_U16, "65535", true, "65535"},
        {TAG_U16, "65536", false, "0"},
        {TAG_U16, "-1", false, "0"},
        {TAG_U8, "255", true, "255"},
        {TAG_U8, "256", false, "0"},
        {TAG_64, "-9223372036854775808", true, "-9223372036854775808"},
        {TAG_64, "4294967551", true, "4294967551"},
        // Milliseconds, also past 2038 and past 2106.
        {TAG_TIME, "1700000000123", true, "1700000000123"},
        {TAG_TIME, "4102444800999", true, "4102444800999"},
        {TAG_TIME, "5000000000000", true, "5000000000000"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MetaTag> tag(MetaTag::makeTag(c.code, "t", nullptr));
        if (c.code == TAG_TIME) {
            // Without a value a time tag starts at the current clock, so it is given a fixed start
            // before the text is read.
            i4_time_stamp zero;
            tag->setValue(&zero);
        }
        EXPECT_EQ(tag->setValueFromText(c.input), c.accepted) << c.code << " " << (c.input ? c.input : "null");
        EXPECT_EQ(text(*tag), c.textAfter) << c.code << " " << (c.input ? c.input : "null");
    }
}

TEST_F(MetaTagForms, TimeValuesKeepTheirMillisecondsThroughTheByteForm) {
    std::unique_ptr<MetaTag> tag(MetaTag::makeTag(TAG_TIME, "when", nullptr));
    // 4102444800 seconds is above 2147483647, so the four bytes of seconds have to be taken as
    // unsigned. The 999 milliseconds travel in the separate microsecond part.
    ASSERT_TRUE(tag->setValueFromText("4102444800999"));  // year 2100
    std::unique_ptr<MetaTag> back = read(diskBytes(*tag));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(text(*back), "4102444800999");
}

TEST_F(MetaTagForms, ValueTextRespectsTheBufferSize) {
    std::unique_ptr<MetaTag> str(MetaTag::makeTag(TAG_STRING, "s", "abcdef"));
    EXPECT_EQ(text(*str, 4), "abc");
    char buffer[8];
    EXPECT_EQ(str->valueText(buffer, 0), nullptr);
    EXPECT_EQ(str->valueText(nullptr, 8), nullptr);

    std::unique_ptr<MetaTag> none(MetaTag::makeTag(TAG_STRING, "s", nullptr));
    // A string tag without a value gives null, not an empty text, so callers have to check the
    // result.
    EXPECT_EQ(none->valueText(buffer, sizeof buffer), nullptr);

    std::unique_ptr<MetaTag> bits(MetaTag::makeTag(TAG_BOOLARRAY, "b", nullptr));
    ASSERT_TRUE(bits->setValueFromText("1111111111"));
    EXPECT_EQ(text(*bits, 5), "1111");

    const uint8_t raw[] = {1, 2, 3};
    MetaBlob blob{3, raw};
    std::unique_ptr<MetaTag> bl(MetaTag::makeTag(TAG_BLOB, "b", &blob));
    EXPECT_EQ(text(*bl, 6), "0102");  // two digits per byte while they fit in size - 1
    EXPECT_EQ(text(*bl, 7), "010203");

    std::unique_ptr<MetaTag> tm(MetaTag::makeTag(TAG_TIME, "t", nullptr));
    tm->setValueFromText("123456");
    EXPECT_EQ(text(*tm, 4), "123");
}

TEST_F(MetaTagForms, ValueEqualsByKind) {
    Hash128 h;
    int32_t i = 5, other = 6;
    float nan = std::nanf("");
    uint8_t one = 1;
    uint16_t u16 = 7;
    int64_t big = 1LL << 40;
    std::unique_ptr<MetaTag> hash(MetaTag::makeTag(TAG_HASH128, "h", &h));
    std::unique_ptr<MetaTag> str(MetaTag::makeTag(TAG_STRING, "s", "Abc"));
    std::unique_ptr<MetaTag> in(MetaTag::makeTag(TAG_INT, "i", &i));
    std::unique_ptr<MetaTag> fl(MetaTag::makeTag(TAG_FLOAT, "f", &nan));
    std::unique_ptr<MetaTag> bo(MetaTag::makeTag(TAG_BOOL, "b", &one));
    std::unique_ptr<MetaTag> sh(MetaTag::makeTag(TAG_U16, "u", &u16));
    std::unique_ptr<MetaTag> lo(MetaTag::makeTag(TAG_64, "l", &big));
    std::unique_ptr<MetaTag> tm(MetaTag::makeTag(TAG_TIME, "t", nullptr));
    EXPECT_FALSE(hash->valueEquals(&h));  // hashes never compare equal
    EXPECT_TRUE(str->valueEquals("Abc"));
    EXPECT_FALSE(str->valueEquals("abc"));
    EXPECT_TRUE(in->valueEquals(&i));
    EXPECT_FALSE(in->valueEquals(&other));
    EXPECT_FALSE(fl->valueEquals(&nan));
    EXPECT_TRUE(bo->valueEquals(&one));
    EXPECT_TRUE(sh->valueEquals(&u16));
    EXPECT_TRUE(lo->valueEquals(&big));
    // Even its own value does not match, so a time tag cannot be recognised by comparing values.
    EXPECT_FALSE(tm->valueEquals(tm->getValue()));
}

TEST_F(MetaTagForms, ClonesKeepNameIdAndValueAndOnlyStringsTheCompactFlag) {
    int32_t v = 70000;
    std::unique_ptr<MetaTag> in(MetaTag::makeTag(TAG_INT, "i", &v));
    in->setId(7);
    // 70000 is too wide to narrow, so this sets the flag on the same tag and there is no
    // replacement to take over. The clone then drops the flag, while the clone of the string below
    // keeps it.
    in->setCompact(true);
    std::unique_ptr<MetaTag> inCopy(in->clone());
    EXPECT_STREQ(inCopy->getName(), "i");
    EXPECT_EQ(inCopy->getId(), 7u);
    EXPECT_EQ(text(*inCopy), "70000");
    EXPECT_FALSE(inCopy->isCompact());

    std::unique_ptr<MetaTag> str(MetaTag::makeTag(TAG_STRING, nullptr, "x"));
    str->setCompact(true);
    std::unique_ptr<MetaTag> strCopy(str->clone());
    EXPECT_EQ(strCopy->getName(), nullptr);
    EXPECT_TRUE(strCopy->isCompact());
    EXPECT_EQ(text(*strCopy), "x");
}

TEST_F(MetaTagForms, SetValueCutsStringsAt256AndNullValuesAreEmpty) {
    std::string longText(300, 'x');
    std::unique_ptr<MetaTag> str(MetaTag::makeTag(TAG_STRING, "s", longText.c_str()));
    // The buffer is larger than the text, so 256 is the cut made when the value was set.
    EXPECT_EQ(text(*str, 1024).size(), 256u);

    struct Case {
        uint32_t code;
        const char* text;
    } cases[] = {
        {TAG_HASH128, "00000000000000000000000000000000"},
        {TAG_INT, "0"}, {TAG_FLOAT, "0.000000"}, {TAG_BOOL, "false"},
        {TAG_BOOLARRAY, ""}, {TAG_BLOB, ""}, {TAG_U16, "0"}, {TAG_U8, "0"}, {TAG_64, "0"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MetaTag> tag(MetaTag::makeTag(c.code, "t", nullptr));
        EXPECT_EQ(text(*tag), c.text) << c.code;
    }
    std::unique_ptr<MetaTag> now(MetaTag::makeTag(TAG_TIME, "t", nullptr));
    i4_time_stamp clock;
    i4_get_time(clock);
    // For a time, a null value means now. Five seconds of slack cover the gap between making the
    // tag and reading the clock.
    EXPECT_NEAR(static_cast<const i4_time_stamp*>(now->getValue())->seconds, clock.seconds, 5);
}

TEST_F(MetaTagForms, MakeTagRefusesUnknownCodesAndMarksOneByteNames) {
    EXPECT_EQ(MetaTag::makeTag(12, "x", nullptr), nullptr);
    // 0x20 is the last short string code (16 characters), so 0x21 is the first unknown one above
    // it, just as 12 follows the last plain code 11.
    EXPECT_EQ(MetaTag::makeTag(0x21, "x", nullptr), nullptr);
    EXPECT_EQ(ui.andLog,
              "ERROR: unknown type MetaTag::makeTag() 12\n"
              "ERROR: unknown type MetaTag::makeTag() 33\n");
    // The 0x80 bit is split off from the kind: 0x83 is type 3 with a one-byte name. A short string
    // code such as 0x15 is instead kept as the type.
    std::unique_ptr<MetaTag> tag(MetaTag::makeTag(0x80 | TAG_INT, nullptr, nullptr));
    ASSERT_NE(tag, nullptr);
    EXPECT_TRUE(tag->hasOneByteName());
    EXPECT_EQ(tag->getType(), uint32_t(TAG_INT));
    std::unique_ptr<MetaTag> shortString(MetaTag::makeTag(0x15, nullptr, nullptr));
    ASSERT_NE(shortString, nullptr);
    EXPECT_EQ(shortString->getType(), 0x15u);
}

TEST_F(MetaTagForms, HostileBytesFailTheReadWithoutLargeAllocations) {
    // The claimed lengths would cost more than the 4096 bytes allowed below if they were believed:
    // ffff is a 65535-byte name, ff7f a 32767-byte string, f0ffffff a blob of 4294967280 bytes,
    // and ffff bits need about 8 KB.
    struct Case {
        const char* what;
        const char* bytes;
        const char* message;  // printed and logged
    } cases[] = {
        {"empty stream", "", ""},
        {"unknown type code", "0c 0100 6e", "ERROR: unknown type MetaTag::makeTag() 12\n"},
        {"truncated name", "03 0500 6162", ""},
        {"name count 0xFFFF", "03 ffff 6162", ""},
        {"truncated int", "03 0100 6e 0102", ""},
        {"string length past the data", "02 0100 6e ff7f 6162", "error in tag from bytes\n"},
        {"string header cut", "02 01", "error in tag from bytes\n"},
        {"short string past the data", "15 0100 6e 6162", "error in tag from bytes\n"},
        {"blob length past the data", "07 0100 6e f0ffffff 0102", ""},
        {"bool array bits past the data", "06 0100 6e ffff 00", ""},
        {"truncated time", "0b 0100 6e 01020304", "error in tag from bytes\n"},
        {"truncated hash", "01 0100 6e 0001020304", ""},
    };
    for (const Case& c : cases) {
        ui.reset();
        gLargestAllocation = 0;
        gWatchAllocations = true;
        std::unique_ptr<MetaTag> tag = read(unhex(c.bytes));
        // Off before the checks, whose own messages may allocate memory.
        gWatchAllocations = false;
        EXPECT_EQ(tag, nullptr) << c.what;
        EXPECT_EQ(ui.andLog, c.message) << c.what;
        EXPECT_LT(gLargestAllocation.load(), size_t(4096)) << c.what;
    }
}

TEST_F(MetaTagForms, WriteFailuresAreReported) {
    // A memory file with no room that cannot grow fails every write.
    i4_ram_file_class full(nullptr, 0, 0);
    std::unique_ptr<MetaTag> str(MetaTag::makeTag(TAG_STRING, "s", "x"));
    EXPECT_FALSE(str->toBytes(&full));
    std::unique_ptr<MetaTag> in(MetaTag::makeTag(TAG_INT, "i", nullptr));
    EXPECT_FALSE(in->toBytes(&full));
    ui.setVerbose(true);
    // Both writes fail in the header, so the messages name MetaTag. Further down the header fits,
    // and the message names the class of the kind.
    EXPECT_EQ(ui.verbose, "**I4 error in MetaTag::toBytes()\n**I4 error in MetaTag::toBytes()\n");

    // Room for the header only: the value's write fails.
    char room[8];
    i4_ram_file_class small(room, 0, 0);
    // Room for 8 bytes. A header with a one-letter name takes 4, so the string's 2 + 10 bytes do
    // not fit, nor do the time's 4 + 4.
    small.setBuffer(room, 8, 0);
    small.seek(0);
    ui.reset();
    std::unique_ptr<MetaTag> longer(MetaTag::makeTag(TAG_STRING, "s", "0123456789"));
    EXPECT_FALSE(longer->toBytes(&small));
    EXPECT_EQ(ui.verbose, "**I4 error in MetaTagString::toBytes()\n");
    ui.reset();
    // Back to the start, so that the time tag has the full 8 bytes again and gets past its header.
    small.seek(0);
    std::unique_ptr<MetaTag> tm(MetaTag::makeTag(TAG_TIME, "t", nullptr));
    EXPECT_FALSE(tm->toBytes(&small));
    EXPECT_EQ(ui.verbose, "**I4 error in MetaTagTime::toBytes()\n");
}
