// Wire forms of stored entries and searches: exact bytes both ways, and the
// reads that must refuse what does not parse.
#include "dht/directory/ServiceSearch.h"

#include <gtest/gtest.h>

#include <string>

#include "ProtocolTestNode.h"
#include "core/hash/MD4.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "core/records/TagIdTable.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "share/search/SearchNode.h"

using namespace dhttest;

namespace {

// Checks the byte layout of searches and entries, and that reading the bytes back gives an object
// that writes the same bytes again. The expected strings are put together by hand from raw(),
// u8(), u16() and u32() and compared with what written() or wire() yields; over() then presents
// such a string as a file to read from. The refusal tests send cut or malformed strings down the
// same path, and a refused search must keep its earlier target and count.
std::string written(ServiceSearch& search)
{
    i4SelfCleaningRamFile file(64, 64);
    EXPECT_TRUE(search.toNetwork(&file));
    return std::string(reinterpret_cast<const char*>(file.memoryAt(0)), size_t(file.size()));
}

// The file is handed the string's own buffer, so the string must stay in place and keep its size
// while the file is read. The buffer has to be writable, which is why callers first copy a const
// string into a local one.
i4_ram_file_class over(std::string& bytes) { return i4_ram_file_class(bytes.data(), int64_t(bytes.size()), 0); }

// Sixteen different bytes in a row, 0x10 to 0x1F for counting(0x10), so that a shifted or swapped
// byte shows up in a comparison.
Hash128 counting(uint8_t from)
{
    Hash128 id;
    for (int i = 0; i < 16; ++i) id[i] = uint8_t(from + i);
    return id;
}

}  // namespace

TEST(ServiceWire, EntryIsBothIdsThenTheTagList)
{
    Service entry;
    entry.serviceId = counting(0x10);
    entry.descId = counting(0xA0);
    const uint32_t availability = 7;
    entry.setOrAddTagById(TAGID_AVAILABILITY, &availability);
    entry.setOrAddTag("loc", "bcp://1.2.3.4:5", TAG_STRING);

    // The ids and the tag count take 36 bytes, the u32 tag 1 + 2 + 1 + 4 = 8 and the string tag 1
    // + 2 + 3 + 2 + 15 = 23, so byteSize() has to answer 67. The tags follow in the order they
    // were set.
    const std::string expected = raw(counting(0x10)) + raw(counting(0xA0)) + u32(2) +
                                 // u32 tag 21: type 3, name length 1, name 0x15, value
                                 u8(3) + u16(1) + u8(0x15) + u32(7) +
                                 // string tag "loc": type 2, name, u16 length, text
                                 u8(2) + u16(3) + "loc" + u16(15) + "bcp://1.2.3.4:5";
    EXPECT_EQ(expected, wire(entry));
    EXPECT_EQ(expected.size(), entry.byteSize());

    std::string bytes = expected;
    i4_ram_file_class file = over(bytes);
    Service back;
    ASSERT_TRUE(back.fromWire(&file));
    EXPECT_EQ(entry.serviceId, back.serviceId);
    EXPECT_EQ(entry.descId, back.descId);
    EXPECT_EQ(7, back.getTagInt(specialTagName(TAGID_AVAILABILITY)));
    EXPECT_EQ(expected, wire(back));
}

TEST(ServiceWire, SearchWithoutExpressionIsTwentyOneBytes)
{
    ServiceSearch search("Madonna");
    // The two bytes of 0x0102 differ, so a wrong byte order would show; a start of 0 would hide
    // it.
    search.start = 0x0102;
    search.count = 100;
    // 16 bytes of hash, 1 of flag and 2 each for start and count make 21. The hash is taken from
    // the lower-case text.
    const std::string expected = raw(md4HashString("madonna")) + u8(0) + u16(0x0102) + u16(100);
    EXPECT_EQ(expected, written(search));
    EXPECT_EQ(21u, search.networkSize());
    EXPECT_STREQ("madonna", search.textView().c_str());

    std::string bytes = expected;
    i4_ram_file_class file = over(bytes);
    ServiceSearch back;
    ASSERT_TRUE(back.fromNetwork(&file));
    EXPECT_EQ(search.target, back.target);
    EXPECT_EQ(nullptr, back.root());
    EXPECT_EQ(0x0102, back.start);
    EXPECT_EQ(100, back.count);
}

