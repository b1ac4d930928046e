/*
 * Pins down how the i4 memory helpers behave at their edges: reallocating from null, to size 0 and
 * beyond what can be had, and comparing bytes with and without case folding. Failures arrive as
 * i4_err exceptions, so those tests catch the exception and compare its message. The sanitizer
 * hooks at the top only change what an oversized request does in instrumented builds.
 */
#include "i4min/memory/i4_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "i4min/error/i4_error.h"

// The failed-allocation test asks for an impossible size; under the address
// or thread sanitizer that must come back as null rather than abort.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}

TEST(Realloc, NullBlockAllocatesAndGrowingKeepsTheContent)
{
    auto* p = static_cast<char*>(i4_realloc(nullptr, 4));
    ASSERT_NE(nullptr, p);
    std::memcpy(p, "abcd", 4);
    // Growth from 4 to 100000 bytes may move the block, so the result has to replace p.
    p = static_cast<char*>(i4_realloc(p, 100000));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, std::memcmp(p, "abcd", 4));
    p[99999] = 'z';

    // A size of 0 still gives a block that can be grown and freed.
    void* empty = i4_realloc(nullptr, 0);
    EXPECT_NE(nullptr, empty);
    empty = i4_realloc(empty, 0);
    EXPECT_NE(nullptr, empty);
    i4_free(empty);
    i4_free(p);
    i4_free(nullptr);
}

TEST(Realloc, FailedAllocationRaisesOutOfMemoryAndKeepsTheOldBlock)
{
    auto* p = static_cast<char*>(i4_realloc(nullptr, 8));
    std::memcpy(p, "kept", 5);
    try {
        // When the call throws, the assignment does not happen: p still points to the old block,
        // which is read and freed below.
        p = static_cast<char*>(i4_realloc(p, SIZE_MAX / 2));
        FAIL() << "no error raised";
    } catch (const i4_err& e) {
        EXPECT_STREQ("out of memory", e.message());
        const char* file = nullptr;
        uint32_t line = 0;
        i4_get_error_location(&file, &line);
        ASSERT_NE(nullptr, file);
        EXPECT_STREQ("i4min/memory/malloc4", file);
        EXPECT_GT(line, 0u);
    }
    EXPECT_STREQ("kept", p);
    i4_free(p);
}

TEST(MemCompare, ComparesBytesAsSigned)
{
    struct Case
    {
        std::string a, b;
        size_t n;
        int plain;   // i4memcmp
        int folded;  // i4memicmp
    };
    // Signed order puts 0x80 at -128, below 1. Folding turns 'a' (97) into 'A' (65), which is
    // below 'B' (66), so the sign flips from 1 to -1.
    const Case cases[] = {
        {"\x80", "\x01", 1, -1, -1},  // 0x80 is negative
        {"\x01", "\x80", 1, 1, 1},
        {"abc", "abc", 3, 0, 0},
        {"abc", "ABC", 3, 1, 0},
        {"abX", "abY", 2, 0, 0},      // only n bytes count
        {"a", "B", 1, 1, -1},
        {"[", "{", 1, -1, -1},        // only a-z are folded
        {"\xe9", "\xc9", 1, 1, 1},    // bytes above ASCII are not folded
        {"x", "y", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(c.plain, i4memcmp(c.a.data(), c.b.data(), c.n));
        EXPECT_EQ(c.folded, i4memicmp(c.a.data(), c.b.data(), c.n));
    }
}

TEST(MemCompare, NullPointersRaiseUnlessNothingIsCompared)
{
    const char text[] = "abc";
    // A count of 0 is answered before the pointers are looked at.
    EXPECT_EQ(0, i4memcmp(nullptr, nullptr, 0));

    struct Case
    {
        const void *a, *b;
    };
    // One null pointer on either side is enough to raise.
    for (const Case c : {Case{nullptr, text}, Case{text, nullptr}}) {
        try {
            i4memcmp(c.a, c.b, 3);
            ADD_FAILURE() << "i4memcmp did not raise";
        } catch (const i4_err& e) {
            EXPECT_STREQ("i4memcmp null pointers passed", e.message());
        }
        try {
            i4memicmp(c.a, c.b, 3);
            ADD_FAILURE() << "i4memicmp did not raise";
        } catch (const i4_err& e) {
            EXPECT_STREQ("i4memicmp null pointers passed", e.message());
        }
    }
}
