/*
 * Builds tag records in memory and compares their bytes, tag order and values with expected ones.
 * Most tests fill a Meta, through fillTwo or addTag, make the call under test and then look tags
 * up by name or position. The fixture fills the special tag table before a test body runs and
 * holds a RecordingUI, whose collected text shows which errors were reported. The last test covers
 * Service, which sends two 16-byte ids ahead of the same tags.
 */
#include "core/records/Meta.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/Service.h"
#include "core/records/TagIdTable.h"
#include "record_test_util.h"

namespace {

std::string tagText(const Meta& meta, const char* name) {
    char buffer[64];
    return meta.getTagText(name, buffer, sizeof buffer);
}

// Tag names in order ("-" for a nameless tag).
std::string names(const Meta& meta) {
    std::string out;
    LLIterator it(const_cast<LL&>(meta.tags()));
    while (it.hasNext()) {
        auto* tag = static_cast<MetaTag*>(it.next());
        if (!out.empty()) out += ",";
        out += tag->getName() != nullptr ? tag->getName() : "-";
    }
    return out;
}

// Two tags: "a" = int 5, "s" = string "x".
const char* kTwoTags = "02000000 03 0100 61 05000000 02 0100 73 0100 78";

}  // namespace

class MetaRecord : public ::testing::Test {
protected:
    void SetUp() override { initSpecialTagTable(); }

    // "a" has to go in before "s", so that an empty record ends up with exactly the bytes of
    // kTwoTags. Values are passed by pointer.
    void fillTwo(Meta& meta) {
        int32_t five = 5;
        meta.setOrAddTag("a", &five, TAG_INT);
        meta.setOrAddTag("s", "x", TAG_STRING);
    }

    RecordingUI ui;
};

TEST_F(MetaRecord, DiskAndNetworkFormsAreTheCountAndTheTags) {
    Meta meta;
    fillTwo(meta);
    EXPECT_EQ(hexOf(diskBytes(meta)), hexOf(unhex(kTwoTags)));
    EXPECT_EQ(hexOf(networkBytes(meta)), hexOf(unhex(kTwoTags)));
    // 19 bytes: 4 for the count, 8 for "a" (type 03, name length 0100, name 61, value 05000000)
    // and 7 for "s" (type 02, 0100 73, then text length 0100 and 78). Numbers are little-endian.
    EXPECT_EQ(meta.byteSize(), unhex(kTwoTags).size());

    for (bool network : {false, true}) {
        std::string bytes = unhex(kTwoTags);
        ReadFile file(bytes);
        Meta back;
        back.setOrAddTag("old", "gone", TAG_STRING);  // reading replaces the record
        EXPECT_TRUE(network ? back.fromNetwork(&file) : back.fromDisk(&file));
        EXPECT_EQ(names(back), "a,s");
        EXPECT_EQ(back.getTagInt("a"), 5);
        EXPECT_EQ(tagText(back, "s"), "x");
    }
}

TEST_F(MetaRecord, ACountOfZeroOrBelowReadsAnEmptyRecord) {
    // The count is signed and little-endian: ffffffff is -1 and 00000080 is 0x80000000, the lowest
    // 32-bit value. The 03 after the -1 would be a cut tag if the reader went on to read tags.
    for (const char* bytes : {"00000000", "ffffffff 03", "00000080"}) {
        std::string data = unhex(bytes);
        ReadFile file(data);
        Meta meta;
        fillTwo(meta);
        EXPECT_TRUE(meta.fromDisk(&file)) << bytes;
        EXPECT_EQ(meta.tagCount(), 0u) << bytes;
    }
    EXPECT_EQ(ui.andLog, "");
}

