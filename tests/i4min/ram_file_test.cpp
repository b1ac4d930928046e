/*
 * Exercises a stream over a byte buffer, looking at the counts its calls return, its position, its
 * size (the end of the data) and its capacity. A growth step decides what happens at the capacity:
 * with one the buffer is enlarged, with zero the transfer or seek is cut short and the smaller
 * count or position comes back. Where a plain stream has allocated or grown its buffer, the test
 * frees it through memoryAt(0).
 */
#include "i4min/file/i4_ram_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "i4min/memory/i4_memory.h"

TEST(RamFile, WritesGrowByWholeStepsOrAreCutWithoutAStep)
{
    // Growing may move this block, so the end of the test frees what memoryAt(0) returns and not
    // this pointer.
    auto* block = static_cast<char*>(i4_realloc(nullptr, 1));
    i4_ram_file_class growing(block, 1, 1024);
    EXPECT_EQ(2, growing.write("ab", 2));
    EXPECT_EQ(1025, growing.capacity());
    EXPECT_EQ(2, growing.size());
    EXPECT_EQ(3000, growing.write(std::string(3000, 'q').data(), 3000));
    // 2 + 3000 bytes need 3002, which is 1977 more than 1025; that rounds up to two steps of 1024.
    EXPECT_EQ(1025 + 2048, growing.capacity());
    EXPECT_EQ(3002, growing.size());
    i4_free(growing.memoryAt(0));

    char fixed[1];
    i4_ram_file_class cut(fixed, 1, 0);
    EXPECT_EQ(1, cut.write("ab", 2));
    EXPECT_EQ(1, cut.capacity());
    EXPECT_EQ(0, cut.write("c", 1));
    EXPECT_EQ('a', fixed[0]);
}

TEST(RamFile, CallersBufferIsDataAndReadsStopAtTheEnd)
{
    char data[] = {'a', 'b', 'c', 'd'};
    i4_ram_file_class f(data, 4, 0);
    EXPECT_EQ(4, f.size());
    char out[8] = {};
    EXPECT_EQ(3, f.read(out, 3));
    EXPECT_EQ(1, f.read(out + 3, 5));
    EXPECT_EQ(0, f.read(out, 5));
    EXPECT_STREQ("abcd", out);
    EXPECT_EQ(data + 2, reinterpret_cast<char*>(f.memoryAt(2)));
    EXPECT_EQ(nullptr, f.memoryAt(5));
    EXPECT_TRUE(f.hasMemory());

    // A duplicate reads the same bytes from the same position.
    f.seek(1);
    std::unique_ptr<i4_ram_file_class> d(f.duplicate());
    EXPECT_EQ(1, d->tell());
    EXPECT_EQ('b', d->read_8());
    EXPECT_EQ(1, f.tell());
    EXPECT_EQ(0, d->growStep());
}

TEST(RamFile, ForwardSeekZeroFillsAndRaisesTheEnd)
{
    i4SelfCleaningRamFile f(4, 8);
    // Dirty the fresh buffer so that stale bytes would show.
    f.write("xxxx", 4);
    f.seek(0);
    f.write("ab", 2);
    EXPECT_EQ(4, f.size());
    // 20 is 16 past the capacity of 4, so two steps of 8 are added.
    EXPECT_EQ(20, f.seek(20));
    EXPECT_EQ(20, f.size());
    EXPECT_EQ(20, f.capacity());
    f.write("z", 1);
    std::string content(reinterpret_cast<const char*>(f.memoryAt(0)), static_cast<size_t>(f.size()));
    // The fill starts at the old end, 4, and not at the position, 2, so the "xx" survives in front
    // of 16 zero bytes.
    EXPECT_EQ(std::string("abxx") + std::string(16, '\0') + "z", content);

    char fixed[3] = {'1', '2', '3'};
    i4_ram_file_class cut(fixed, 3, 0);
    EXPECT_EQ(3, cut.seek(10));  // stops at the capacity
    EXPECT_EQ(0, cut.seek(-4));

    // Within the capacity too: a fresh buffer's stale bytes never show.
    i4SelfCleaningRamFile roomy(64, 0);
    EXPECT_EQ(40, roomy.seek(40));
    roomy.seek(0);
    std::string zeros(40, 'x');
    EXPECT_EQ(40, roomy.read(zeros.data(), 40));
    EXPECT_EQ(std::string(40, '\0'), zeros);
}

TEST(RamFile, SelfCleaningStartsEmptyAndWithoutABufferNothingMoves)
{
    i4SelfCleaningRamFile fresh(0, 1024);
    EXPECT_EQ(0, fresh.size());
    EXPECT_EQ(1, fresh.capacity());
    char c;
    EXPECT_EQ(0, fresh.read(&c, 1));

    i4SelfCleaningRamFile sized(100, 0);
    EXPECT_EQ(0, sized.size());
    EXPECT_EQ(100, sized.capacity());

    i4_ram_file_class none;
    EXPECT_EQ(0, none.read(&c, 1));
    EXPECT_EQ(0, none.write("a", 1));
    EXPECT_EQ(0, none.seek(5));
    EXPECT_EQ(nullptr, none.memoryAt(0));

    // With a step the first write allocates.
    i4_ram_file_class lazy(nullptr, 0, 16);
    EXPECT_EQ(3, lazy.write("abc", 3));
    EXPECT_EQ(16, lazy.capacity());
    i4_free(lazy.memoryAt(0));
}
