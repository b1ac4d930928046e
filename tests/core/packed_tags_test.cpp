// Records holding their tags packed: every field of every tag comes back as
// it was, the forms written while packed are the bytes of the tag objects,
// and one-value reads, copies and changes work without losing anything.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/ids/Hash128.h"
#include "core/records/Meta.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/TagIdTable.h"
#include "i4min/string/i4_str.h"
#include "record_test_util.h"

namespace {

// Every field of every tag, as text.
std::string fieldsOf(const Meta& meta) {
    std::string out;
    LLIterator it(const_cast<LL&>(meta.tags()));
    while (it.hasNext()) {
        auto* tag = static_cast<MetaTag*>(it.next());
        char value[512];
        const char* text = tag->valueText(value, sizeof value);
        out += std::to_string(tag->getType()) + "|" + (tag->hasName() ? std::string("n:") + tag->getName() : "-") +
               "|" + std::to_string(tag->getId()) + "|" + (tag->isCompact() ? "c" : "") +
               (tag->hasOneByteName() ? "o" : "") + "|" + (text ? text : "<none>") + "\n";
    }
    return out;
}

// A record with one tag of every packed kind and the odd shapes: flags,
// one-byte names read from bytes, ids, a nameless tag, a string without a
// value, a text longer than a read keeps, a name too long to share.
void fill(Meta& meta) {
    int32_t i = -7;
    float f = 2.5f;
    uint8_t b = 1;
    uint16_t u16 = 65535;
    uint8_t u8 = 200;
    int64_t wide = -(int64_t{1} << 40);
    Hash128 h;
    for (size_t k = 0; k < Hash128::kSize; ++k) h[k] = static_cast<unsigned char>(k * 17);
    meta.setOrAddTag("int", &i, TAG_INT);
    meta.setOrAddTag("float", &f, TAG_FLOAT);
    meta.setOrAddTag("bool", &b, TAG_BOOL);
    meta.setOrAddTag("u16", &u16, TAG_U16);
    meta.setOrAddTag("u8", &u8, TAG_U8);
    meta.setOrAddTag("wide", &wide, TAG_64);
    meta.setOrAddTag("hash", &h, TAG_HASH128);
    meta.setOrAddTag("text", "hello", TAG_STRING);
    meta.setOrAddTag("empty", "", TAG_STRING);
    meta.addTag(MetaTag::makeTag(TAG_STRING, "novalue", nullptr));
    meta.addTag(MetaTag::makeTag(TAG_INT, nullptr, &i));
    meta.setOrAddTagById(TAGID_NAME, "name.bin");
    MetaTag* compact = MetaTag::makeTag(TAG_STRING, "short", "tiny");
    delete compact->setCompact(true);
    meta.addTag(compact);
    MetaTag* longText = MetaTag::makeTag(TAG_STRING, "long", nullptr);
    longText->setValueFromText(std::string(700, 'x').c_str());
    meta.addTag(longText);
    meta.addTag(MetaTag::makeTag(TAG_INT, std::string(90, 'L').c_str(), &i));
    meta.addTag(MetaTag::makeTag(TAG_INT, MetaTag::makeFlaggedName(kTagFlagLocal, "local").c_str(), &i));
    // One-byte names as a peer's compact record carries them: "\xD3" length
    // (its id is the byte) and special id 2 (size).
    const std::string bytes = unhex("83 d3 2c010000  89 02 07");
    ReadFile oneByte(bytes);
    meta.addTag(MetaTag::readTag(&oneByte));
    meta.addTag(MetaTag::readTag(&oneByte));
}

class PackedRecord : public ::testing::Test {
protected:
    void SetUp() override { initSpecialTagTable(); }
    RecordingUI ui;
};

TEST_F(PackedRecord, EveryFieldComesBackAndTheFormsAreTheSameBytes) {
    Meta plain;
    fill(plain);
    const std::string fields = fieldsOf(plain);
    const std::string disk = diskBytes(plain), network = networkBytes(plain);
    const uint64_t size = plain.byteSize();

    Meta packed;
    fill(packed);
    ASSERT_TRUE(packed.packTags());
    ASSERT_TRUE(packed.tagsPacked());
    EXPECT_EQ(packed.tagCount(), plain.tagCount());
    EXPECT_EQ(hexOf(diskBytes(packed)), hexOf(disk));
    EXPECT_EQ(hexOf(networkBytes(packed)), hexOf(network));
    EXPECT_EQ(packed.byteSize(), size);
    for (const char* name : {"int", "float", "bool", "u16", "u8", "wide", "hash", "text", "empty", "novalue", "\xD3",
                             "\x02", "\x01", "missing"}) {
        uint32_t a = 0xAAAA, b = 0xAAAA;
        EXPECT_EQ(packed.getTagU32(name, b), plain.getTagU32(name, a)) << name;
        EXPECT_EQ(b, a) << name;
        EXPECT_EQ(packed.getTagInt(name), plain.getTagInt(name)) << name;
        EXPECT_EQ(packed.hasTag(name), plain.findTag(name) != nullptr) << name;
    }
    EXPECT_TRUE(packed.tagsPacked()) << "reads of one value leave the tags packed";

    EXPECT_EQ(fieldsOf(packed), fields);
    EXPECT_FALSE(packed.tagsPacked());
    EXPECT_EQ(hexOf(diskBytes(packed)), hexOf(disk));
}

TEST_F(PackedRecord, CopiesChangesAndClearingWork) {
    Meta source;
    fill(source);
    const std::string fields = fieldsOf(source);
    ASSERT_TRUE(source.packTags());

    Meta copy(source);
    EXPECT_TRUE(source.tagsPacked()) << "copying leaves the source packed";
    EXPECT_EQ(fieldsOf(copy), fields);

    Meta merged;
    int32_t one = 1;
    merged.setOrAddTag("text", &one, TAG_INT);
    merged.setOrAddTag("kept", &one, TAG_INT);
    merged.merge(&source);
    EXPECT_EQ(merged.getTagInt("kept"), 1);
    EXPECT_STREQ(static_cast<const char*>(merged.getTagValue("text")), "hello");

    // A change unpacks; the other tags stay as they were.
    source.setOrAddTag("text", "changed", TAG_STRING);
    EXPECT_FALSE(source.tagsPacked());
    EXPECT_STREQ(static_cast<const char*>(source.getTagValue("text")), "changed");
    EXPECT_EQ(source.tagCount(), copy.tagCount());
    ASSERT_TRUE(source.packTags());
    EXPECT_STREQ(static_cast<const char*>(source.getTagValue("text")), "changed");

    ASSERT_TRUE(source.packTags());
    source.clear();
    EXPECT_EQ(source.tagCount(), 0u);
    EXPECT_FALSE(source.hasTag("int"));
    EXPECT_EQ(hexOf(diskBytes(source)), hexOf(unhex("00000000")));
}

TEST_F(PackedRecord, KindsThatAreNotPackedKeepTheTagObjects) {
    for (uint32_t kind : {uint32_t{TAG_BLOB}, uint32_t{TAG_TIME}, uint32_t{TAG_BOOLARRAY}}) {
        Meta meta;
        fill(meta);
        meta.addTag(MetaTag::makeTag(kind, "other", nullptr));
        const std::string fields = fieldsOf(meta);
        MetaTag* first = static_cast<MetaTag*>(meta.tags().getAt(0));
        EXPECT_FALSE(meta.packTags()) << kind;
        EXPECT_FALSE(meta.tagsPacked());
        EXPECT_EQ(meta.tags().getAt(0), first) << "the tag objects stay";
        EXPECT_EQ(fieldsOf(meta), fields);
    }
}

TEST_F(PackedRecord, MoreShapesThanTheSharedTableHoldsStillComeBack) {
    // Shapes beyond the shared table's room are written whole in the record.
    std::vector<Meta> records(2);
    for (Meta& meta : records) {
        for (int n = 0; n < 300; ++n) {
            const std::string name = "shape" + std::to_string(n);
            meta.setOrAddTag(name.c_str(), &n, TAG_INT);
        }
    }
    const std::string fields = fieldsOf(records[0]);
    for (Meta& meta : records) ASSERT_TRUE(meta.packTags());
    EXPECT_EQ(records[0].getTagInt("shape299"), 299);
    EXPECT_EQ(records[1].getTagInt("shape7"), 7);
    EXPECT_EQ(fieldsOf(records[0]), fields);
    EXPECT_EQ(fieldsOf(records[1]), fields);
}

}  // namespace