TEST_F(MetaRecord, ABadTagFailsTheReadKeepingTheTagsBeforeIt) {
    // kept is the number of good tags in front of the bad one. In the first case "a" = 7 is read,
    // then type 0c (12) is unknown, so one tag stays. The count 7fffffff keeps none although a
    // good tag follows, because it is checked against the bytes left before the first tag is read.
    struct Case {
        const char* what;
        const char* bytes;
        uint32_t kept;
    } cases[] = {
        {"unknown type after one good tag", "02000000 09 0100 61 07 0c 0100 62", 1},
        {"truncated second tag", "02000000 09 0100 61 07 03 0100 62 01", 1},
        {"count beyond the bytes left", "ffffff7f 09 0100 61 07", 0},
        {"string longer than the data", "01000000 02 0100 73 ff00 78", 0},
        {"blob longer than the data", "01000000 07 0100 62 ffffff7f 00", 0},
    };
    for (const Case& c : cases) {
        std::string data = unhex(c.bytes);
        {
            ui.reset();
            ReadFile file(data);
            Meta meta;
            EXPECT_FALSE(meta.fromDisk(&file)) << c.what;
            EXPECT_EQ(meta.tagCount(), c.kept) << c.what;
            EXPECT_NE(ui.andLog.find("ERROR: Meta::fromDisk()\n"), std::string::npos) << c.what;
        }
        {
            ui.reset();
            ui.setVerbose(true);
            ReadFile file(data);
            Meta meta;
            EXPECT_FALSE(meta.fromNetwork(&file)) << c.what;
            EXPECT_EQ(meta.tagCount(), c.kept) << c.what;
            // Unlike the disk reader, the network reader puts its error in the verbose text and
            // leaves the log without a Meta line.
            EXPECT_EQ(ui.verbose, "ERROR: Meta::fromNetwork()\n") << c.what;
            EXPECT_EQ(ui.andLog.find("ERROR: Meta::"), std::string::npos) << c.what;
            ui.setVerbose(false);
        }
    }
    // A count that cannot be read at all.
    std::string cut = unhex("0100");
    ReadFile file(cut);
    Meta meta;
    fillTwo(meta);
    // Two of the count's four bytes are there. The read returns false instead of throwing, and the
    // old tags are gone even so.
    EXPECT_FALSE(meta.fromDisk(&file));
    EXPECT_EQ(meta.tagCount(), 0u);
}

TEST_F(MetaRecord, FindSetAndRemoveByExactName) {
    Meta meta;
    fillTwo(meta);
    EXPECT_EQ(meta.findTag("A"), nullptr);  // names are case-sensitive
    EXPECT_EQ(meta.findTag(nullptr), nullptr);
    meta.addTag(MetaTag::makeTag(TAG_INT, nullptr, nullptr));  // nameless: never found
    // A nameless tag is written with the name "n" in the byte form, but in memory it has no name,
    // so this search must not find it.
    EXPECT_EQ(meta.findTag("n"), nullptr);

    int32_t seven = 7;
    EXPECT_TRUE(meta.setTagValue("a", &seven));
    // setTagValue changes an existing tag and does not add one. Reading the absent "b" then gives
    // 0 or null, so getTagInt alone cannot tell a missing tag from a stored 0.
    EXPECT_FALSE(meta.setTagValue("b", &seven));
    EXPECT_EQ(meta.getTagInt("a"), 7);
    EXPECT_EQ(meta.getTagInt("b"), 0);
    EXPECT_EQ(meta.getTagValue("b"), nullptr);
    EXPECT_STREQ(static_cast<const char*>(meta.getTagValue("s")), "x");

    EXPECT_TRUE(meta.setOrAddTag("s", "y", TAG_STRING));
    EXPECT_TRUE(meta.setOrAddTag("t", "z", TAG_STRING));
    EXPECT_FALSE(meta.setOrAddTag("u", "z", 12));
    EXPECT_EQ(names(meta), "a,s,-,t");
    EXPECT_EQ(tagText(meta, "s"), "y");

    EXPECT_FALSE(meta.addTagIfAbsent("a", TAG_INT));
    EXPECT_TRUE(meta.addTagIfAbsent("b", TAG_BOOL));
    EXPECT_EQ(tagText(meta, "b"), "false");

    EXPECT_TRUE(meta.removeTag("t"));
    EXPECT_FALSE(meta.removeTag("t"));
    EXPECT_EQ(names(meta), "a,s,-,b");

    char buffer[8] = "garbage";
    meta.getTagText("missing", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "");
}

