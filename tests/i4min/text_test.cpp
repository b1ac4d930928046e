/*
 * Checks free functions on C strings: comparing, copying, searching, tokenising, reading lines and
 * parsing numbers. Most run through tables whose rows pair an input with the expected result, with
 * null and empty text among them. The token and line readers keep no state of their own; the
 * caller holds the position and passes it in again for the next piece.
 */
#include "i4min/string/i4_text.h"

#include <gtest/gtest.h>

#include <string>

#include "i4min/memory/i4_memory.h"

TEST(Text, ComparisonsOrderNullFirstAndCompareSigned)
{
    struct Case {
        const char* a;
        const char* b;
        int cmp;
        int icmp;
    } cases[] = {
        {nullptr, "", -1, -1},
        {nullptr, nullptr, 0, 0},
        {"", nullptr, 1, 1},
        {"abc", "abc", 0, 0},
        {"abc", "abd", -1, -1},
        {"abc", "ab", 1, 1},
        {"ABC", "abc", -1, 0},
        {"\x80", "\x01", -1, -1},  // signed characters
    };
    for (const auto& c : cases) {
        // Results are compared as exactly -1, 0 or 1, not just by sign. The null check in the
        // message is needed because a null char pointer must not be streamed.
        EXPECT_EQ(c.cmp, i4_strcmp(c.a, c.b)) << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
        EXPECT_EQ(c.icmp, i4_stricmp(c.a, c.b)) << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
    }
    EXPECT_EQ(0, i4_strncmp("abcX", "abcY", 3));
    EXPECT_EQ(-1, i4_strncmp("abcX", "abcY", 4));
    EXPECT_EQ(0, i4_strncmp("ab", "abc", -1));  // the shorter length
    EXPECT_EQ(0, i4_strncmp("a", "b", 0));
    EXPECT_EQ(0, i4_strnicmp("ABcX", "abCY", 3));
}

TEST(Text, CopiesAlwaysTerminateWithinTheBuffer)
{
    char buf[4] = {'x', 'x', 'x', 'x'};
    // A buffer of 4 takes three characters and the terminator.
    EXPECT_STREQ("abc", i4_strncpy(buf, "abcdef", sizeof buf));
    EXPECT_STREQ("", i4_strncpy(buf, nullptr, sizeof buf));
    char big[16];
    i4_strcpy(big, "ab");
    i4_strcat(big, nullptr);
    i4_strcat(big, "CD");
    EXPECT_STREQ("abCD", big);
    EXPECT_STREQ("abcd", i4_strlwr(big));
    EXPECT_EQ(4, i4_strlen(big));
    EXPECT_EQ(0, i4_strlen(nullptr));
    char* copy = i4_strdup("dup");
    EXPECT_STREQ("dup", copy);
    i4_free(copy);
    EXPECT_EQ(nullptr, i4_strdup(nullptr));
}

TEST(Text, Searches)
{
    const char* text = "One two ONE two";
    EXPECT_EQ(text + 4, i4_strstr(text, "two"));
    EXPECT_EQ(nullptr, i4_strstr(text, ""));
    EXPECT_EQ(nullptr, i4_strstr(text, "three"));
    EXPECT_EQ(text + 0, i4_stristr(text, "one"));
    // Starting one character in skips the match at 0, so the next one, at 8, is found.
    EXPECT_EQ(text + 8, i4_stristr(text + 1, "oNe"));
    EXPECT_EQ(text + 8, i4_stristr_lower(text + 1, "one"));
    EXPECT_EQ(nullptr, i4_stristr_lower(text, "ONE"));  // the needle must be lower case
    EXPECT_EQ(2, i4_count_substr(text, "two"));
    EXPECT_EQ(2, i4_count_substr("aaaa", "aa"));
    EXPECT_EQ(0, i4_count_substr("aaaa", ""));
    // Returns the first character that is not in the set, here the space behind "One", or null if
    // there is none.
    EXPECT_EQ(text + 3, i4_strpbrk_skip(text, "One"));
    EXPECT_EQ(nullptr, i4_strpbrk_skip("   ", " "));
}

