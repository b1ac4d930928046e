/*
 * Covers a string class in three areas: its stored form in a stream, editing and splitting in
 * memory, and a variant that can wipe its bytes. The stored form is a 16-bit count, low byte
 * first, followed by the characters; tests write it to a memory stream or lay out the bytes by
 * hand, then read it back and check both the text and the stream position. Stream failures arrive
 * as i4_err and are compared by message. Several edits use the string as its own source or output,
 * where the order of copying matters.
 */
#include "i4min/string/i4_str.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"

namespace {

// A memory stream over a copy of the given bytes.
class Bytes {
public:
    // The stream points into data_, so data_ must be declared, and thus built, first. The step of
    // 0 keeps the stream from reallocating memory that belongs to the std::string.
    explicit Bytes(const std::string& bytes) : data_(bytes), file_(data_.data(), static_cast<int64_t>(data_.size()), 0) {}
    i4_file* operator->() { return &file_; }
    i4_file* get() { return &file_; }

private:
    std::string data_;
    i4_ram_file_class file_;
};

// Takes the length from size() and not from a terminator, so zero bytes in the stored count are
// kept.
std::string contentOf(i4_ram_file_class& f)
{
    return std::string(reinterpret_cast<const char*>(f.memoryAt(0)), static_cast<size_t>(f.size()));
}

// Returns the message of the error fn raises, or a marker text that matches no expected message.
// fn is a plain function pointer, so a lambda passed here cannot capture; the stream therefore
// comes in as an argument.
std::string raisedBy(void (*fn)(i4_file*), i4_file* f)
{
    try {
        fn(f);
    } catch (const i4_err& e) {
        return e.message();
    }
    return "<nothing raised>";
}

}  // namespace

TEST(StoredString, RoundTripsThroughItsStoredForm)
{
    for (const std::string& text : {std::string(), std::string("a"), std::string("file name.mp3"), std::string(300, 'z')}) {
        i4SelfCleaningRamFile out(0, 64);
        i4_str(text.c_str()).writeTo(&out);
        std::string stored = contentOf(out);
        ASSERT_EQ(text.size() + 2, stored.size());
        // The 300-character text needs both bytes: 300 is 0x012C, stored as 2C 01.
        EXPECT_EQ(static_cast<char>(text.size() & 0xFF), stored[0]);
        EXPECT_EQ(static_cast<char>(text.size() >> 8), stored[1]);
        EXPECT_EQ(text, stored.substr(2));

        out.seek(0);
        i4_str back(&out);
        EXPECT_EQ(text, back.c_str());
        // Reading must end exactly behind the text, or the next field of a record would be read
        // from the wrong place.
        EXPECT_EQ(out.size(), out.tell());
    }
}

TEST(StoredString, ErrorCountRaisesAndLeavesTheStreamAfterTheCount)
{
    // The literal is in two parts because a, b and c are hex digits and would otherwise become
    // part of the second escape.
    Bytes in(std::string("\xFF\xFF" "abc", 5));
    i4_str s("old");
    try {
        s.readFrom(in.get());
        FAIL() << "no error";
    } catch (const i4_err& e) {
        EXPECT_STREQ("read string error", e.message());
    }
    EXPECT_EQ(2, in->tell());
    // The earlier text "old" is cleared even though reading failed.
    EXPECT_STREQ("", s.c_str());
}

TEST(StoredString, MaximumDropsTheExcessAndKeepsTheStreamOnTheNextField)
{
    // 0x19 is 25, the number of letters that follow. The count holds a zero byte, so its length
    // has to be given to std::string.
    std::string stored = std::string("\x19\x00", 2) + "abcdefghijklmnopqrstuvwxy" + std::string("\x03\x00", 2) + "end";
    Bytes in(stored);
    i4_str first(in.get(), 10);
    EXPECT_STREQ("abcdefghij", first.c_str());
    // 2 count bytes and all 25 letters are consumed although only 10 are kept; stopping after 10
    // would make the next read take letters for a count.
    EXPECT_EQ(27, in->tell());
    i4_str second(in.get(), 10);
    EXPECT_STREQ("end", second.c_str());

    Bytes empty(std::string("\x00\x00\x01\x00x", 5));
    EXPECT_STREQ("", i4_str(empty.get()).c_str());
    // A count of zero gives an empty string and leaves the following field unread.
    EXPECT_EQ(2, empty->tell());
}

