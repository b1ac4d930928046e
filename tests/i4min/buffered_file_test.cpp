/*
 * Puts counting, failing or plain memory files beneath the buffering wrapper and checks which
 * calls get through and when. The wrapper is built from an underlying stream, a window size and a
 * starting position. Small writes stay in the window until something forces them out, so reads,
 * size queries and destruction all have to take pending bytes into account. The counters live in
 * the test body and are updated through pointers, so the tests can look at them while the wrapper
 * is in use.
 */
#include "i4min/file/i4_buffered_file.h"

#include <gtest/gtest.h>

#include <string>

#include "TempDir.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_ram_file.h"

namespace {

// A memory file that counts the calls reaching it.
class CountingFile : public i4SelfCleaningRamFile {
public:
    // The counters belong to the test and must outlive this file.
    CountingFile(int* reads, int* writes) : i4SelfCleaningRamFile(0, 64), reads_(reads), writes_(writes) {}
    int64_t read(void* b, int64_t n) override
    {
        ++*reads_;
        return i4SelfCleaningRamFile::read(b, n);
    }
    int64_t write(const void* b, int64_t n) override
    {
        ++*writes_;
        return i4SelfCleaningRamFile::write(b, n);
    }

private:
    int* reads_;
    int* writes_;
};

// A memory file that counts the size queries reaching it.
class SizeCountingFile : public i4SelfCleaningRamFile {
public:
    explicit SizeCountingFile(int* queries) : i4SelfCleaningRamFile(0, 64), queries_(queries) {}
    int64_t size() override
    {
        ++*queries_;
        return i4SelfCleaningRamFile::size();
    }

private:
    int* queries_;
};

// A stream whose writes fail.
class BrokenFile : public i4SelfCleaningRamFile {
public:
    int64_t write(const void*, int64_t) override { return -1; }
};

}  // namespace

TEST(BufferedFile, ReadingAfterWritingSeesTheWrittenBytes)
{
    int reads = 0, writes = 0;
    auto* under = new CountingFile(&reads, &writes);
    i4_buffered_file_class f(under, 8, 0);
    EXPECT_EQ(5, f.write("hello", 5));
    EXPECT_EQ(0, writes);  // still in the window
    f.seek(0);
    char out[6] = {};
    EXPECT_EQ(5, f.read(out, 5));
    EXPECT_STREQ("hello", out);
    // Five pending bytes cost one underlying write, not one per byte, and they had to go out
    // before the read could be served.
    EXPECT_EQ(1, writes);

    // Overwrite in the middle, then read across the window boundary.
    f.seek(1);
    f.write("EL", 2);
    // Overwriting offsets 1 and 2 does not extend the file.
    EXPECT_EQ(5, f.size());
    f.seek(0);
    EXPECT_EQ(5, f.read(out, 5));
    EXPECT_STREQ("hELlo", out);
}

TEST(BufferedFile, LargeTransfersGoThroughTheWindowInPieces)
{
    TempDir dir;
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += static_cast<char>('a' + i % 26);
    {
        i4_buffered_file_class f(i4_open(dir.file("b.bin").c_str(), I4_READ | I4_WRITE), 64, 0);
        // 37 does not divide 64, so pieces straddle the window edge: the second covers offsets 37
        // to 73. The last piece starts at 999 and is a single byte.
        for (size_t i = 0; i < expected.size(); i += 37)
            EXPECT_EQ(static_cast<int64_t>(std::min<size_t>(37, expected.size() - i)),
                      f.write(expected.data() + i, static_cast<int64_t>(std::min<size_t>(37, expected.size() - i))));
        f.seek(500);
        // 500 % 26 is 6, so the byte is 'g'.
        EXPECT_EQ('a' + 500 % 26, f.read_8());
        EXPECT_EQ(501, f.tell());
        std::string back(1000, '\0');
        f.seek(0);
        EXPECT_EQ(1000, f.read(back.data(), 2000));
        EXPECT_EQ(expected, back);
        f.seek(998);
        f.write("XY", 2);  // written out on destruction
    }
    EXPECT_EQ(expected.substr(0, 998) + "XY", dir.read("b.bin"));
}

TEST(BufferedFile, StartsAtTheGivenPositionAndReportsFailedWrites)
{
    auto* under = new i4SelfCleaningRamFile(0, 64);
    under->write("0123456789", 10);
    i4_buffered_file_class f(under, 4, 6);
    // Filling the file left its own position at 10, so the '6' proves that the wrapper starts from
    // the position it was given.
    EXPECT_EQ('6', f.read_8());

    i4_buffered_file_class broken(new BrokenFile, 4, 0);
    // Eight bytes do not fit a window of four, so the failure has to show in this call and not
    // only at a later flush.
    EXPECT_EQ(-1, broken.write("abcdefgh", 8));
}

TEST(BufferedFile, TheUnderlyingSizeIsAskedOnceUntilAWriteGoesOut)
{
    int queries = 0;
    auto* under = new SizeCountingFile(&queries);
    under->write("0123456789", 10);
    // Forgets any queries made while the file was filled.
    queries = 0;
    i4_buffered_file_class f(under, 4, 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(10, f.size());
        f.read_8();
    }
    // The five reads cross the window of four, so refilling it must not cause another size query.
    EXPECT_EQ(1, queries);

    f.seek(10);
    f.write("ab", 2);
    EXPECT_EQ(12, f.size()) << "a write makes the size be asked again";
    EXPECT_EQ(12, f.size());
    EXPECT_EQ(2, queries);
}