TEST_F(MetaRecord, RemoveMatchingTagTakesEveryMatchOfTypeNameAndValue) {
    Meta meta;
    int32_t one = 1, two = 2;
    meta.addTag(MetaTag::makeTag(TAG_INT, "k", &one));
    meta.addTag(MetaTag::makeTag(TAG_INT, "k", &two));
    meta.addTag(MetaTag::makeTag(TAG_INT, "k", &one));
    meta.addTag(MetaTag::makeTag(TAG_INT, "j", &one));
    meta.addTag(MetaTag::makeTag(TAG_STRING, "k", "1"));
    // Takes out the first and third tags. The others differ in one thing: value 2, name "j", or
    // type string with the text "1". getTagInt then reads the first "k" left, which is 2.
    meta.removeMatchingTag("k", &one, TAG_INT);
    EXPECT_EQ(names(meta), "k,j,k");
    EXPECT_EQ(meta.getTagInt("k"), 2);
}

TEST_F(MetaRecord, SpecialTagsById) {
    Meta meta;
    int32_t size = 1234;
    EXPECT_TRUE(meta.setOrAddTagById(TAGID_SIZE, &size));
    EXPECT_TRUE(meta.setOrAddTagById(TAGID_NAME, "file.mp3"));
    EXPECT_TRUE(meta.setOrAddTagById(TAGID_NAME, "other.mp3"));
    // 33 is just past the special ids 1 to 32, so it is refused and adds nothing. With the name
    // set twice but stored once, two tags remain.
    EXPECT_FALSE(meta.setOrAddTagById(33, "x"));
    EXPECT_EQ(meta.tagCount(), 2u);
    char buffer[32];
    EXPECT_STREQ(meta.getTagTextById(TAGID_NAME, buffer, sizeof buffer), "other.mp3");
    EXPECT_STREQ(meta.getTagTextById(TAGID_SIZE, buffer, sizeof buffer), "1234");
    EXPECT_STREQ(meta.getTagTextById(TAGID_TYPE, buffer, sizeof buffer), "");
    ASSERT_NE(meta.findTagById(TAGID_SIZE), nullptr);
    EXPECT_EQ(meta.findTagById(TAGID_SIZE)->getId(), uint32_t(TAGID_SIZE));
}

TEST_F(MetaRecord, CompactionNarrowsIntegersInPlaceAndUncompactWidensThem) {
    Meta meta;
    int32_t small = 255, medium = 256, large = 65536;
    meta.addTag(MetaTag::makeTag(TAG_INT, "s", &small));
    meta.addTag(MetaTag::makeTag(TAG_STRING, "t", "short"));
    meta.addTag(MetaTag::makeTag(TAG_INT, "m", &medium));
    meta.addTag(MetaTag::makeTag(TAG_INT, "l", &large));
    // Compaction may swap a tag object for a narrower one, so pointers taken before this call
    // cannot be relied on; the checks look the tags up again by name.
    meta.compact();
    EXPECT_EQ(names(meta), "s,t,m,l");
    EXPECT_EQ(meta.findTag("s")->getType(), uint32_t(TAG_U8));
    EXPECT_EQ(meta.findTag("m")->getType(), uint32_t(TAG_U16));
    EXPECT_EQ(meta.findTag("l")->getType(), uint32_t(TAG_INT));
    EXPECT_TRUE(meta.findTag("t")->isCompact());
    // Narrow values still read as 32-bit numbers.
    uint32_t out = 0;
    EXPECT_TRUE(meta.getTagU32("s", out));
    EXPECT_EQ(out, 255u);
    EXPECT_EQ(meta.getTagInt("m"), 256);
    EXPECT_FLOAT_EQ(meta.getTagFloat("m"), 256.0f);
    EXPECT_FALSE(meta.getTagU32("none", out));
    // 256 is written as 08 with 0001, 65536 stays 03 with 00000100, and "short" becomes type 15
    // (0x10 plus its length 5) with no length field.
    EXPECT_EQ(hexOf(diskBytes(meta)),
              hexOf(unhex("04000000 09 0100 73 ff 15 0100 74 73686f7274 08 0100 6d 0001"
                          " 03 0100 6c 00000100")));

    meta.uncompact();
    EXPECT_EQ(names(meta), "s,t,m,l");
    for (const char* n : {"s", "m", "l"}) EXPECT_EQ(meta.findTag(n)->getType(), uint32_t(TAG_INT)) << n;
    EXPECT_FALSE(meta.findTag("t")->isCompact());
    EXPECT_EQ(meta.getTagInt("s"), 255);
}