TEST(StoredString, ShortDataRaises)
{
    struct Case {
        std::string bytes;
        const char* error;
    } cases[] = {
        {std::string("\x05\x00" "abc", 5), "readAll error"},  // declared length beyond the data
        {std::string("\x05", 1), "read_16 error"},
        {std::string(), "read_16 error"},
    };
    for (const auto& c : cases) {
        Bytes in(c.bytes);
        EXPECT_EQ(c.error, raisedBy([](i4_file* f) { i4_str s(f); }, in.get()));
        Bytes again(c.bytes);
        // The maximum of 2 does not hide the short data: in the first case 3 characters are
        // present, enough for the result, but the declared 5 are not. A second stream is needed
        // because the first has already been read.
        EXPECT_EQ(c.error, raisedBy([](i4_file* f) { i4_str s(f, 2); }, again.get()));
    }
    EXPECT_EQ("empty fp sent to i4str", raisedBy([](i4_file* f) { i4_str s(f); }, nullptr));
    EXPECT_EQ("empty fp sent to i4strwrite", raisedBy([](i4_file* f) { i4_str("x").writeTo(f); }, nullptr));
}

TEST(StoredString, TooLongToStoreIsRefusedBeforeAnythingIsWritten)
{
    i4SelfCleaningRamFile out(0, 1024);
    // A count of 65535 is 0xFFFF, the value that means an error when read back, so 65534 is the
    // longest text that can be stored. With its 2 count bytes it fills 65536.
    EXPECT_EQ("write string error",
              raisedBy([](i4_file* f) { i4_str(std::string(65535, 'q').c_str()).writeTo(f); }, &out));
    EXPECT_EQ(0, out.size());
    i4_str(std::string(65534, 'q').c_str()).writeTo(&out);
    EXPECT_EQ(65536, out.size());

    char one = 0;
    // One byte of room cannot even take the count, and a step of 0 forbids growing, so the short
    // write has to raise.
    i4_ram_file_class full(&one, 1, 0);
    EXPECT_EQ("write string error", raisedBy([](i4_file* f) { i4_str("x").writeTo(f); }, &full));
}

TEST(StoredString, ExactBytesAndLines)
{
    Bytes in("abcdef");
    EXPECT_STREQ("abcd", i4_str::readExact(in.get(), 4).c_str());
    // Only 2 of the 6 bytes are left. An exact read raises and does not return fewer.
    EXPECT_EQ("read string error", raisedBy([](i4_file* f) { i4_str::readExact(f, 3); }, in.get()));

    Bytes text("\r\nfirst line\r\n\nsecond\nlast");
    i4_str line;
    // Line-end characters in front of a line are skipped, and the character that ended it is
    // returned. This call stops at the '\r' after "first line"; the next one skips the '\n' left
    // over and the empty line before reading "second".
    EXPECT_EQ('\r', line.readLine(text.get()));
    EXPECT_STREQ("first line", line.c_str());
    EXPECT_EQ('\n', line.readLine(text.get()));
    EXPECT_STREQ("second", line.c_str());
    try {
        line.readLine(text.get());
        FAIL() << "no error at the end";
    } catch (const i4_err& e) {
        EXPECT_STREQ("read_8 error", e.message());
    }
    // The end of the data raises even after some characters, but those read so far stay in the
    // string, so a caller can still use an unterminated last line.
    EXPECT_STREQ("last", line.c_str());
}

