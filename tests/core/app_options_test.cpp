/*
 * Drives AppOptions through real files: a test writes pref.xml into a temporary directory, points
 * the settings at it, loads or saves, and then looks at the tree, the files left on disk and the
 * warnings caught by CapturingUI. Loading and saving also carry the verbose flag between the file
 * and the global user interface, so the fixture's own interface has to be the global one while a
 * test runs. The tests together pin down that a file survives unchanged, is replaced whole or is
 * set aside, and is never left half written.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "TempDir.h"
#include "core/lists/LL.h"
#include "core/options/AppOptions.h"
#include "core/xml/XMLParser.h"
#include "core/ui/AppUI.h"
#include "i4min/string/i4_str.h"

namespace {

// A user interface that keeps the lines meant to be printed and logged.
class CapturingUI : public AppUI
{
public:
    // Claims the global pointer outright, because building an AppUI takes it only when no other
    // interface holds it.
    CapturingUI() { setTheAppUI(this); }
    ~CapturingUI() override
    {
        // Clears the pointer only while it still names this object, so an interface installed
        // later is not unhooked.
        if (theAppUI() == this) setTheAppUI(nullptr);
    }

    void vprintAndLog(const char* format, va_list args) override
    {
        char text[1024];
        // At most 1023 characters are kept; the last byte of the buffer goes to the terminator.
        std::vsnprintf(text, sizeof text, format, args);
        lines.push_back(text);
    }

    std::vector<std::string> lines;
};

// Settings kept in a sandbox directory; the working directory is restored
// afterwards.
class AppOptionsTest : public ::testing::Test
{
protected:
    // Taken before a test body can call setDataDirectory, which changes the working directory. The
    // destructor body runs before the members are destroyed, so the process has left the sandbox
    // by the time dir goes away.
    AppOptionsTest() : cwd_(std::filesystem::current_path()) {}
    ~AppOptionsTest() override { std::filesystem::current_path(cwd_); }

    std::string prefPath() const { return dir.file("pref.xml"); }

    TempDir dir;
    CapturingUI ui;

private:
    std::filesystem::path cwd_;
};

// The pref.xml of a client with the framework's keys and another part's.
const char* const kPref =
    "<AppOptions>\n"
    "  <enableVerbose>1</enableVerbose>\n"
    "  <logFileName>log.txt</logFileName>\n"
    "  <ConSvcOpt_You>0102ABFF</ConSvcOpt_You>\n"
    "  <maxDown>0.00000000000000000000</maxDown>\n"
    "  <doorPort>4662</doorPort>\n"
    "  <Settings RingName=\"a &amp; b\">\n"
    "    <Unknown>&#32;kept&#32;</Unknown>\n"
    "  </Settings>\n"
    "</AppOptions>\n";

} // namespace

TEST_F(AppOptionsTest, MissingFileGivesEmptySettings)
{
    AppOptions options;
    // With false the directory must already exist. No file path is given here; it is worked out
    // from this directory.
    ASSERT_TRUE(options.setDataDirectory(dir.path().c_str(), false));
    options.load();
    // A missing file still counts as loaded: the settings are empty, no warning is printed, and
    // the path is known for a later save.
    EXPECT_TRUE(options.isLoaded());
    EXPECT_EQ(options.childCount(), 0u);
    EXPECT_FALSE(ui.isVerbose());
    EXPECT_STREQ(options.optionsFilePath().c_str(), prefPath().c_str());
    EXPECT_TRUE(ui.lines.empty());

    // The user interface's own key falls back to its default.
    ui.loadOptions(options);
    EXPECT_EQ(ui.logFileName(), "log.txt");
}

TEST_F(AppOptionsTest, FileIsReadAndRewrittenByteForByte)
{
    dir.write("pref.xml", kPref);
    AppOptions options;
    options.setOptionsFilePath(prefPath().c_str());
    options.load();
    // Loading has passed enableVerbose on to the global user interface, which here is ui.
    EXPECT_TRUE(ui.isVerbose());
    EXPECT_STREQ(options.getChildValue("doorPort"), "4662");

    ASSERT_TRUE(options.save());
    // Comparing bytes catches any change in key order, indentation or escaping. The text holds
    // "&amp;" in an attribute and "&#32;" around "kept", so the writer has to produce these
    // references again and the outer blanks must not be trimmed.
    EXPECT_EQ(dir.read("pref.xml"), kPref);
    EXPECT_FALSE(dir.exists("pref.xml.tmp"));
    EXPECT_FALSE(dir.exists("pref.xml.bak")) << "the settings keep no .bak copy";

    // Read once more and written again: still the same bytes.
    options.load();
    ASSERT_TRUE(options.save());
    // A load that added to the tree instead of replacing it would write each key twice here.
    EXPECT_EQ(dir.read("pref.xml"), kPref);
    EXPECT_TRUE(ui.lines.empty());
}

TEST_F(AppOptionsTest, SavingStoresTheVerboseFlagAlsoWhenItWasAbsent)
{
    dir.write("pref.xml", "<AppOptions>\n  <other>x</other>\n</AppOptions>\n");
    AppOptions options;
    options.setOptionsFilePath(prefPath().c_str());
    options.load();
    EXPECT_FALSE(ui.isVerbose());

    ui.setVerbose(true);
    ASSERT_TRUE(options.save());
    // A missing enableVerbose is added behind the existing children, while one already in the file
    // keeps its place, as the byte comparison with kPref shows.
    EXPECT_EQ(dir.read("pref.xml"),
              "<AppOptions>\n  <other>x</other>\n  <enableVerbose>1</enableVerbose>\n</AppOptions>\n");

    // Loading applies the stored flag.
    ui.setVerbose(false);
    options.load();
    EXPECT_TRUE(ui.isVerbose());
}

TEST_F(AppOptionsTest, LoadingTwiceGivesTheSameTree)
{
    dir.write("pref.xml", kPref);
    AppOptions options;
    options.setOptionsFilePath(prefPath().c_str());
    options.load();
    i4_str once;
    // The serialised text stands for the tree: children doubled or reordered by the second load
    // would make the two strings differ.
    options.writeToString(once);
    options.load();
    i4_str twice;
    options.writeToString(twice);
    EXPECT_STREQ(once.c_str(), twice.c_str());
}

TEST_F(AppOptionsTest, OptionsPathStaysOnceSet)
{
    AppOptions options;
    ASSERT_TRUE(options.setDataDirectory(dir.path().c_str(), false));
    // The first load settles the path inside dir. The later change of data directory does not move
    // it, so the save lands in dir and not in other.
    options.load();
    TempDir other;
    ASSERT_TRUE(options.setDataDirectory(other.path().c_str(), false));
    options.setChildValue("k", "v");
    options.load();  // path unchanged: the file is still missing
    ASSERT_TRUE(options.save());
    EXPECT_TRUE(dir.exists("pref.xml"));
    EXPECT_FALSE(other.exists("pref.xml"));
}

TEST_F(AppOptionsTest, DamagedFileIsSetAsideWithOneWarning)
{
    // Damage is whatever this parser refuses, which is more than XML forbids: the attribute in
    // single quotes is legal XML, yet it is treated like a truncated file. "&nbsp;" fails because
    // XML itself defines no such entity.
    const char* damaged[] = {
        // Truncated at several places.
        "<AppOptions>\n  <enableVerbose>1</enableVerbose>\n  <doorPort>46",
        "<AppOptions>\n  <enableVerbose>1</enableVerbose>\n  <door",
        "<AppOptions>\n  <enableVerbose>1</enableVerbose>\n",
        // Not well formed.
        "<AppOptions><enableVerbose>1</doorPort></AppOptions>",
        "<AppOptions><x a='1'/></AppOptions>",
        "<AppOptions>&nbsp;</AppOptions>",
        "\x01\x02 binary \n junk",
    };
    for (const char* text : damaged) {
        // Each text gets its own directory, so a pref.xml.bad from the previous pass cannot
        // satisfy the checks. The user interface is shared by the passes and is therefore reset by
        // hand.
        TempDir sandbox;
        std::string path = sandbox.file("pref.xml");
        sandbox.write("pref.xml", text);
        ui.lines.clear();
        ui.setVerbose(false);

        AppOptions options;
        options.setOptionsFilePath(path.c_str());
        options.load();
        EXPECT_EQ(options.childCount(), 0u) << text;
        EXPECT_FALSE(ui.isVerbose()) << text;
        ASSERT_EQ(ui.lines.size(), 1u) << text;
        const std::string& line = ui.lines[0];
        EXPECT_EQ(line.find("Warning"), 0u) << line;
        // The first newline found must also be the last character, so the warning is exactly one
        // complete line.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_NE(line.find("pref.xml.bad"), std::string::npos) << line;

        // The damaged bytes are kept aside; a save cannot touch them.
        EXPECT_EQ(sandbox.read("pref.xml.bad"), text);
        EXPECT_FALSE(sandbox.exists("pref.xml"));
        options.setChildInt("doorPort", 4662);
        ASSERT_TRUE(options.save()) << text;
        EXPECT_EQ(sandbox.read("pref.xml.bad"), text);
        // doorPort comes first because it was set before the save; the save then appended
        // enableVerbose, with 0 because ui was switched off above.
        EXPECT_EQ(sandbox.read("pref.xml"), "<AppOptions>\n  <doorPort>4662</doorPort>\n  "
                                            "<enableVerbose>0</enableVerbose>\n</AppOptions>\n");
    }
}

TEST_F(AppOptionsTest, EmptyFileIsNotWorthAWarning)
{
    dir.write("pref.xml", "");
    AppOptions options;
    options.setOptionsFilePath(prefPath().c_str());
    options.load();
    // A file of zero bytes is treated like a missing one: nothing could be lost, so no copy is set
    // aside.
    EXPECT_EQ(options.childCount(), 0u);
    EXPECT_TRUE(ui.lines.empty());
    EXPECT_FALSE(dir.exists("pref.xml.bad"));
}

TEST_F(AppOptionsTest, FailedSaveLeavesTheOldFileWhole)
{
    dir.write("pref.xml", kPref);
    AppOptions options;
    options.setOptionsFilePath(prefPath().c_str());
    options.load();
    options.setChildValue("doorPort", "1");

    // The temporary file cannot be made: a directory stands in its way.
    std::filesystem::create_directory(dir.file("pref.xml.tmp"));
    EXPECT_FALSE(options.save());
    // The new text goes to pref.xml.tmp first, so a failure at that step has not yet touched the
    // old file.
    EXPECT_EQ(dir.read("pref.xml"), kPref);

    // Without a path nothing is written.
    AppOptions unset;
    EXPECT_FALSE(unset.save());
}

TEST_F(AppOptionsTest, ATreeDeeperThanTheParserReadsIsNeverWritten)
{
    // The settings element is the first level: a chain under it of
    // kMaxDepth - 1 elements is the deepest the parser reads back.
    for (int levels : {XMLParser::kMaxDepth, XMLParser::kMaxDepth + 1}) {
        SCOPED_TRACE(levels);
        dir.write("pref.xml", kPref);
        AppOptions options;
        options.setOptionsFilePath(prefPath().c_str());
        options.load();
        XMLNode* at = &options;
        // The settings element is level 1 and the loop adds levels - 1 nodes, each the parent of
        // the next. With kMaxDepth the chain just fits; one node more must make the save fail.
        for (int i = 1; i < levels; ++i) at = new XMLNode("n", at);
        const bool fits = levels <= XMLParser::kMaxDepth;
        EXPECT_EQ(options.save(), fits);
        if (!fits) {
            EXPECT_EQ(dir.read("pref.xml"), kPref);
        }
        EXPECT_FALSE(dir.exists("pref.xml.tmp"));

        // What was saved loads whole, never set aside.
        AppOptions again;
        again.setOptionsFilePath(prefPath().c_str());
        again.load();
        EXPECT_FALSE(dir.exists("pref.xml.bad"));
        EXPECT_TRUE(ui.lines.empty());
        EXPECT_STREQ(again.getChildValue("doorPort"), "4662");
    }
    // Filled beforehand to show that a refused write empties the output instead of leaving old or
    // partial text.
    i4_str text = "old";
    XMLNode root("r");
    XMLNode* at = &root;
    // Adds kMaxDepth nodes below the root, which makes kMaxDepth + 1 levels, one too many.
    for (int i = 1; i < XMLParser::kMaxDepth + 1; ++i) at = new XMLNode("n", at);
    EXPECT_FALSE(root.writeToString(text));
    EXPECT_TRUE(text.isEmpty());
}

TEST_F(AppOptionsTest, DirectoriesAndTheGlobalPointer)
{
    {
        AppOptions options;
        EXPECT_EQ(theAppOptions(), &options);

        std::string created = dir.file("settings");
        // The flag decides about a missing directory: false refuses it, true creates it.
        EXPECT_FALSE(options.setDataDirectory(created.c_str(), false));
        ASSERT_TRUE(options.setDataDirectory(created.c_str(), true));
        // The stored path is the resolved one. Comparing with canonical() keeps the test working
        // where the temporary directory is reached through a symbolic link.
        EXPECT_STREQ(options.dataDirectory().c_str(),
                     std::filesystem::canonical(created).string().c_str());

        i4_str program("/usr/bin/wendrel");
        // The list is given the address of program, so program is declared first and outlives it.
        LL args;
        args.append(&program);
        options.setBaseDirectory(&args, "");
        EXPECT_STREQ(options.programPath().c_str(), "/usr/bin/wendrel");
        EXPECT_STREQ(options.baseDirectory().c_str(), options.dataDirectory().c_str());

        // Without arguments only the base directory and the name change.
        options.setBaseDirectory(nullptr, "extra");
        EXPECT_STREQ(options.extraName().c_str(), "extra");
        EXPECT_STREQ(options.programPath().c_str(), "/usr/bin/wendrel");

        // Moving the start back by two seconds gives at least 2000 ms; the bound is open above
        // because time goes on during the test.
        i4_time_stamp earlier{options.startTime().seconds - 2, options.startTime().microseconds};
        options.setStartTime(earlier);
        EXPECT_GE(options.msSinceStart(), 2000);
    }
    EXPECT_EQ(theAppOptions(), nullptr);
}

TEST(GorbleOptions, StaticSettingsExistBeforeTests)
{
    // These settings are one object for the whole test program, so isLoaded() is false only as
    // long as no other test has called load() on them.
    GorbleOptions& client = theGorbleOptions();
    EXPECT_STREQ(client.getName(), "AppOptions");
    EXPECT_FALSE(client.isLoaded());
}
