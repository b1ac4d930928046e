// The words a shared file is published under, and the result filter read
// from "filters.txt".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "dht/directory/FileKeywords.h"
#include "dht/FilterMaster.h"
#include "dht/PublishGateway.h"
#include "dht/PublishUI.h"
#include "share/records/FileList.h"
#include "share/records/FileMeta.h"

namespace {

using Words = std::vector<std::string>;

TEST(FileKeywords, NamesGiveTheirPublishedWords)
{
    const struct {
        const char* name;
        Words words;
    } cases[] = {
        {"The_Best.of.mp3", {"best"}},
        {"alpha_bravo.txt", {"alpha", "bravo"}},
        {"Mp3 Song.mp3", {"mp3", "song"}},  // the extension compare is case-sensitive
        {"echo echo.avi", {"echo", "echo"}},
        {"(live)[2001]{x}!?<a>:b\\c/d\t\"quoted\"", {"live", "2001", "quoted"}},
        {"noext", {"noext"}},
        {"ab.c", {}},
        {"", {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(test.words, fileKeywords(test.name));
    }
    EXPECT_EQ("mp3", fileExtension("a.mp3"));
    EXPECT_EQ("", fileExtension(".mp3"));
}

TEST(FileKeywords, AnOverlongWordIsCutAndTheRestStillCounts)
{
    const std::string name = std::string(300, 'x') + " tail.txt";
    const Words words = fileKeywords(name);
    ASSERT_EQ(2u, words.size());
    EXPECT_EQ(std::string(255, 'x'), words[0]);
    EXPECT_EQ("tail", words[1]);
}

Service resultNamed(const char* name)
{
    Service entry;
    entry.setOrAddTag("Name", name, TAG_STRING);
    return entry;
}

class Shown : public PublishUI {
public:
    std::vector<std::string> names;

protected:
    bool showResult(const Service& entry) override
    {
        char name[64];
        names.emplace_back(entry.getTagText("Name", name, sizeof name));
        return false;
    }
};

class Gateway : public PublishGateway {
public:
    void onFileShared(const Hash128&) override {}
    bool askFor(UserMeta*) override { return false; }
    std::string getLocator() override { return ""; }
};

TEST(FilterMaster, LinesOfTheFileDropMatchingResults)
{
    TempDir dir;
    const std::string path = dir.file("filters.txt");
    // CR, LF and runs of them end lines; the second line is longer than a
    // line may be and is cut; a NUL does not end the file.
    const std::string longLine = std::string(300, 'q');
    std::string text = "Sample\r\n\r\n" + longLine + "\n";
    text += std::string("zz\0", 3) + "\nlast";
    dir.write("filters.txt", text);

    FilterMaster filter;
    ASSERT_TRUE(filter.load(path.c_str()));
    EXPECT_EQ((Words{"Sample", std::string(255, 'q'), "zz", "last"}), filter.lines());

    const Service kept = resultNamed("plain.mp3");
    const Service dropped = resultNamed("a SAMPLE file");
    EXPECT_FALSE(filter.check(&kept));
    EXPECT_TRUE(filter.check(&dropped));
    const Service last = resultNamed("the LAST one");
    EXPECT_TRUE(filter.check(&last));

    // A missing file leaves the filter empty: everything passes.
    EXPECT_FALSE(filter.load((dir.path() + "/none.txt").c_str()));
    EXPECT_EQ(0u, filter.lineCount());
    EXPECT_FALSE(filter.check(&dropped));
}

TEST(FilterMaster, TextIsJoinedWrittenOverTheFileAndKeepsOnlyMatchingFiles)
{
    TempDir dir;
    dir.write("filters.txt", "one\ntwo\n");
    FilterMaster filter;
    ASSERT_TRUE(filter.load(dir.file("filters.txt").c_str()));
    EXPECT_EQ("one\r\ntwo", filter.joinedLines());

    // The text replaces the file whole, with nothing left beside it; the
    // filter in memory is not reloaded.
    ASSERT_TRUE(filter.writeFile("three\r\nfour"));
    EXPECT_EQ("three\r\nfour", dir.read("filters.txt"));
    EXPECT_FALSE(dir.exists("filters.txt.bak"));
    EXPECT_FALSE(dir.exists("filters.txt.tmp"));
    EXPECT_EQ((Words{"one", "two"}), filter.lines());
    ASSERT_TRUE(filter.load(dir.file("filters.txt").c_str()));
    EXPECT_EQ((Words{"three", "four"}), filter.lines());

    OwnedFileList files;
    for (const char* name : {"Four Seasons.mp3", "plain.avi", "THREE.txt", "other.doc"}) {
        auto* file = new FileMeta();
        file->setName(name);
        files.add(file);
    }
    filter.keepMatching(files);
    ASSERT_EQ(2u, files.count());
    EXPECT_STREQ("Four Seasons.mp3", files.at(0)->getName());
    EXPECT_STREQ("THREE.txt", files.at(1)->getName());

    FilterMaster empty;
    EXPECT_EQ("", empty.joinedLines());
    empty.keepMatching(files);
    EXPECT_EQ(0u, files.count());
}

TEST(FilterMaster, AFileOfAQuarterMillionLinesIsCheckedAndCleared)
{
    // Each line is a term of its own; the filter file may be long (up to
    // 16 MiB), and its terms must not nest a level per line.
    TempDir dir;
    const std::string path = dir.file("filters.txt");
    std::string text;
    for (int i = 0; i < 250'000; ++i) text += "b\n";
    text += "Needle\n";
    dir.write("filters.txt", text);

    FilterMaster filter;
    ASSERT_TRUE(filter.load(path.c_str()));
    EXPECT_EQ(250'001u, filter.lineCount());
    const Service kept = resultNamed("plain.mp3");
    const Service dropped = resultNamed("a needle.mp3");
    EXPECT_FALSE(filter.check(&kept));
    EXPECT_TRUE(filter.check(&dropped));
    filter.clear();
    EXPECT_FALSE(filter.check(&dropped));
}

TEST(FilterMaster, TheUserInterfaceSeesOnlyWhatPassesTheProcessFilter)
{
    Gateway gateway;
    Shown ui;
    theFilterMaster().clear();
    theFilterMaster().addLine("bravo");
    theFilterMaster().addLine("");
    EXPECT_EQ(1u, theFilterMaster().lineCount());
    ui.onResult(resultNamed("alpha_bravo.txt"));
    ui.onResult(resultNamed("alpha_charlie.txt"));
    EXPECT_EQ(Words{"alpha_charlie.txt"}, ui.names);
    theFilterMaster().clear();
}

}  // namespace