TEST(String, BuildsAndCompares)
{
    EXPECT_STREQ("", i4_str().c_str());
    EXPECT_STREQ("", i4_str(static_cast<const char*>(nullptr)).c_str());
    EXPECT_STREQ("x", i4_str('x').c_str());
    EXPECT_STREQ("ab", i4_str("abcdef", 2).c_str());
    // A zero byte ends the text even when the given length reaches past it.
    EXPECT_STREQ("ab", i4_str("ab\0cd", 5).c_str());
    EXPECT_STREQ("dir/", i4_str::withTrailing("dir", '/').c_str());
    EXPECT_STREQ("dir/", i4_str::withTrailing("dir/", '/').c_str());

    i4_str s("abc");
    EXPECT_EQ('c', s[2]);
    // Index 3 is the terminator. Indexes outside the text, negative ones included, also give 0.
    EXPECT_EQ(0, s[3]);
    EXPECT_EQ(0, s[100]);
    EXPECT_EQ(0, s[-1]);
    EXPECT_TRUE(s == "abc");
    EXPECT_TRUE(s != i4_str("abd"));
    EXPECT_TRUE(s < "abd");
    EXPECT_FALSE(s < i4_str("abc"));
    EXPECT_STREQ("xabcy!", ("x" + s + "y" + '!').c_str());
    EXPECT_STREQ("-abc", ('-' + s).c_str());
    EXPECT_STREQ("abc", s.c_str());

    i4_str n;
    EXPECT_STREQ("-42", i4_str::fromInt(-42, n));
    EXPECT_EQ(3, n.length());
}

TEST(String, EditsInPlace)
{
    i4_str s("  Hello World \t\n");
    s.trim();
    EXPECT_STREQ("Hello World", s.c_str());
    s.toLower();
    EXPECT_STREQ("hello world", s.c_str());
    EXPECT_EQ(2, s.replaceChar('o', '0'));
    EXPECT_STREQ("hell0 w0rld", s.c_str());
    s = "a.b.c";
    EXPECT_EQ(2, s.replace(".", "::"));
    EXPECT_STREQ("a::b::c", s.c_str());
    // An empty pattern matches nothing and leaves the text as it is.
    EXPECT_EQ(0, s.replace("", "x"));
    EXPECT_EQ(2, s.replace("::", ""));
    EXPECT_STREQ("abc", s.c_str());
    s = "aaaa";
    // Matches are taken from the left and do not overlap: "aaaa" holds two, not three.
    EXPECT_EQ(2, s.replace("aa", "b"));
    EXPECT_STREQ("bb", s.c_str());

    s = "abcdef";
    s.truncate(4);
    EXPECT_STREQ("abcd", s.c_str());
    s.right(2);
    EXPECT_STREQ("cd", s.c_str());
    s = "abcdef";
    s.dropChars(2, true);
    EXPECT_STREQ("cdef", s.c_str());
    // Dropping more characters than there are empties the string.
    s.dropChars(10, false);
    EXPECT_STREQ("", s.c_str());

    s = "//x//";
    // The return value is the number of characters removed: one by default, the whole run when the
    // second argument is true.
    EXPECT_EQ(1, s.stripTrailing('/'));
    EXPECT_EQ(1, s.stripLeading('/'));
    EXPECT_STREQ("/x/", s.c_str());
    s = "//x//";
    EXPECT_EQ(2, s.stripTrailing('/', true));
    EXPECT_EQ(2, s.stripLeading('/', true));
    EXPECT_STREQ("x", s.c_str());
    EXPECT_EQ(0, s.stripTrailing('/'));

    i4_str dir("a/");
    EXPECT_EQ(0, dir.ensureTrailing('/'));
    EXPECT_STREQ("a/", dir.c_str());
    i4_str empty;
    EXPECT_EQ(1, empty.ensureTrailing('/'));
    EXPECT_STREQ("/", empty.c_str());

    s = "ab";
    s.append(static_cast<const char*>(nullptr));
    s.appendChar('c');
    s.appendBytes("de", 2);
    // The source is the string's own buffer, which may move or be overwritten while it grows. The
    // next append takes the "de" at offset 8 from the same buffer.
    s.append(s);
    EXPECT_STREQ("abcdeabcde", s.c_str());
    s.appendBytes(s.c_str() + 8, 2);
    EXPECT_STREQ("abcdeabcdede", s.c_str());
    s.reserve(100);
    EXPECT_STREQ("abcdeabcdede", s.c_str());
    EXPECT_EQ(14, s.sprintf("%s-%d", "left", 123456789));
    EXPECT_STREQ("left-123456789", s.c_str());
    // Assigns the string's own tail, skipping "left-"; source and destination overlap.
    s = s.c_str() + 5;
    EXPECT_STREQ("123456789", s.c_str());
    const i4_str& same = s;
    s = same;
    s = s.c_str();
    EXPECT_STREQ("123456789", s.c_str());
}