TEST(ServiceWire, SearchWithExpressionCarriesItsTreeBetweenFlagAndStart)
{
    ServiceSearch search(counting(1));
    search.setRoot(new SN_Compound(new SN_FindStr("live"), new SN_StrTagCompare("Type", "Audio"), SEARCH_AND));
    search.count = 20;
    // compound: type 0, operator; find string: type 1, text; compare: type 2, value, tag name
    const std::string tree = u8(0) + u8(0) + u8(1) + u16(4) + "live" + u8(2) + u16(5) + "audio" + u16(4) + "Type";
    const std::string expected = raw(counting(1)) + u8(1) + tree + u16(0) + u16(20);
    EXPECT_EQ(expected, written(search));
    EXPECT_EQ(expected.size(), search.networkSize());

    std::string bytes = expected;
    i4_ram_file_class file = over(bytes);
    ServiceSearch back;
    ASSERT_TRUE(back.fromNetwork(&file));
    ASSERT_NE(nullptr, back.root());
    // Writing the reread search again compares the whole tree at once, without a walk through its
    // nodes.
    EXPECT_EQ(expected, written(back));
}

TEST(ServiceWire, KeywordsInAnotherCaseHaveTheSameTarget)
{
    EXPECT_EQ(ServiceSearch("Pink Floyd").target, ServiceSearch("pink floyd").target);
    EXPECT_EQ(ServiceSearch("PINK FLOYD").target, md4HashString("pink floyd"));
}

TEST(ServiceWire, CopiesAreDeepAndANullSourceRaises)
{
    ServiceSearch search("Word");
    search.setRoot(new SN_FindStr("x"));
    search.start = 5;
    // The copy belongs to the caller, who deletes it. The original drops its tree before the copy
    // is looked at, so the copy must hold up without it.
    ServiceSearch* copy = ServiceSearch::copyOf(&search);
    search.setRoot(nullptr);
    ASSERT_NE(nullptr, copy->root());
    EXPECT_STREQ("word", copy->textView().c_str());
    EXPECT_EQ(search.target, copy->target);
    EXPECT_EQ(5, copy->start);
    delete copy;
    EXPECT_THROW(ServiceSearch::copyOf(nullptr), i4_err);
}

TEST(ServiceWire, UnreadableSearchesAreRefusedAndLeaveTheSearchAlone)
{
    const std::string head = raw(counting(1));
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"id only", head},
        {"no start", head + u8(0)},
        {"count one byte short", head + u8(0) + u16(0) + u8(1)},
        {"presence byte 2", head + u8(2) + u16(0) + u16(1)},
        {"flag set, no tree", head + u8(1) + u16(0) + u16(1)},
        {"bad node type", head + u8(1) + u8(9) + u16(0) + u16(1)},
        {"tree, then short", head + u8(1) + u8(4) + u16(0)},
    };
    for (Case& c : cases) {
        // The search starts with known values so that a partial read would show. In every case but
        // the first the bytes hold a complete id, which must not reach target when a later field
        // fails.
        ServiceSearch search("keep");
        search.count = 7;
        i4_ram_file_class file = over(c.bytes);
        EXPECT_FALSE(search.fromNetwork(&file)) << c.what;
        EXPECT_EQ(ServiceSearch("keep").target, search.target) << c.what;
        EXPECT_EQ(7, search.count) << c.what;
    }
    // A nesting deeper than the reader allows is refused, not recursed into.
    std::string deep = head + u8(1);
    // Each pair of zero bytes is a compound node whose first child is the next pair, so this nests
    // 100000 levels. The reader has to stop by its depth limit, before the stack runs out.
    for (int i = 0; i < 100000; ++i) deep += u8(0) + u8(0);
    ServiceSearch search;
    i4_ram_file_class file = over(deep);
    EXPECT_FALSE(search.fromNetwork(&file));
}

TEST(ServiceWire, UnreadableEntriesAreRefused)
{
    const std::string ids = raw(counting(1)) + raw(counting(2));
    // The cases move along the layout: no bytes, 31 of the 32 id bytes, no count, counts that the
    // remaining bytes cannot meet, and one byte of a four-byte value.
    const std::string cases[] = {
        "",
        ids.substr(0, 31),
        ids,                                    // no tag count
        ids + u32(1),                           // a tag promised, none there
        ids + u32(0x7FFFFFFF),                  // more tags than bytes
        ids + u32(1) + u8(3) + u16(1) + u8(0x15) + u8(1),  // value cut short
    };
    for (const std::string& c : cases) {
        std::string bytes = c;
        i4_ram_file_class file = over(bytes);
        Service entry;
        EXPECT_FALSE(entry.fromWire(&file)) << c.size() << " bytes";
    }
}