TEST_F(MetaRecord, SettingAValueReplacesATagOfAnotherKindInItsPlace) {
    // A record from a peer or a file may carry a known name with another
    // kind, and compaction narrows integers: the value given as the caller's
    // kind must never be read as the tag's own kind.
    Meta meta;
    int32_t small = 200;
    meta.addTag(MetaTag::makeTag(TAG_STRING, "first", "a"));
    meta.addTag(MetaTag::makeTag(TAG_STRING, specialTagName(TAGID_VERSION), "not a number"));
    meta.addTag(MetaTag::makeTag(TAG_INT, "count", &small));
    meta.addTag(MetaTag::makeTag(TAG_STRING, "last", "z"));
    meta.compact();
    ASSERT_EQ(meta.findTag("count")->getType(), uint32_t(TAG_U8));

    // 100000 is 0x186A0 and does not fit the one-byte tag that compaction left; storing it there
    // would keep just A0, or 160. The tag has to be replaced by an int tag.
    int32_t version = 10300, count = 100000;
    EXPECT_TRUE(meta.setOrAddTagById(TAGID_VERSION, &version));
    EXPECT_TRUE(meta.setOrAddTag("count", &count, TAG_INT));
    EXPECT_EQ(meta.tagCount(), 4u);
    EXPECT_EQ(meta.findTagById(TAGID_VERSION)->getType(), uint32_t(TAG_INT));
    EXPECT_EQ(meta.getTagInt(specialTagName(TAGID_VERSION)), 10300);
    EXPECT_EQ(meta.findTag("count")->getType(), uint32_t(TAG_INT));
    EXPECT_EQ(meta.getTagInt("count"), 100000);
    // In place: the order of the tags stays.
    EXPECT_EQ(meta.findTag("first"), meta.tags().getAt(0));
    EXPECT_EQ(meta.findTagById(TAGID_VERSION), meta.tags().getAt(1));
    EXPECT_EQ(meta.findTag("count"), meta.tags().getAt(2));

    // A tag of the same kind just takes the value.
    MetaTag* same = meta.findTag("count");
    count = 7;
    EXPECT_TRUE(meta.setOrAddTag("count", &count, TAG_INT));
    // Same object as before: a matching kind is updated without a replacement, so a held pointer
    // stays valid in this case.
    EXPECT_EQ(meta.findTag("count"), same);
    EXPECT_EQ(meta.getTagInt("count"), 7);
}