TEST(String, Splits)
{
    struct Case {
        const char* text;
        const char* sep;
        bool skipLeading;
        const char* first;
        const char* rest;
    } cases[] = {
        {"a=b=c", "=", false, "a", "b=c"},
        {"abc", "=", false, "abc", ""},
        {"=a=b", "=", true, "a", "b"},
        {"=a=b", "=", false, "", "a=b"},
        {"key::value", "::", false, "key", "value"},
    };
    for (const auto& c : cases) {
        // "junk" shows that both outputs are overwritten, also when one of them ends up empty.
        i4_str first("junk"), rest("junk");
        i4_str(c.text).split(c.sep, first, rest, c.skipLeading);
        EXPECT_STREQ(c.first, first.c_str()) << c.text;
        EXPECT_STREQ(c.rest, rest.c_str()) << c.text;
        EXPECT_STREQ(c.first, i4_str(c.text).splitFirst(c.sep, rest, c.skipLeading).c_str());
    }

    // Without a separator the whole text goes to rest, the reverse of split, which puts it in
    // first. That suits paths: "file" has no directory part.
    struct LastCase {
        const char* text;
        bool skipTrailing;
        const char* first;
        const char* rest;
    } lastCases[] = {
        {"dir/sub/file", false, "dir/sub", "file"},
        {"dir/sub/", false, "dir/sub", ""},
        {"dir/sub/", true, "dir", "sub"},
        {"file", false, "", "file"},
        {"file/", true, "", "file"},
    };
    for (const auto& c : lastCases) {
        i4_str first("junk"), rest("junk");
        i4_str(c.text).splitLast('/', first, rest, c.skipTrailing);
        EXPECT_STREQ(c.first, first.c_str()) << c.text;
        EXPECT_STREQ(c.rest, rest.c_str()) << c.text;
    }

    // The string may be one of its own outputs.
    i4_str s("head/tail"), rest;
    // s is both source and first output, so the rest must be taken before "head" overwrites the
    // text.
    s.split("/", s, rest);
    EXPECT_STREQ("head", s.c_str());
    EXPECT_STREQ("tail", rest.c_str());
}

TEST(SecureString, WipeZeroesTheBytesAndCopiesStayIndependent)
{
    i4_secureStr secret("password");
    const char* bytes = secret.c_str();
    secret.wipe();
    // Nine bytes are the eight characters and the terminator. The pointer was taken before wipe,
    // so the zeroing is checked in the original buffer.
    EXPECT_EQ(0, std::memcmp(bytes, "\0\0\0\0\0\0\0\0", 9));

    secret = "hunter2";
    i4_str plain(secret);
    i4_str moved(std::move(secret));
    // Moving out of a secure string copies: the source keeps its text, and its buffer is not
    // handed to a plain string.
    EXPECT_STREQ("hunter2", secret.c_str());
    EXPECT_STREQ("hunter2", moved.c_str());
    secret.append(" and more");
    secret.truncate(6);
    secret.trim();
    EXPECT_STREQ("hunter", secret.c_str());
    i4_secureStr other;
    other = std::move(plain);
    EXPECT_STREQ("hunter2", other.c_str());
}
