/*
 * Checks the table that gives numbered tags their type, display name and flags, and how MetaTag
 * relies on it to build a tag from an id, choose a display name and edit the flag byte at the head
 * of a name. The table and the shared MetaTagNameMap live for the whole process, so the fixture
 * initializes both before and after each test. Initializing the table also installs the hook
 * through which applyStartupTexts renames rows and refreshes the map.
 */
#include "core/records/TagIdTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TempDir.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/MetaTagNameMap.h"
#include "core/strings/XMLStringTable.h"
#include "i4min/file/i4_file.h"
#include "i4min/string/i4_str.h"
#include "record_test_util.h"

namespace {

bool loadStrings(XMLStringTable& table, const std::string& xml) {
    TempDir dir;
    dir.write("ui.xml", xml);
    std::unique_ptr<i4_file> file(i4_open(dir.file("ui.xml").c_str(), I4_READ));
    // The null test comes first, so a file that did not open gives false without being
    // dereferenced.
    return file != nullptr && table.load(file.get());
}

// The caller owns the tag. The name may be null, which the display name test uses for a tag
// without a name.
std::unique_ptr<MetaTag> named(const char* name) {
    return std::unique_ptr<MetaTag>(MetaTag::makeTag(TAG_STRING, name, "v"));
}

}  // namespace

class SpecialTags : public ::testing::Test {
protected:
    void SetUp() override {
        initSpecialTagTable();
        MetaTagNameMap::instance().init();
    }
    void TearDown() override {
        // Back to the built-in rows for whatever runs next in this process.
        initSpecialTagTable();
        MetaTagNameMap::instance().init();
    }
    // Registers itself as the user interface when the fixture is constructed, so it is in place
    // before SetUp and stays until after TearDown.
    RecordingUI ui;
};

