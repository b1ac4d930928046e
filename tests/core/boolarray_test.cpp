/*
 * Exercises a packed array of bits through its buffer layout, its bounds and size limits, its
 * stream form, and its copying and text output. Most checks compare raw bytes, taken either from
 * the buffer or from an in-memory stream, so they pin the storage format and not just the values
 * read back. Failing calls are run through a helper that turns the raised error into text, after
 * which the tests look at the array again to see that it kept its old contents.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/bits/boolarray.h"
#include "i4min/error/i4_error.h"
#include "test_byte_stream.h"

namespace {

std::string streamForm(const boolarray& bits) {
    TestByteStream stream;
    bits.write(&stream);
    return stream.bytes();
}

// The length is given explicitly because the buffer may hold zero bytes, at which a C string would
// end.
std::string bufferOf(const boolarray& bits) {
    return std::string(reinterpret_cast<const char*>(bits.bytes()), bits.byteCount());
}

// Only i4_err is turned into text; another kind of exception leaves the helper and fails the test.
// The fixed "(no error)" lets a test demand a failure without tying itself to the wording of the
// message.
template <class F>
std::string errorOf(F f) {
    try {
        f();
    } catch (const i4_err& e) {
        return e.message();
    }
    return "(no error)";
}

}  // namespace

TEST(boolarray, BitsLieLeastSignificantFirst) {
    boolarray bits;
    bits.resize(10);
    EXPECT_EQ(bits.byteCount(), 2u);
    bits.set(9, true);
    bits.set(0, true);
    // Bit 9 is bit 1 of the second byte, hence 0x02 there, and bit 0 is 0x01 in the first.
    EXPECT_EQ(bufferOf(bits), std::string("\x01\x02", 2));
    EXPECT_TRUE(bits.get(9));
    EXPECT_FALSE(bits.get(8));
    bits.set(9, false);
    EXPECT_EQ(bufferOf(bits), std::string("\x01\x00", 2));

    boolarray fromBytes;
    const unsigned char raw[] = {0, 7, 0};
    // Here each input byte stands for one bit, and any nonzero value counts as true, so the 7 sets
    // bit 1.
    fromBytes.boolarrayFromBytes(raw, 3);
    EXPECT_EQ(fromBytes.count(), 3u);
    EXPECT_FALSE(fromBytes.get(0));
    EXPECT_TRUE(fromBytes.get(1));
    EXPECT_FALSE(fromBytes.get(2));
    // This overload takes the count first. The two bytes 7 and 0 become bits 1 and 0, packed into
    // the single byte 0x01.
    fromBytes.boolarrayFromBytes(2, raw + 1);
    EXPECT_EQ(bufferOf(fromBytes), std::string("\x01", 1));
}

TEST(boolarray, IndexAtOrPastTheCountRaisesAndChangesNothing) {
    boolarray bits(10);
    bits.fill(true);
    EXPECT_EQ(errorOf([&] { bits.get(10); }), "boolarray out of bounds");
    EXPECT_EQ(errorOf([&] { bits.set(10, false); }), "boolarray out of bounds");
    // The largest index matters because a check that adds one to it would wrap to 0 and let it
    // through.
    EXPECT_EQ(errorOf([&] { bits.set(UINT32_MAX, false); }), "boolarray out of bounds");
    EXPECT_EQ(errorOf([] { boolarray().get(0); }), "boolarray out of bounds");
    EXPECT_TRUE(bits.allEqual(true));
}

// The stream form stores the count in 16 bits, so 65,535 is the largest count that can be written.
// A refused resize or load must leave the old count and bits in place.
TEST(boolarray, CountsAboveTheStreamLimitAreRefused) {
    boolarray bits(10);
    bits.set(3, true);
    EXPECT_NE(errorOf([&] { bits.resize(65'536); }), "(no error)");
    EXPECT_NE(errorOf([&] { bits.boolarrayFromBytes(std::string(70'000, '\1').data(), 70'000); }),
              "(no error)");
    EXPECT_NE(errorOf([] { boolarray big(65'536); }), "(no error)");
    EXPECT_EQ(bits.count(), 10u);
    EXPECT_TRUE(bits.get(3));

    // A resize that succeeds does not carry the old bits over: bit 3 was set before and reads
    // false afterwards.
    bits.resize(65'535);
    EXPECT_EQ(bits.count(), 65'535u);
    EXPECT_FALSE(bits.get(3));
}

// The stream form is the 16-bit count and, for a non-empty array, every byte
// of the buffer; serializedSize always matches what write emits.
TEST(boolarray, StreamFormAndItsSize) {
    // A non-empty buffer has count / 8 + 1 bytes, so a multiple of eight carries one extra byte: 8
    // bits take 2 bytes and 16 bits take 3. With the two count bytes in front, 16 bits make 5
    // bytes in all. fill writes whole bytes, spare bits included, which is why a single true bit
    // is stored as 0xFF.
    struct Case {
        uint32_t count;
        bool fill;
        std::string form;
    };
    const Case cases[] = {
        {0, false, std::string("\x00\x00", 2)},
        {0, true, std::string("\x00\x00", 2)},
        {1, true, std::string("\x01\x00\xFF", 3)},
        {8, false, std::string("\x08\x00\x00\x00", 4)},
        {10, true, std::string("\x0A\x00\xFF\xFF", 4)},
        {16, true, std::string("\x10\x00\xFF\xFF\xFF", 5)},
    };
    for (const Case& c : cases) {
        boolarray bits(c.count);
        bits.fill(c.fill);
        EXPECT_EQ(streamForm(bits), c.form) << c.count;
        EXPECT_EQ(bits.serializedSize(), c.form.size()) << c.count;
    }
    boolarray largest(65'535);
    EXPECT_EQ(streamForm(largest).substr(0, 2), "\xFF\xFF");
    EXPECT_EQ(largest.serializedSize(), streamForm(largest).size());
}

TEST(boolarray, ReadsBackWhatItWrote) {
    boolarray bits(13);
    for (uint32_t i : {0u, 5u, 12u}) bits.set(i, true);
    TestByteStream stream;
    bits.write(&stream);
    stream.write("tail", 4);
    stream.seek(0);

    // Starts with a different count to show that read replaces the size as well as the bits.
    boolarray back(3);
    back.read(&stream);
    EXPECT_EQ(back.count(), 13u);
    EXPECT_EQ(bufferOf(back), bufferOf(bits));
    EXPECT_EQ(stream.tell(), 4);  // the next field starts right after

    TestByteStream empty(std::string("\x00\x00", 2));
    back.read(&empty);
    EXPECT_EQ(back.count(), 0u);
    EXPECT_EQ(back.bytes(), nullptr);
}

TEST(boolarray, ShortReadRaisesAndKeepsTheArray) {
    const std::string inputs[] = {
        std::string("\x0A", 1),                 // count cut short
        std::string("\x0A\x00", 2),             // no bits at all
        std::string("\x0A\x00\xFF", 3),         // one byte of two
        std::string("\x10\x00\xFF\xFF", 4),     // 16 bits need 3 bytes
    };
    for (const std::string& input : inputs) {
        boolarray bits(4);
        bits.set(2, true);
        // The stream hands out one byte per read, so even the two-byte count arrives in pieces and
        // the shortage shows up at different points. The array may take over the new count and
        // bits only once everything has arrived.
        TestByteStream stream(input, 1);
        EXPECT_NE(errorOf([&] { bits.read(&stream); }), "(no error)") << input.size();
        EXPECT_EQ(bits.count(), 4u);
        EXPECT_TRUE(bits.get(2));
    }
}

TEST(boolarray, AssignCopiesOrClearsWithNull) {
    boolarray source(12);
    source.set(11, true);
    boolarray target(3);
    target.assign(&source);
    EXPECT_EQ(target.count(), 12u);
    EXPECT_TRUE(target.get(11));
    source.set(11, false);
    EXPECT_TRUE(target.get(11));  // its own buffer

    // Null clears the bits but keeps the count, unlike an empty source further down, which also
    // brings the count to 0 and leaves no buffer.
    target.assign(nullptr);
    EXPECT_EQ(target.count(), 12u);
    EXPECT_TRUE(target.allEqual(false));

    // Assigning an array to itself must not release the buffer it is about to copy from.
    target.assign(&target);
    EXPECT_EQ(target.count(), 12u);
    const boolarray none;
    target.assign(&none);
    EXPECT_EQ(target.count(), 0u);
    EXPECT_EQ(target.bytes(), nullptr);

    boolarray copy = source;
    boolarray moved = std::move(copy);
    EXPECT_EQ(moved.count(), 12u);
    EXPECT_EQ(copy.count(), 0u);
}

TEST(boolarray, TextAndWholeArrayQueries) {
    boolarray bits(5);
    bits.set(1, true);
    bits.set(4, true);
    char text[8];
    // The limit counts characters without the terminator, so a limit of 7 needs the full 8 bytes
    // of text. Bit 0 is printed first.
    EXPECT_STREQ(bits.toText(text, 7), "01001");
    EXPECT_STREQ(bits.toText(text, 3), "010");
    EXPECT_FALSE(bits.allEqual(true));
    EXPECT_FALSE(bits.allEqual(false));
    // An empty array has no bit that differs, so the answer is true.
    EXPECT_TRUE(boolarray().allEqual(true));

    // 64 random bits are very unlikely to come out all alike; a much shorter array would make
    // these checks fail now and then.
    boolarray random(64);
    random.randomize();
    EXPECT_FALSE(random.allEqual(false));
    EXPECT_FALSE(random.allEqual(true));
}
