/*
 * Tests a 16-byte hash value and a base class for reference counting. The hash is checked through
 * its hex text, its bits, its little-endian words, its ordering, its XOR distance and its raw
 * stream form, with expected bytes written out by hand. Invalid text must leave a parsed value
 * unchanged, and bit or word positions past the end are harmless. The counting tests use an object
 * that reports its own destruction, so they can see exactly when a release deletes it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/ids/Hash128.h"
#include "core/ids/RefCounter.h"
#include "i4min/memory/i4_memory.h"
#include "i4min/string/i4_str.h"
#include "test_byte_stream.h"

namespace {

// Bytes that are not listed stay zero, as a new hash starts out null. The list may hold up to 16
// values.
Hash128 fromBytes(std::initializer_list<int> bytes) {
    Hash128 h;
    size_t i = 0;
    for (int b : bytes) h[i++] = static_cast<unsigned char>(b);
    return h;
}

// Each byte equals its own position, so a swapped or shifted byte is visible at once.
const char kCounting[] = "000102030405060708090a0b0c0d0e0f";

}  // namespace

TEST(Hash128, HexTextRoundTripsInEveryForm) {
    Hash128 h;
    ASSERT_TRUE(h.parseHex(kCounting));
    for (size_t i = 0; i < Hash128::kSize; ++i) EXPECT_EQ(h[i], i);

    i4_str text;
    h.toHex(text);
    EXPECT_STREQ(text.c_str(), kCounting);
    EXPECT_EQ(h.toHexString(), kCounting);
    char* alloc = h.toHexAlloc();
    EXPECT_STREQ(alloc, kCounting);
    // The text from toHexAlloc belongs to the caller and goes back through i4_free.
    i4_free(alloc);

    EXPECT_EQ(Hash128("000102030405060708090A0B0C0D0E0F"), h);
    // Parsing stops after 32 digits and ignores whatever follows, while a shorter text is refused.
    EXPECT_EQ(Hash128("000102030405060708090a0b0c0d0e0f and more"), h);
}

TEST(Hash128, BadHexTextFailsAndKeepsTheValue) {
    // The last two entries matter because number parsing in the C library accepts a leading blank
    // or sign; here each character has to be a hex digit.
    const char* bad[] = {
        nullptr,
        "",
        "000102030405060708090a0b0c0d0e0",   // 31 characters
        "000102030405060708090a0b0c0d0e0g",  // not a hex digit
        "4g0102030405060708090a0b0c0d0e0f",  // a pair with one digit
        " 00102030405060708090a0b0c0d0e0f",
        "-10102030405060708090a0b0c0d0e0f",
    };
    for (const char* text : bad) {
        Hash128 h(kCounting);
        EXPECT_FALSE(h.parseHex(text)) << (text ? text : "(null)");
        EXPECT_EQ(h.toHexString(), kCounting) << (text ? text : "(null)");
    }
    // The constructor has no result to report, so bad text leaves a null hash.
    EXPECT_TRUE(Hash128("zz").isNull());
}

TEST(Hash128, BitsCountFromTheTopOfByteZero) {
    Hash128 h = fromBytes({0x80});
    EXPECT_EQ(h.getBit(0), 1);
    EXPECT_EQ(h.getBit(7), 0);
    EXPECT_EQ(h.getBit(128), 0);

    Hash128 g;
    g.setBit(7, true);
    g.setBit(9, true);
    g.setBit(127, true);
    g.setBit(128, true);  // ignored
    // Bit 7 is the lowest bit of byte 0 (0x01), bit 9 is the second highest of byte 1 (0x40), and
    // bit 127 is the lowest of byte 15.
    EXPECT_EQ(g.toHexString(), "01400000000000000000000000000001");
    g.setBit(9, false);
    EXPECT_EQ(g[1], 0);

    char bits[200];
    // The size includes the terminator, so 18 leaves room for 17 bits: the two given bytes and the
    // first bit of the third. A larger buffer still gets no more than 128.
    fromBytes({0xA0, 0x01}).toBitString(bits, 18);
    EXPECT_STREQ(bits, "10100000000000010");
    fromBytes({0xFF}).toBitString(bits, sizeof bits);
    EXPECT_EQ(std::strlen(bits), 128u);
}

TEST(Hash128, WordsAreLittleEndian) {
    Hash128 h = fromBytes({1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE});
    // The bytes 1, 2, 3, 4 form 0x04030201, which is 67,305,985. Only words 0 to 3 exist, and
    // index 4 reads as 0.
    EXPECT_EQ(h.getWord(0), 67'305'985u);
    EXPECT_EQ(h.getWord(3), 0xDEADBEEFu);
    EXPECT_EQ(h.getWord(4), 0u);
}

TEST(Hash128, OrdersByteWiseUnsignedFromByteZero) {
    const Hash128 a = fromBytes({0x01, 0xFF});
    // The first byte that differs decides, so 01 FF sorts below 02 00 whatever comes later.
    const Hash128 b = fromBytes({0x02, 0x00});
    const Hash128 high = fromBytes({0x80});  // above 0x7F although negative as a char
    EXPECT_TRUE(a.less(b));
    EXPECT_FALSE(b.less(a));
    EXPECT_TRUE(b.less(high));
    EXPECT_FALSE(a.less(a));
    EXPECT_FALSE(Hash128(a).less(a));

    EXPECT_TRUE(Hash128().isNull());
    EXPECT_TRUE(Hash128::zero.isNull());
    EXPECT_FALSE(a.isNull());
    Hash128 c;
    c.copy(a);
    EXPECT_TRUE(c.equals(a));
    c.clear();
    EXPECT_TRUE(c.isNull());
}

TEST(Hash128, XorDistanceDecidesWhichIsCloser) {
    const Hash128 target = fromBytes({0xF0});
    const Hash128 a = fromBytes({0x00});
    const Hash128 b = fromBytes({0x80});
    EXPECT_EQ(Hash128::xorOf(a, b), fromBytes({0x80}));
    // True means that the third argument is nearer to the target than the second. The distances
    // are F0 ^ 00 = F0 for a and F0 ^ 80 = 70 for b, so b is the closer one. Equal distances give
    // false.
    EXPECT_TRUE(Hash128::isCloser(target, a, b));
    EXPECT_FALSE(Hash128::isCloser(target, b, a));
    EXPECT_FALSE(Hash128::isCloser(target, a, a));
    // Decided deep in the value: byte 15, lowest bit.
    EXPECT_TRUE(Hash128::isCloser(Hash128("00000000000000000000000000000001"), Hash128(),
                                  Hash128("00000000000000000000000000000001")));
}

TEST(Hash128, StreamsTheSixteenRawBytes) {
    TestByteStream stream;
    const Hash128 h(kCounting);
    EXPECT_EQ(h.write(&stream), 16);
    EXPECT_EQ(stream.bytes(), std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));

    // Writing left the position at the end, so the stream has to be rewound before the value can
    // be read back.
    stream.seek(0);
    Hash128 back;
    EXPECT_EQ(back.read(&stream), 16);
    EXPECT_EQ(back, h);
    EXPECT_EQ(back.read(&stream), 0);  // the file's own answer at its end
}

TEST(Hash128, RandomizeDrawsEveryByte) {
    // A fixed seed keeps the C generator's sequence the same from run to run.
    std::srand(7);
    Hash128 a, b;
    a.randomize();
    b.randomize();
    EXPECT_FALSE(a.isNull());
    EXPECT_FALSE(a == b);
}

namespace {

struct Counted : RefCounter {
    // The count lives outside the object, so it can still be read after the object has deleted
    // itself.
    explicit Counted(int* deaths) : deaths_(deaths) {}
    ~Counted() override { ++*deaths_; }
    int* deaths_;
};

}  // namespace

TEST(RefCounter, ReleaseDeletesAtZeroOrBelow) {
    int deaths = 0;
    // A fresh object holds no reference: its first release deletes it.
    EXPECT_TRUE((new Counted(&deaths))->release());
    EXPECT_EQ(deaths, 1);

    auto* once = new Counted(&deaths);
    // addRef returns the object itself, so a reference can be taken within an expression.
    EXPECT_EQ(once->addRef(), once);
    EXPECT_TRUE(once->release());
    EXPECT_EQ(deaths, 2);

    auto* shared = new Counted(&deaths);
    refAddRef(shared);
    refAddRef(shared);
    EXPECT_EQ(shared->refCount(), 2);
    // Two references are held: the first release brings the count to 1 and returns false, the
    // second deletes the object and returns true.
    EXPECT_FALSE(refRelease(shared));
    EXPECT_EQ(deaths, 2);
    EXPECT_TRUE(refRelease(shared));
    EXPECT_EQ(deaths, 3);

    // The free functions accept null, so callers need no check of their own.
    EXPECT_EQ(refAddRef(nullptr), nullptr);
    EXPECT_FALSE(refRelease(nullptr));
}

TEST(RefCounter, ACopyStartsWithItsOwnCount) {
    int deaths = 0;
    // This object lives on the stack, so its two references are never released: reaching zero
    // would delete memory that did not come from new.
    Counted original(&deaths);
    original.addRef();
    original.addRef();
    auto* copy = new Counted(original);
    // The copy shares the pointer to deaths but not the two references, so a single release is
    // enough to delete it.
    EXPECT_EQ(copy->refCount(), 0);
    EXPECT_TRUE(copy->release());
    // Only the copy has died so far. The original adds its own death when the test ends, while
    // deaths, declared before it, still exists.
    EXPECT_EQ(deaths, 1);
}