TEST(Text, TokenReader)
{
    // A positive result is where the next call should start, -1 means the text is used up, -2 that
    // the token was cut, and 0 that there was no token. In the first row "alpha" fills positions 2
    // to 6, so the next start is 7.
    struct Case {
        const char* text;
        int64_t start;
        int64_t outSize;
        int64_t result;
        const char* token;
        int64_t tokenStart;
    } cases[] = {
        {"  alpha beta", 0, 16, 7, "alpha", 2},
        {"  alpha beta", 7, 16, -1, "beta", 8},
        {"alpha||beta", 5, 16, -1, "beta", 7},   // runs of delimiters count as one
        {"", 0, 16, -1, "", 0},                  // nothing left: an empty token
        {"abc", 3, 16, -1, "", 3},
        {"abcd", 0, 5, -1, "abcd", 0},           // exactly fits
        {"toolongtoken x", 0, 5, -2, "tool", 0}, // cut to the buffer
        {"word   ", 4, 16, 0, "unchanged", -5},  // only delimiters left
        {"word", -1, 16, 0, "unchanged", -5},    // negative start
    };
    for (const auto& c : cases) {
        // The starting values "unchanged" and -5 reveal whether a call without a token left its
        // outputs alone.
        char out[16] = "unchanged";
        int64_t tokenStart = -5;
        EXPECT_EQ(c.result, i4_get_token(c.text, " |", c.start, out, c.outSize, &tokenStart)) << c.text << " @" << c.start;
        EXPECT_STREQ(c.token, out) << c.text;
        EXPECT_EQ(c.tokenStart, tokenStart) << c.text;
    }
}

TEST(Text, LineReaderCutsOverlongLinesAndSkipsTheirRest)
{
    const char* text = "\r\nshort\r\nthis line is too long\n\nend";
    char out[8];
    int64_t cursor = 0;
    // The cursor moves past each line, and empty lines are skipped, so the leading "\r\n" yields
    // no result of its own.
    EXPECT_EQ(5, i4_get_line(out, sizeof out, text, &cursor));
    EXPECT_STREQ("short", out);
    // 7 characters fit beside the terminator. The rest of the line is passed over, so the next
    // call returns "end" and not "ne is too long".
    EXPECT_EQ(7, i4_get_line(out, sizeof out, text, &cursor));
    EXPECT_STREQ("this li", out);
    EXPECT_EQ(3, i4_get_line(out, sizeof out, text, &cursor));
    EXPECT_STREQ("end", out);
    // With empty lines skipped, a length of 0 can only mean the end of the text.
    EXPECT_EQ(0, i4_get_line(out, sizeof out, text, &cursor));
    EXPECT_STREQ("", out);
}

TEST(Text, NumbersAndClasses)
{
    // Parsing stops at the first character that is not a digit, and text without a leading number,
    // null included, gives 0.
    struct Case {
        const char* text;
        int64_t value;
    } cases[] = {
        {"123", 123}, {"-45x", -45}, {"x1", 0}, {"", 0}, {nullptr, 0}, {"-", 0}, {"12 34", 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value, i4_atoi(c.text));
        EXPECT_EQ(c.value, i4_atoi64(c.text));
    }
    // Too large for 32 bits, so only the 64-bit function is asked.
    EXPECT_EQ(int64_t(5000000000), i4_atoi64("5000000000"));
    EXPECT_TRUE(i4_is_space('\v'));
    EXPECT_FALSE(i4_is_space('x'));
    EXPECT_TRUE(i4_is_alnum('Z'));
    EXPECT_FALSE(i4_is_alnum('_'));
    EXPECT_TRUE(i4_is_digit('9'));
    EXPECT_FALSE(i4_is_digit('a'));
}
