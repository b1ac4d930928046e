/*
 * Checks the Base64 encoder and decoder against one table of vectors used in both directions, a
 * round trip of all 256 byte values, and texts with missing pads or stray characters. The string
 * forms get targets that already hold data, which shows that they replace what is there. The
 * buffer forms return how much they wrote and are driven with capacities too small for the whole
 * result, then with null or empty input.
 */
#include "core/text/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "i4min/string/i4_str.h"

namespace {

std::string decode(const char* text) {
    std::vector<uint8_t> out{0xAA};  // emptied by the decoder
    base64Decode(text, out);
    return std::string(out.begin(), out.end());
}

}  // namespace

// RFC 4648, section 10.
struct Rfc4648Case {
    const char* bytes;
    const char* text;
};
const Rfc4648Case kRfc4648[] = {
    {"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesTheRfc4648Vectors) {
    for (const auto& c : kRfc4648) {
        i4_str out("not empty");
        base64Encode(c.bytes, std::strlen(c.bytes), out);
        EXPECT_STREQ(out.c_str(), c.text) << c.bytes;
    }
}

TEST(Base64, DecodesTheRfc4648Vectors) {
    for (const auto& c : kRfc4648) EXPECT_EQ(decode(c.text), c.bytes) << c.text;
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string all;
    // The data holds a zero byte, so it travels with its size and not as a C string. 256 bytes are
    // 85 groups of three and one byte over, which gives 86 * 4 = 344 characters.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    i4_str text;
    base64Encode(all.data(), all.size(), text);
    EXPECT_EQ(text.length() % 4, 0);
    EXPECT_EQ(decode(text.c_str()), all);
}

// A pad sign inside the text is skipped like other strays and does not end decoding:
// "Zm9v*Y!m=F=y" without '*', '!' and both '=' is "Zm9vYmFy".
TEST(Base64, DecodingSkipsCharactersOutsideTheAlphabet) {
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"Zm9v\r\nYmFy", "foobar"},     // line break
        {" Z m 9 v ", "foo"},           // blanks
        {"Zm9vYg", "foob"},             // no pad
        {"Zm9vYmE", "fooba"},           // three characters, no pad
        {"Z", ""},                      // one character holds no byte
        {"Zm9v*Y!m=F=y", "foobar"},     // anything else
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.bytes) << c.text;
    EXPECT_EQ(decode(nullptr), "");
}

TEST(Base64, BufferFormsCutAtTheCapacityAndTerminate) {
    char buffer[16];
    // "foobar" needs 8 characters and the terminator.
    EXPECT_EQ(base64EncodeToBuffer("foobar", 6, buffer, sizeof buffer), 9u);
    EXPECT_STREQ(buffer, "Zm9vYmFy");
    // The returned count includes the terminator: five bytes hold one group of four characters and
    // the zero.
    EXPECT_EQ(base64EncodeToBuffer("foobar", 6, buffer, 5), 5u);
    EXPECT_STREQ(buffer, "Zm9v");
    EXPECT_EQ(base64EncodeToBuffer("foobar", 6, buffer, 1), 1u);
    EXPECT_STREQ(buffer, "");
    // With a null source or a length of zero the result is 0, so not even a terminator is counted.
    EXPECT_EQ(base64EncodeToBuffer(nullptr, 6, buffer, sizeof buffer), 0u);
    EXPECT_EQ(base64EncodeToBuffer("f", 0, buffer, sizeof buffer), 0u);

    uint8_t bytes[4];
    // Decoding counts bytes only, with no terminator, and may stop inside a group: six bytes are
    // available, four fit.
    EXPECT_EQ(base64DecodeToBuffer("Zm9vYmFy", bytes, sizeof bytes), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "foob");
    EXPECT_EQ(base64DecodeToBuffer("Zg==", bytes, sizeof bytes), 1u);
    EXPECT_EQ(bytes[0], 'f');
    EXPECT_EQ(base64DecodeToBuffer(nullptr, bytes, sizeof bytes), 0u);
    EXPECT_EQ(base64DecodeToBuffer("Zg==", bytes, 0), 0u);
}

TEST(Base64, SizingHelpers) {
    EXPECT_EQ(base64EncodedSize(0), 1u);
    EXPECT_EQ(base64EncodedSize(1), 5u);
    EXPECT_EQ(base64EncodedSize(3), 5u);
    EXPECT_EQ(base64EncodedSize(4), 9u);
    // Each full group of four characters counts three bytes, plus one: 8 gives 2 * 3 + 1 = 7, and
    // 7 gives 1 * 3 + 1 = 4. The cast selects the overload that takes a length instead of a text.
    EXPECT_EQ(base64DecodedSize(size_t(8)), 7u);
    EXPECT_EQ(base64DecodedSize(size_t(7)), 4u);
    EXPECT_EQ(base64DecodedSize("Zm9vYmFy"), 7u);
    EXPECT_EQ(base64DecodedSize(static_cast<const char*>(nullptr)), 0u);
}