TEST_F(SpecialTags, TheTableHoldsItsRows) {
    struct Row {
        uint32_t id;
        uint32_t type;
        const char* display;
        bool firstFlag;
    } rows[] = {
        {1, 2, "Name", true},        {2, 3, "Size", false},        {3, 2, "Type", false},
        {4, 2, "Format", false},     {5, 2, "Collection Type", true}, {6, 2, "Part path", false},
        {7, 1, "Part Hash", false},  {8, 3, "part trans", false},  {9, 3, "gap start", false},
        {10, 3, "gap end", false},   {11, 2, "Description", true}, {12, 3, "ping", false},
        {13, 3, "history", false},   {14, 3, "pref", false},       {15, 3, "Port", false},
        {16, 3, "IP", false},        {17, 3, "Version", false},    {18, 2, "tempFileName", false},
        {19, 3, "Priority", false},  {20, 3, "state", false},      {21, 3, "Availability", false},
        {22, 3, "QTime", false},     {23, 3, "parts", false},      {24, 3, "Priority", false},
        {25, 0, "", false},          {31, 0, "", false},           {32, 3, "flags", false},
        {0, 0, "", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(specialTagType(r.id), r.type) << r.id;
        EXPECT_STREQ(specialTagDisplayName(r.id), r.display) << r.id;
        std::string name = specialTagName(r.id);
        // A special tag's name is the single byte of its id: 24 gives "\x18". Id 0 would be the
        // terminator itself, so its name is empty.
        EXPECT_EQ(name, r.id == 0 ? std::string() : std::string(1, char(r.id))) << r.id;
        // Id 0 follows another rule for the flags and is checked after the loop.
        if (r.id >= 1) {
            EXPECT_EQ(specialTagFirstFlag(r.id), r.firstFlag) << r.id;
            EXPECT_FALSE(specialTagSecondFlag(r.id)) << r.id;
        }
    }
    // Ids 0 and 33 have no row, and their flags read as true. That differs from ids 25 and 31,
    // which have type 0 and no display name but read as false.
    EXPECT_TRUE(specialTagFirstFlag(0));
    EXPECT_TRUE(specialTagFirstFlag(33));
    EXPECT_TRUE(specialTagSecondFlag(33));
}

TEST_F(SpecialTags, MakeTagByIdTakesTypeAndNameFromTheTable) {
    int32_t v = 3;
    // The value is passed by address and its type comes from the row. Row 24 has type 3, an
    // integer, so the pointer must lead to an int32_t.
    std::unique_ptr<MetaTag> priority(MetaTag::makeTagById(24, &v));
    ASSERT_NE(priority, nullptr);
    EXPECT_EQ(priority->getType(), uint32_t(TAG_INT));
    EXPECT_STREQ(priority->getName(), "\x18");
    EXPECT_EQ(priority->getId(), 24u);
    EXPECT_STREQ(MetaTag::displayName(priority.get()), "Priority");

    // Row 25 exists but has type 0, so the attempt is logged with that type and gives null. Id 33
    // below has no row and gives null without a message.
    EXPECT_EQ(MetaTag::makeTagById(25, &v), nullptr);
    EXPECT_EQ(ui.andLog, "ERROR: unknown type MetaTag::makeTag() 0\n");
    ui.reset();
    EXPECT_EQ(MetaTag::makeTagById(33, &v), nullptr);
    EXPECT_EQ(ui.andLog, "");
}

TEST_F(SpecialTags, DisplayNames) {
    struct Case {
        const char* name;
        uint32_t id;
        const char* display;
    } cases[] = {
        {"bitrate", 0, "Bitrate"},
        {"0", 0, "Complete"},
        {"MD5 Hash", 0, "Raw Audio MD5"},
        {"\xFE" "Last Seen Complete", 0, "Last Seen Complete"},
        {"\xFD" "pkey", 0, "pkey"},
        {"Mood", 0, "Mood"},
        {"\x03", 3, "Type"},
        {"\x1A", 26, ""},  // a row without a display name
        {"x", 19, "Priority"},
        {"\xD3", 211, "\xD3"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MetaTag> tag = named(c.name);
        // The id is set apart from the name so that the two can disagree. "x" with id 19 shows
        // "Priority", so the row wins over the name; 211 has no row, so the name itself is shown.
        // With id 0 the name is looked up without its flag byte, and an unknown one such as "Mood"
        // is shown as it is.
        tag->setId(c.id);
        EXPECT_STREQ(MetaTag::displayName(tag.get()), c.display) << c.name;
    }
    std::unique_ptr<MetaTag> nameless = named(nullptr);
    EXPECT_STREQ(MetaTag::displayName(nameless.get()), "");
}

TEST_F(SpecialTags, TheNameMapIsEmptyUntilInitThenHolds21Entries) {
    MetaTagNameMap map;
    EXPECT_EQ(map.size(), 0u);
    EXPECT_FALSE(map.contains("bitrate"));
    map.init();
    // Counted before the lookup of "absent" below, which adds an entry and would make it 22.
    EXPECT_EQ(map.size(), 21u);
    EXPECT_TRUE(map.contains("Framerate"));
    EXPECT_STREQ(map.lookup("length"), "Length");
    EXPECT_FALSE(map.contains(nullptr));
    EXPECT_STREQ(map.lookup("absent"), "");  // an absent name gets an empty entry
    EXPECT_TRUE(map.contains("absent"));
}

TEST_F(SpecialTags, NameFlags) {
    struct Case {
        std::string name;
        bool published, second, flagged;
    } cases[] = {
        {"abc", true, true, false},
        {"\xFD" "pkey", true, false, true},
        {"\xFC" "x", false, true, true},
        {"\xFE" "gorb", false, false, true},
        {"", true, true, false},
    };
    // No flag byte means that both properties are true. 0xFC turns off published, 0xFD turns off
    // the second one and 0xFE turns off both.
    for (const Case& c : cases) {
        std::unique_ptr<MetaTag> tag = named(c.name.c_str());
        EXPECT_EQ(MetaTag::isPublished(tag.get()), c.published) << c.name;
        EXPECT_EQ(MetaTag::hasSecondFlag(tag.get()), c.second) << c.name;
        EXPECT_EQ(MetaTag::hasNameFlag(tag.get()), c.flagged) << c.name;
    }
    EXPECT_STREQ(MetaTag::makeFlaggedName(0xFD, "pkey").c_str(), "\xFD" "pkey");
}

TEST_F(SpecialTags, SettingFlagsRewritesTheFlagByte) {
    std::unique_ptr<MetaTag> tag = named("abc");
    MetaTag::setPublished(tag.get(), false);
    // The literal is in two pieces because the hex escape would otherwise swallow a, b and c as
    // further digits.
    EXPECT_STREQ(tag->getName(), "\xFC" "abc");
    MetaTag::setPublished(tag.get(), true);
    // With both properties true again the byte is removed, not replaced by another value.
    EXPECT_STREQ(tag->getName(), "abc");

    MetaTag::setSecondFlag(tag.get(), false);
    EXPECT_STREQ(tag->getName(), "\xFD" "abc");
    // Goes from 0xFD to 0xFE: the byte is exchanged in place, and the second flag stays off.
    MetaTag::setPublished(tag.get(), false);
    EXPECT_STREQ(tag->getName(), "\xFE" "abc");
    // Published is still off, so the result is 0xFC and not the bare name.
    MetaTag::setSecondFlag(tag.get(), true);
    EXPECT_STREQ(tag->getName(), "\xFC" "abc");
    MetaTag::setSecondFlag(tag.get(), true);  // already set: no change
    EXPECT_STREQ(tag->getName(), "\xFC" "abc");

    std::unique_ptr<MetaTag> empty = named("");
    // An empty name gets no flag byte, so such a tag still counts as published.
    MetaTag::setPublished(empty.get(), false);
    EXPECT_STREQ(empty->getName(), "");
}

TEST_F(SpecialTags, StartupTextsRenameTheRowsAndRebuildTheMap) {
    XMLStringTable table;
    ASSERT_TRUE(loadStrings(table,
                            "<ui><STRINGS><STRINGS_NAME label=\"Nom\"/>"
                            "<STRINGS_AVAILABILITY label=\"Dispo\"/>"
                            "<bitrate label=\"Debit\"/></STRINGS></ui>"));
    applyStartupTexts(table);  // runs the hook initSpecialTagTable installed
    EXPECT_STREQ(specialTagDisplayName(1), "Nom");
    EXPECT_STREQ(specialTagDisplayName(21), "Dispo");
    // The document has no label for this row, so it keeps its built-in name.
    EXPECT_STREQ(specialTagDisplayName(2), "Size");
    EXPECT_STREQ(specialTagDisplayName(24), "Priority");  // not one of the renamed rows

    std::unique_ptr<MetaTag> tag = named("Bitrate");
    // The new label arrives through the name map, which shows that the hook refreshed the map as
    // well as the rows.
    EXPECT_STREQ(MetaTag::displayName(tag.get()), "Debit");

    initSpecialTagTable();  // back to the defaults
    EXPECT_STREQ(specialTagDisplayName(1), "Name");
}
