/*
 * Pins the byte layout of typed stream values, the errors raised on short reads, the meaning of
 * the open flags, offsets beyond 4 GiB and the native path helper. Typed reads and writes run on
 * memory files, whose bytes can be compared directly with the expected little-endian form. A typed
 * read that comes up short raises an i4_err, whereas plain reads, writes and opens report failure
 * through their return value. The blocks of the flag test share one file on disk and depend on
 * their order, each starting from the content the previous one left.
 */
#include "i4min/file/i4_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "TempDir.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"

namespace {

// Reads from offset 0 for the full size, whatever the current position is, and keeps zero bytes
// because the length is explicit.
std::string contentOf(i4_ram_file_class& f)
{
    return std::string(reinterpret_cast<const char*>(f.memoryAt(0)), static_cast<size_t>(f.size()));
}

// A stream whose reads fail (-1) after a given number of bytes.
class FailingFile : public i4_file {
public:
    // good is a budget that each read uses up. With 3, a request for 8 bytes first returns 3 and
    // only the next call returns -1, so callers meet a short read before the failure.
    explicit FailingFile(int64_t good) : good_(good) {}
    int64_t read(void* buffer, int64_t n) override
    {
        if (good_ <= 0) return -1;
        int64_t k = n < good_ ? n : good_;
        std::memset(buffer, 0x11, static_cast<size_t>(k));
        good_ -= k;
        return k;
    }
    int64_t write(const void*, int64_t) override { return -1; }
    int64_t seek(int64_t) override { return 0; }
    int64_t size() override { return 0; }
    int64_t tell() override { return 0; }

private:
    int64_t good_;
};

// A template, so it also accepts lambdas that capture the file under test.
template <typename F>
std::string raised(F fn)
{
    try {
        fn();
    } catch (const i4_err& e) {
        return e.message();
    }
    return "<nothing raised>";
}

}  // namespace