TEST_F(MetaRecord, MergeAssignAndCopy) {
    Meta a, b;
    fillTwo(a);
    int32_t nine = 9;
    b.setOrAddTag("a", &nine, TAG_INT);
    b.setOrAddTag("z", "new", TAG_STRING);
    a.merge(&b);
    // Merging drops the old "a" and appends the one from b, so the tag moves behind "s".
    // setOrAddTag would have left it in first place.
    EXPECT_EQ(names(a), "s,a,z");
    EXPECT_EQ(a.getTagInt("a"), 9);
    a.merge(&a);  // merging a record into itself changes nothing
    EXPECT_EQ(names(a), "s,a,z");

    Meta c;
    c.setOrAddTag("q", "q", TAG_STRING);
    c.assign(&b);
    EXPECT_EQ(names(c), "a,z");
    EXPECT_NE(c.findTag("a"), b.findTag("a"));  // clones, not shared tags
    c.assign(nullptr);
    c.assign(&c);
    EXPECT_EQ(names(c), "a,z");

    Meta copy(b);
    EXPECT_EQ(names(copy), "a,z");
    b.clear();
    EXPECT_EQ(b.tagCount(), 0u);
    EXPECT_EQ(tagText(copy, "z"), "new");
}

TEST_F(MetaRecord, DumpPrintsDisplayNamesAndValues) {
    Meta meta;
    int32_t size = 10;
    meta.setOrAddTagById(TAGID_SIZE, &size);
    meta.setOrAddTag("Mood", "calm", TAG_STRING);
    meta.addTag(MetaTag::makeTag(TAG_STRING, "\xFE" "gorb", nullptr));
    meta.dump();
    EXPECT_EQ(ui.lines, "Size: 10\nMood: calm\ngorb: \n");
}

TEST_F(MetaRecord, AFailingTagFailsTheWrite) {
    Meta meta;
    meta.setOrAddTag("s", "x", TAG_STRING);
    i4_ram_file_class full(nullptr, 0, 0);
    // The file has no room and cannot grow, so the failed write has to come back as false from
    // both forms.
    EXPECT_FALSE(meta.toDisk(&full));
    EXPECT_FALSE(meta.toNetwork(&full));
    EXPECT_NE(ui.andLog.find("ERROR: Serializable::saveList()3\n"), std::string::npos);
}

TEST_F(MetaRecord, ServiceWireFormPutsBothIdsBeforeTheTags) {
    Service service;
    for (int i = 0; i < 16; ++i) {
        service.serviceId[i] = static_cast<uint8_t>(i);
        service.descId[i] = static_cast<uint8_t>(0xF0 + i);
    }
    fillTwo(service);
    service.publishTime = 4102444800;  // after 2038

    i4SelfCleaningRamFile out(0, 1024);
    ASSERT_TRUE(service.toWire(&out));
    std::string wire(reinterpret_cast<const char*>(out.memoryAt(0)), static_cast<size_t>(out.size()));
    EXPECT_EQ(hexOf(wire), hexOf(unhex("000102030405060708090a0b0c0d0e0f"
                                       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff") +
                                 unhex(kTwoTags)));
    // 51 bytes: 16 for each id and 19 for the count and tags. publishTime is not part of them; the
    // copy constructor below carries it.
    EXPECT_EQ(service.byteSize(), wire.size());
    // The record's own forms are the tags only.
    EXPECT_EQ(hexOf(networkBytes(service)), hexOf(unhex(kTwoTags)));

    ReadFile in(wire);
    Service back;
    ASSERT_TRUE(back.fromWire(&in));
    EXPECT_TRUE(back.serviceId.equals(service.serviceId));
    EXPECT_TRUE(back.descId.equals(service.descId));
    EXPECT_EQ(names(back), "a,s");

    Service copy(service);
    EXPECT_EQ(copy.publishTime, 4102444800);
    EXPECT_TRUE(copy.descId.equals(service.descId));
    EXPECT_EQ(names(copy), "a,s");

    // 20 bytes hold the whole first id and 4 bytes of the second. The read fails and serviceId
    // stays null, so no half-read pair is left behind.
    std::string cut = wire.substr(0, 20);
    ReadFile shortIn(cut);
    Service none;
    EXPECT_FALSE(none.fromWire(&shortIn));
    EXPECT_TRUE(none.serviceId.isNull());
}
