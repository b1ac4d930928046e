// FileAndDirList: merging files and directory entries, dropping what a round
// of merges did not name, and the XML form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/xml/XMLNode.h"
#include "core/xml/XMLParser.h"
#include "share/records/FileAndDirList.h"
#include "share/records/FileMeta.h"
#include "share_test_util.h"

namespace {

// The seed alone decides the hash, so two records made with the same seed count as one file when
// merged, whatever their names.
FileMeta file(const char* name, uint32_t size, uint8_t hashSeed) {
    FileMeta record;
    record.setName(name);
    record.setSize(size);
    record.setHash(patternHash(hashSeed));
    return record;
}

std::vector<std::string> dirNames(const FileAndDirList& list) {
    std::vector<std::string> names;
    for (const auto& entry : list.dirs()) names.push_back(std::string(entry.name.c_str()) + "=" + entry.text.c_str());
    return names;
}

// Puts a ';' after each name in list order, so one string comparison checks content, count and
// order. Each record needs a name, since a std::string can't be built from a null pointer.
std::string fileNames(const FileAndDirList& list) {
    std::string names;
    for (uint32_t i = 0; i < list.files().count(); ++i) names += std::string(list.files().at(i)->nameOrNull()) + ";";
    return names;
}

}  // namespace

TEST(FileAndDirList, TheRootAlwaysEndsInASlash) {
    struct Case {
        const char* given;
        const char* root;
    };
    // The slash is added only where it is missing, and a null root is treated like an empty one.
    const Case cases[] = {{"/music", "/music/"}, {"/music/", "/music/"}, {"", "/"}, {nullptr, "/"}};
    for (const Case& c : cases) {
        FileAndDirList list(c.given);
        EXPECT_STREQ(list.root().c_str(), c.root);
    }
}

TEST(FileAndDirList, MergingUpdatesByHashOrNameAndDroppingSweepsWhatARoundMissed) {
    FileAndDirList list("/share");
    FileMeta a = file("a.mp3", 10, 1);
    EXPECT_TRUE(list.mergeFile(a));
    EXPECT_TRUE(list.mergeFile(file("b.mp3", 20, 2)));
    EXPECT_FALSE(list.mergeFile(file("a renamed.mp3", 10, 1)));  // same hash: updated in place
    EXPECT_EQ(fileNames(list), "a renamed.mp3;b.mp3;");
    EXPECT_NE(list.files().at(0), &a);  // the list keeps copies

    EXPECT_TRUE(list.mergeDir("live", "3 files"));
    EXPECT_TRUE(list.mergeDir("studio", "1 file"));
    // False has two meanings here: "live" exists and gets its text replaced, while the empty and
    // null names below are refused. The return value can't tell these apart, so the comparison of
    // dirNames does.
    EXPECT_FALSE(list.mergeDir("live", "4 files"));
    EXPECT_FALSE(list.mergeDir("", "nameless"));
    EXPECT_FALSE(list.mergeDir(nullptr, "nameless"));
    EXPECT_EQ(dirNames(list), (std::vector<std::string>{"live=4 files", "studio=1 file"}));

    // Every entry was merged since the last drop: nothing goes, the flags are cleared.
    EXPECT_EQ(list.dropUnflagged(), 0u);
    for (const auto& entry : list.dirs()) EXPECT_EQ(entry.flag, 0);
    // The next round names only "studio" and a new one.
    list.mergeDir("studio", "2 files");
    list.mergeDir("demos", "");
    // "live" was last merged before the flags were cleared, so it is the entry that goes. The two
    // files weren't merged in this round either, yet the count is 1: it covers directory entries
    // only. The survivors keep their order.
    EXPECT_EQ(list.dropUnflagged(), 1u);
    EXPECT_EQ(dirNames(list), (std::vector<std::string>{"studio=2 files", "demos="}));
}

TEST(FileAndDirList, TheXmlFormReadsBackAsWritten) {
    FileAndDirList list("/a & b");
    list.mergeFile(file("x.ogg", 1234, 3));
    list.mergeFile(file("y.ogg", 99, 4));
    list.mergeDir("sub \"dir\"", "<2>");
    list.mergeDir("other", "");
    // Clears both flags, so that the merge after it sets only the one of "other". The written form
    // then carries a 0 and a 1, and the checks at the end can tell whether flags survive the trip.
    list.dropUnflagged();
    list.mergeDir("other", "seen");

    XMLNode node("FileAndDirList");
    ASSERT_TRUE(list.toXML(&node));
    i4_str text;
    ASSERT_TRUE(node.writeToString(text));
    // The root gained its slash in the constructor, and its ampersand must be escaped or the text
    // would not parse again.
    EXPECT_NE(std::string(text.c_str()).find("<Root>/a &amp; b/</Root>"), std::string::npos);

    XMLParser parser;
    XMLNode* parsed = parser.parse(text.c_str());
    ASSERT_NE(parsed, nullptr);
    FileAndDirList back;
    ASSERT_TRUE(back.fromXML(parsed));
    EXPECT_STREQ(back.root().c_str(), "/a & b/");
    EXPECT_EQ(fileNames(back), "x.ogg;y.ogg;");
    EXPECT_EQ(back.files().at(0)->getHash(), patternHash(3));
    EXPECT_EQ(dirNames(back), (std::vector<std::string>{"sub \"dir\"=<2>", "other=seen"}));
    EXPECT_EQ(back.dirs()[0].flag, 0);
    EXPECT_EQ(back.dirs()[1].flag, 1);
}

TEST(FileAndDirList, BadXmlLeavesTheListEmpty) {
    const std::string longName(FileAndDirList::kMaxTextBytes + 1, 'n');
    struct Case {
        const char* name;
        std::string xml;
    };
    // Each case puts a good Root ahead of the faulty part, so the root check in the loop also
    // shows that values already read are thrown away.
    const Case cases[] = {
        {"nameless dir", "<L><Root>/r/</Root><Dir text=\"t\"/></L>"},
        {"empty name", "<L><Root>/r/</Root><Dir name=\"\"/></L>"},
        {"long name", "<L><Root>/r/</Root><Dir name=\"" + longName + "\"/></L>"},
        {"bad files", "<L><Root>/r/</Root><Files>05000000ff</Files></L>"},
        {"odd hex", "<L><Root>/r/</Root><Files>0</Files></L>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list starts out filled: a failed read must also wipe what was there before, down to
        // the root, which falls back to "/".
        FileAndDirList list("/before");
        list.mergeDir("kept?", "");
        XMLParser parser;
        XMLNode* parsed = parser.parse(c.xml.c_str());
        ASSERT_NE(parsed, nullptr);
        EXPECT_FALSE(list.fromXML(parsed));
        EXPECT_TRUE(list.dirs().empty());
        EXPECT_EQ(list.files().count(), 0u);
        EXPECT_STREQ(list.root().c_str(), "/");
    }
    FileAndDirList list;
    EXPECT_FALSE(list.fromXML(nullptr));

    // Past the entry limit: refused whole.
    std::string many = "<L>";
    // The <= makes kMaxDirs + 1 entries, the smallest number over the limit.
    for (uint32_t i = 0; i <= FileAndDirList::kMaxDirs; ++i) many += "<Dir name=\"d\"/>";
    many += "</L>";
    XMLParser parser;
    XMLNode* parsed = parser.parse(many.c_str());
    ASSERT_NE(parsed, nullptr);
    EXPECT_FALSE(list.fromXML(parsed));
    EXPECT_TRUE(list.dirs().empty());
}