TEST(TypedValues, ReadAndWriteTheirExactLittleEndianBytes)
{
    struct Case {
        int width;
        uint64_t value;
        // Values containing zero bytes need an explicit length, since building from a bare literal
        // would stop at the first zero.
        std::string bytes;
    } cases[] = {
        {1, 0x00, std::string("\x00", 1)},
        {1, 0xFE, "\xFE"},
        {2, 0x1234, "\x34\x12"},
        {2, 0xFFFF, "\xFF\xFF"},
        {4, 0x12345678, "\x78\x56\x34\x12"},
        {4, 0x80000001, std::string("\x01\x00\x00\x80", 4)},
        {8, 0x0102030405060708, "\x08\x07\x06\x05\x04\x03\x02\x01"},
        {8, 0xFFFFFFFF00000000, std::string("\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 8)},
    };
    for (const auto& c : cases) {
        i4SelfCleaningRamFile f(0, 16);
        int64_t written = 0;
        switch (c.width) {
        case 1: written = f.write_8(static_cast<uint8_t>(c.value)); break;
        case 2: written = f.write_16(static_cast<uint16_t>(c.value)); break;
        case 4: written = f.write_32(static_cast<uint32_t>(c.value)); break;
        case 8: written = f.write_64(c.value); break;
        }
        EXPECT_EQ(c.width, written);
        EXPECT_EQ(c.bytes, contentOf(f)) << std::hex << c.value;

        // Reading and writing share one position, which the write left behind the value.
        f.seek(0);
        uint64_t back = 0;
        switch (c.width) {
        case 1: back = f.read_8(); break;
        case 2: back = f.read_16(); break;
        case 4: back = f.read_32(); break;
        case 8: back = f.read_64(); break;
        }
        EXPECT_EQ(c.value, back);
    }

    i4SelfCleaningRamFile f(0, 16);
    EXPECT_EQ(4, f.write_float(1.5f));
    // 1.5f has the bit pattern 0x3FC00000, stored with the lowest byte first.
    EXPECT_EQ(std::string("\x00\x00\xC0\x3F", 4), contentOf(f));
    f.seek(0);
    EXPECT_EQ(1.5f, f.read_float());
}

TEST(TypedValues, ShortReadRaisesAndTheSiteIsReadableOnThisThread)
{
    // Each input is shorter than the width read from it, one byte short in every row. The 8-byte
    // read reports the readAll text, while the narrower ones name themselves.
    struct Case {
        std::string bytes;
        int width;
        const char* error;
    } cases[] = {
        {"", 1, "read_8 error"},
        {"x", 2, "read_16 error"},
        {"xyz", 4, "read_32 error"},
        {"1234567", 8, "readAll error"},
    };
    for (const auto& c : cases) {
        // The table entry is const, and the file needs a writable pointer, so it gets a copy that
        // lives as long as it does.
        std::string data = c.bytes;
        i4_ram_file_class f(data.data(), static_cast<int64_t>(data.size()), 0);
        // Clears the location, so what is found below was recorded by this raise and not by an
        // earlier case.
        i4_set_error_location(nullptr, 0);
        std::string message = raised([&] {
            switch (c.width) {
            case 1: f.read_8(); break;
            case 2: f.read_16(); break;
            case 4: f.read_32(); break;
            case 8: f.read_64(); break;
            }
        });
        EXPECT_EQ(c.error, message);
        const char* file = nullptr;
        uint32_t line = 0;
        i4_get_error_location(&file, &line);
        EXPECT_STREQ("i4min/file/file", file);
        // Only checked to be set, so the library's lines can move without breaking the test.
        EXPECT_NE(0u, line);
    }
}

TEST(TypedValues, ReadAllTreatsAFailedReadAsTheEnd)
{
    FailingFile f(3);
    char buf[8];
    // Three bytes arrive and then -1 while five are still wanted. The failure is reported like an
    // early end, with no separate message.
    EXPECT_EQ("readAll error", raised([&] { f.readAll(buf, 8); }));
    FailingFile g(0);
    EXPECT_EQ("read_8 error", raised([&] { g.read_8(); }));
}

TEST(TypedValues, FillWritesInPiecesAndReportsFailure)
{
    i4SelfCleaningRamFile f(0, 512);
    EXPECT_TRUE(f.fill(0xAB, 3000));
    std::string content = contentOf(f);
    EXPECT_EQ(std::string(3000, '\xAB'), content);
    FailingFile bad(0);
    // A failed fill returns false and does not raise.
    EXPECT_FALSE(bad.fill(0, 10));
}

TEST(Open, FlagsChooseCreationTruncationAndAppending)
{
    TempDir dir;
    std::string path = dir.file("data.bin");

    EXPECT_EQ(nullptr, i4_open(path.c_str(), I4_READ));  // read never creates

    {
        // Leaving the scope closes the file, so the content is read back from disk only after it
        // is finished.
        std::unique_ptr<i4_file> f(i4_open(path.c_str(), I4_WRITE));
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(5, f->write("hello", 5));
    }
    EXPECT_EQ("hello", dir.read("data.bin"));
    {
        // Write alone neither empties nor appends: it overwrites from the start.
        std::unique_ptr<i4_file> f(i4_open(path.c_str(), I4_WRITE));
        f->write("J", 1);
    }
    EXPECT_EQ("Jello", dir.read("data.bin"));
    {
        std::unique_ptr<i4_file> f(i4_open(path.c_str(), I4_WRITE | I4_APPEND));
        // Has no influence on where the byte lands: with append, writes go to the end.
        f->seek(0);
        f->write("!", 1);
    }
    EXPECT_EQ("Jello!", dir.read("data.bin"));
    {
        // Read-only ignores truncate.
        std::unique_ptr<i4_file> f(i4_open(path.c_str(), I4_READ | I4_TRUNCATE));
        ASSERT_NE(nullptr, f);
        // Had truncation been honoured, the size would be 0.
        EXPECT_EQ(6, f->size());
        char buf[16] = {};
        EXPECT_EQ(6, f->read(buf, sizeof buf));
        // Writing to a read-only file gives -1 and raises nothing.
        EXPECT_EQ(-1, f->write("x", 1));
    }
    {
        // Truncate wins over append.
        std::unique_ptr<i4_file> f(i4_open(path.c_str(), I4_WRITE | I4_TRUNCATE | I4_APPEND));
        // The old six bytes are gone before the first write, so "ab" ends up as the whole content.
        EXPECT_EQ(0, f->size());
        f->write("ab", 2);
    }
    EXPECT_EQ("ab", dir.read("data.bin"));
    {
        // The additional bit 128 does not prevent opening. Without truncation the "ab" of the
        // previous block is still there.
        std::unique_ptr<i4_file> f(i4_open(path.c_str(), I4_READ | I4_WRITE | 128));
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(1, f->seek(1));
        f->write("Z", 1);
        EXPECT_EQ(2, f->tell());
        f->seek(0);
        EXPECT_EQ('a', f->read_8());
        EXPECT_EQ('Z', f->read_8());
    }
    // Writing creates a missing file but not a missing directory.
    EXPECT_EQ(nullptr, i4_open(dir.file("missing/x").c_str(), I4_WRITE));
    EXPECT_EQ(nullptr, i4_open(nullptr, I4_READ));
}

TEST(Open, SizesAndPositionsBeyondFourGiB)
{
    TempDir dir;
    std::string path = dir.file("big.bin");
    // 5368709127, which would become 1073741831 if cut to 32 bits.
    const int64_t big = (int64_t(5) << 30) + 7;
    {
        std::unique_ptr<i4_file> f(i4_open(path.c_str(), I4_WRITE));
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(big - 1, f->seek(big - 1));  // sparse: nothing is stored before
        // One byte at offset big - 1 makes the size exactly big.
        ASSERT_EQ(1, f->write("e", 1));
        EXPECT_EQ(big, f->size());
        EXPECT_EQ(big, f->tell());
    }
    EXPECT_EQ(big, i4_fileSize(path.c_str()));
    // Unlike i4_open, which returns null, this call raises, and its message ends with the system's
    // error text.
    std::string error = raised([&] { i4_fileSize(dir.file("nothing").c_str()); });
    EXPECT_EQ("i4_fileSize error: No such file or directory", error);
}

TEST(NativePath, LeavesPathsUnchangedAndFitsTheBuffer)
{
    // Room for 11 characters and the terminator, so the long path below is cut after
    // "/a/very/lon".
    char buf[12];
    EXPECT_STREQ("c:/dir\\x", i4_native_path("c:/dir\\x", buf, sizeof buf));
    EXPECT_STREQ("/a/very/lon", i4_native_path("/a/very/long/path", buf, sizeof buf));
    EXPECT_STREQ("", i4_native_path(nullptr, buf, sizeof buf));
}
