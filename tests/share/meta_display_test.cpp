// MetaDisplay: the record table and the one-record listing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/records/Meta.h"
#include "core/records/MetaList.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "share/records/MetaDisplay.h"
#include "share_test_util.h"

namespace {

// Builds a heap record that the caller must delete or hand to an owner. The test of name[0] comes
// first, so an empty name never has its second byte read; it counts as an ordinary name.
Meta* record(std::initializer_list<std::pair<const char*, const char*>> tags) {
    auto* meta = new Meta();
    for (const auto& [name, value] : tags) {
        // One-character names of 1 to 32 are special ids, as records read
        // from a stream get them.
        const bool special = name[0] >= 1 && name[0] <= 32 && name[1] == '\0';
        meta->addTag(special ? MetaTag::makeTagById(static_cast<uint32_t>(name[0]), value)
                             : MetaTag::makeTag(TAG_STRING, name, value));
    }
    return meta;
}

// Deletes its records when it goes out of scope. This destructor body runs before the base
// destructor, so the list can still be walked. A record may be in only one such list, or it would
// be deleted twice.
struct OwnedMetaList : MetaList {
    ~OwnedMetaList() override {
        LLIterator it(list());
        while (it.hasNext()) delete static_cast<Meta*>(it.next());
    }
};

}  // namespace

TEST(MetaDisplay, TableTakesItsColumnsFromTheFirstRecord) {
    RecordingUI ui;
    OwnedMetaList list;
    list.add(record({{"\x01", "a.mp3"}, {"Artist", "X"}}));
    list.add(record({{"Artist", "Y"}, {"Album", "only here"}}));
    const int32_t size = 42;
    Meta* third = record({{"\x01", "c.mp3"}});
    third->addTag(MetaTag::makeTagById(2, &size));
    list.add(third);

    MetaDisplay::printTags(&list);
    // The first record fixes the columns as Name and Artist. Album and the third record's size
    // therefore appear nowhere, and a missing value leaves an empty cell that still ends in a tab.
    const std::vector<std::string> expected = {
        "Name\tArtist\t",
        "(1) a.mp3\tX\t",
        "(2) \tY\t",
        "(3) c.mp3\t\t",
    };
    EXPECT_EQ(ui.lines, expected);
}

TEST(MetaDisplay, EdgeCasesOfTheTable) {
    RecordingUI ui;
    MetaDisplay::printTags(nullptr);
    EXPECT_TRUE(ui.lines.empty());

    OwnedMetaList empty;
    MetaDisplay::printTags(&empty);
    EXPECT_EQ(ui.lines, std::vector<std::string>{"None."});

    ui.lines.clear();
    OwnedMetaList untagged;
    untagged.add(new Meta());
    untagged.add(record({{"Artist", "ignored"}}));
    MetaDisplay::printTags(&untagged);
    // A first record without tags gives no columns: the heading is an empty line, and the second
    // record shows its number but not its Artist.
    EXPECT_EQ(ui.lines, (std::vector<std::string>{"", "(1) ", "(2) "}));

    ui.lines.clear();
    OwnedMetaList longValue;
    longValue.add(record({{"Comment", std::string(300, 'c').c_str()}}));
    MetaDisplay::printTags(&longValue);
    ASSERT_EQ(ui.lines.size(), 2u);
    // Of the 300 characters, 127 reach the cell.
    EXPECT_EQ(ui.lines[1], "(1) " + std::string(127, 'c') + "\t");

    ui.lines.clear();
    OwnedMetaList wide;
    Meta* many = new Meta();
    // The names t0 to t299 all differ, so each tag asks for a column of its own. The check needs
    // kMaxColumns to be no more than 300, as the expected row has exactly that many cells.
    for (int i = 0; i < 300; ++i) many->addTag(MetaTag::makeTag(TAG_STRING, ("t" + std::to_string(i)).c_str(), "v"));
    wide.add(many);
    MetaDisplay::printTags(&wide);
    ASSERT_EQ(ui.lines.size(), 2u);
    EXPECT_EQ(ui.lines[1], "(1) " + [] {
        std::string row;
        for (size_t i = 0; i < MetaDisplay::kMaxColumns; ++i) row += "v\t";
        return row;
    }());
}

TEST(MetaDisplay, MetaInfoListsEveryTag) {
    RecordingUI ui;
    MetaDisplay::printMetaInfo(nullptr);
    // A null record prints "None." here, whereas printTags prints nothing for a null list.
    EXPECT_EQ(ui.lines, std::vector<std::string>{"None."});

    ui.lines.clear();
    // The first tag is made by id and the second by name. The second name's leading \xFE byte does
    // not show in the listing, which prints just "gorb".
    std::unique_ptr<Meta> meta(record({{"\x01", "a.mp3"}, {"\xFE" "gorb", "local"}}));
    MetaDisplay::printMetaInfo(meta.get());
    const std::vector<std::string> expected = {"Meta Information:", "Name:\t\ta.mp3", "gorb:\t\tlocal"};
    EXPECT_EQ(ui.lines, expected);
}
