/*
 * These tests pin down small text converters: hex digits and strings, URL unescaping in place, and
 * durations as words. Three of them walk a table of inputs and expected results and print the
 * input of a failing row. Output strings start as "old", so a converter that appends, or leaves
 * its output alone when there is nothing to write, is noticed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/text/TextHelpers.h"
#include "i4min/string/i4_str.h"

TEST(TextHelpers, HexDigitsBothWays) {
    for (int v = 0; v < 16; ++v) {
        const int digit = hexDigit(v);
        EXPECT_EQ(digit, "0123456789ABCDEF"[v]);
        EXPECT_EQ(hexValue(digit), v);
        EXPECT_EQ(hexValue("0123456789abcdef"[v]), v);
    }
    for (int v : {-1, 16, 255}) EXPECT_EQ(hexDigit(v), -1) << v;
    // Most of these are the direct neighbours of the digit ranges: '/' and ':' around 0 to 9, '@'
    // and 'G' around A to F, '`' and 'g' around a to f.
    for (int c : {int{'g'}, int{'G'}, int{'/'}, int{':'}, int{'@'}, int{'`'}, int{' '}, 0, 0xC3}) EXPECT_EQ(hexValue(c), -1) << c;
}

TEST(TextHelpers, HexEncodeIsUpperCaseHighHalfFirst) {
    i4_str out("old");
    const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    hexEncode(bytes, sizeof bytes, out);
    EXPECT_STREQ(out.c_str(), "000FA5FF");
    hexEncode(bytes, 0, out);
    EXPECT_STREQ(out.c_str(), "");
}

TEST(TextHelpers, HexDecodeAcceptsOnlyFullPairsOfDigits) {
    struct Case {
        const char* text;
        long result;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {"000FA5FF", 4, {0x00, 0x0F, 0xA5, 0xFF}},
        {"a5Bc", 2, {0xA5, 0xBC}},
        {"", 0, {}},
        {nullptr, 0, {}},
        {"ABC", -1, {}},    // odd length
        {"0G", -1, {}},     // not a digit
        {"4 ", -1, {}},
        {"-1", -1, {}},
        {"0x10", -1, {}},
        {"00112233445566778899", -1, {}},  // one byte more than fits
    };
    for (const Case& c : cases) {
        // Nine bytes are one too few for the 20 digits of the last row, which is refused as a
        // whole and not cut short.
        unsigned char out[9] = {};
        const long n = hexDecode(c.text, out, sizeof out);
        EXPECT_EQ(n, c.result) << (c.text ? c.text : "(null)");
        if (n > 0) {
            EXPECT_EQ(std::vector<unsigned char>(out, out + n), c.bytes) << c.text;
        }
    }
    // A buffer filled to its last byte is accepted; no room for a terminator is needed.
    unsigned char exact[2];
    EXPECT_EQ(hexDecode("FFFF", exact, sizeof exact), 2);
}

TEST(TextHelpers, UrlDecodeInPlace) {
    struct Case {
        const char* text;
        const char* decoded;
    };
    const Case cases[] = {
        {"a+b%20c", "a b c"},
        {"ab%2", "ab%2"},          // too short an escape stays
        {"100%", "100%"},
        {"%41%62%7e", "Ab~"},
        {"%4a%4A", "JJ"},
        {"%2B+%25", "+ %"},        // decoded bytes are not decoded again
        {"%2541", "%41"},
        {"a%zzb%41", "a%zzbA"},   // a bad escape stays and decoding goes on
        {"%4g", "%4g"},
        {"file%00.exe", "file"},  // a decoded zero byte ends the text
        {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // Decoding writes into the text itself, so each row needs a writable copy. An escape
        // shrinks from three characters to one, so the result fits.
        std::string buffer = c.text;
        urlDecode(buffer.data());
        EXPECT_STREQ(buffer.c_str(), c.decoded) << c.text;
    }
    urlDecode(nullptr);
}

TEST(TextHelpers, FormatDurationGivesWholeUnitsLargestFirst) {
    struct Case {
        int64_t ms;
        uint32_t maxUnits;
        const char* text;
    };
    constexpr uint32_t kAll = UINT32_MAX;
    // A year counts as 365 days and a month as 31. Units that are zero are left out, a remainder
    // below one second is dropped, and a limit of 0 units acts like 1. So 90,061,000 ms is
    // 86,400,000 + 3,600,000 + 60,000 + 1,000, one of each from day to second.
    const Case cases[] = {
        {90'061'000, kAll, "1d 1h 1m 1s"},
        {90'061'000, 2, "1d 1h"},
        {90'061'999, kAll, "1d 1h 1m 1s"},
        {999, kAll, ""},
        {0, kAll, ""},
        {-5'000, kAll, ""},
        {1'000, kAll, "1s"},
        {60'000, 5, "1m"},
        {3'600'000 + 5'000, kAll, "1h 5s"},
        {31'536'000'000LL + 2'678'400'000LL * 2, kAll, "1Y 2M"},
        {31'536'000'000LL * 300, 1, "300Y"},
        {61'000, 0, "1m"},
        {INT64_MAX, 1, "292471208Y"},
    };
    for (const Case& c : cases) {
        i4_str out("old");
        formatDuration(c.ms, c.maxUnits, out);
        EXPECT_STREQ(out.c_str(), c.text) << c.ms << " ms, " << c.maxUnits << " units";
    }
}
