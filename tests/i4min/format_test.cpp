#include "i4min/file/i4_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "i4min/file/i4_file.h"
#include "i4min/file/i4_printable.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/string/i4_str.h"
#include "i4min/string/i4_text.h"

namespace {

class Point : public i4_printable {
public:
    void print(i4_file* out) const override { out->printf("(%d,%d)", 3, 4); }
};

// Packs the arguments into a va_list for i4_sprintf. Results longer than 255 characters would be
// cut.
std::string fmt(const char* format, ...)
{
    char buf[256];
    va_list args;
    va_start(args, format);
    i4_sprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

}  // namespace

TEST(Formatter, OwnConversions)
{
    i4_str name("share");
    Point point;
    // %X reads a 64-bit argument and prints lower-case digits: 2^32 + 255 is 1000000ff.
    EXPECT_EQ("1000000ff", fmt("%X", (uint64_t(1) << 32) + 255));
    EXPECT_EQ("-7", fmt("%d", -7));
    EXPECT_EQ("NULL", fmt("%I", static_cast<const i4_printable*>(nullptr)));
    EXPECT_EQ("at (3,4).", fmt("at %I.", static_cast<const i4_printable*>(&point)));
    // %S takes the address of the string object, not its characters.
    EXPECT_EQ("[share]", fmt("[%S]", &name));
    EXPECT_EQ("[]", fmt("[%s]", static_cast<const char*>(nullptr)));
    EXPECT_EQ("100%", fmt("%d%%", 100));
    EXPECT_EQ("ff", fmt("%x", 255u));
    EXPECT_EQ("17", fmt("%o", 15u));
    EXPECT_EQ("4294967295", fmt("%u", 0xFFFFFFFFu));
    EXPECT_EQ("x=A", fmt("x=%c", 'A'));
    EXPECT_EQ("3.14", fmt("%.2f", 3.14159));
    // An unknown letter prints nothing and takes no argument.
    EXPECT_EQ("ab5", fmt("a%kb%d", 5));
}

TEST(Formatter, WidthsPaddingAndLengthModifiers)
{
    // In the %hd row 70000 is narrowed to 16 bits, 70000 - 65536 = 4464. In the %*d row the width
    // 4 is taken from the arguments, ahead of the value.
    struct Case {
        std::string got, want;
    } cases[] = {
        {fmt("%02x", 5u), "05"},
        {fmt("%-10s|", "ab"), "ab        |"},
        {fmt("%10s|", "ab"), "        ab|"},
        {fmt("%.3s", "abcdef"), "abc"},
        {fmt("%5d|%-5d|", 42, 42), "   42|42   |"},
        {fmt("%+d", 3), "+3"},
        {fmt("%08.3f", 3.14159), "0003.142"},
        {fmt("%*d", 4, 7), "   7"},
        {fmt("%lu", uint64_t(5000000000)), "5000000000"},
        {fmt("%lld", int64_t(-5000000000)), "-5000000000"},
        {fmt("%zu", size_t(1) << 40), "1099511627776"},
        {fmt("%lx", uint64_t(0xabcdef0123)), "abcdef0123"},
        {fmt("%hd", 70000), "4464"},
        {fmt("%016X", uint64_t(0xff)), "00000000000000ff"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, c.got);
}

TEST(Formatter, BufferFormsKeepSizeMinusOneAndTerminate)
{
    char buf[6];
    // The full text "abcd-1234" has 9 characters. The result is the 5 that were kept, where
    // standard snprintf would return 9.
    EXPECT_EQ(5, i4_snprintf(buf, sizeof buf, "%s-%d", "abcd", 1234));
    EXPECT_STREQ("abcd-", buf);
    // A size of 1 has room for the terminator alone.
    EXPECT_EQ(0, i4_snprintf(buf, 1, "xyz"));
    EXPECT_STREQ("", buf);
}

TEST(Formatter, StreamPrintfCountsTheBytesWritten)
{
    i4SelfCleaningRamFile file(0, 16);
    EXPECT_EQ(11, file.printf("%s %d", "hello", 12345));
    std::string long_(1000, 'y');
    // Long text reaches the stream whole, and the count covers this call only; the file then holds
    // 11 + 1000 bytes.
    EXPECT_EQ(1000, file.printf("%s", long_.c_str()));
    EXPECT_EQ(1011, file.size());
}
