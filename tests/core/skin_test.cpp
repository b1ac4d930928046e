/*
 * Writes skins into a sandbox data directory, loads them and compares what each load leaves
 * behind: the texts in the string table, the path stored under "uiPath" and the messages on
 * standard output. A refused skin makes the loader turn to the default one; if that is refused
 * too, the load fails and the table keeps its earlier texts. Since a load also applies the
 * start-up texts to the whole process, the fixture undoes that when it is destroyed.
 */
#include "core/strings/Skin.h"

#include "core/options/AppOptions.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "core/xml/XMLNode.h"
#include "i4min/file/i4_path.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// A null version leaves the attribute out, which is a different case from "0". The label is used
// twice: "Dark" gives the texts "Dark" and "Dark low". Nothing is escaped, so a label with a quote
// or an ampersand would break the document.
std::string skinText(const char* version, const char* label) {
    std::string head = "<ui";
    if (version) head += std::string(" version=\"") + version + "\"";
    return head + "><STRINGS><areYouSureExit label=\"" + label + "\"/><low label=\"" + label +
           " low\"/></STRINGS></ui>";
}

// Settings whose data directory is a sandbox holding skins; the working
// directory and the process-wide texts are restored afterwards.
class SkinTest : public testing::Test {
protected:
    SkinTest() : cwd_(std::filesystem::current_path()) {
        options.setDataDirectory(dir.path().c_str(), false);
    }
    ~SkinTest() override {
        // A table without a document yields the built-in wording, which replaces priority names a
        // skin has set, such as "Dark low".
        applyStartupTexts(XMLStringTable());
        // The destructor's body runs before the members are destroyed, so the process has left the
        // sandbox by the time dir goes.
        std::filesystem::current_path(cwd_);
    }

    // Writing under a name already used replaces that skin's ui.xml, which is how the tests change
    // a skin between two loads.
    void writeSkin(const std::string& name, const std::string& text) {
        i4_make_path(dir.file("skins/" + name).c_str());
        dir.write("skins/" + name + "/ui.xml", text);
    }
    // Gives "built-in" when no skin text has reached the table.
    std::string exitText() const { return table.lookupCStr("areYouSureExit", "built-in"); }

    TempDir dir;
    AppUI ui;
    AppOptions options;
    XMLStringTable table;

private:
    std::filesystem::path cwd_;
};

}  // namespace

TEST_F(SkinTest, AGoodSkinFillsTheTableAndIsRemembered) {
    writeSkin("default", skinText("1", "Default"));
    writeSkin("dark", skinText("2", "Dark"));
    Skin skin(&options, table);

    CaptureStdout();
    ASSERT_TRUE(skin.load());  // no "uiPath" yet: the default skin
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(exitText(), "Default");
    EXPECT_STREQ(options.getChildValue("uiPath"), (dir.path() + "/skins/default/").c_str());

    ASSERT_TRUE(skin.loadPath(dir.file("skins/dark").c_str()));
    EXPECT_EQ(exitText(), "Dark");
    // The path was passed without its trailing slash and is kept with one.
    EXPECT_STREQ(skin.currentPath().c_str(), (dir.path() + "/skins/dark/").c_str());
    EXPECT_STREQ(options.getChildValue("uiPath"), skin.currentPath().c_str());
    EXPECT_STREQ(priorityName(0), "Dark low");  // the start-up texts were applied again

    Skin later(&options, table);  // a later run starts from the stored path
    // Changing the label first proves that the file is read again: both loaders share one table,
    // which still holds "Dark".
    writeSkin("dark", skinText("2", "Dark again"));
    ASSERT_TRUE(later.load());
    EXPECT_EQ(exitText(), "Dark again");
}

TEST_F(SkinTest, AnUnusableSkinFallsBackToTheDefaultOne) {
    writeSkin("default", skinText("1", "Default"));
    // The label alone fills the limit, so the markup around it takes the document over. Its
    // version and form are good, which leaves the size as the only ground for refusal.
    const std::string tooLong = skinText("1", std::string(Skin::kMaxSkinBytes, 'x').c_str());
    struct Case {
        const char* name;
        std::string text;
        std::string why;
    };
    // "2x" is refused as a whole instead of being read as 2. The broken document has a good
    // version but is cut off inside an attribute, and it gets the same message as the others.
    const Case cases[] = {
        {"no version", skinText(nullptr, "Bad"), "Error: Invalid skin version\n"},
        {"version 0", skinText("0", "Bad"), "Error: Invalid skin version\n"},
        {"not a number", skinText("2x", "Bad"), "Error: Invalid skin version\n"},
        {"broken xml", "<ui version=\"3\"><STRINGS><areYouSureExit label=\"Bad", "Error: Invalid skin version\n"},
        {"too long", tooLong, "Error: Invalid skin version\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSkin("other", c.text);
        // A new table for each round, so the "Default" found below must come from this load.
        XMLStringTable fresh;
        Skin skin(&options, fresh);
        CaptureStdout();
        // True although the named skin was refused, because the default one was loaded in its
        // place.
        ASSERT_TRUE(skin.loadPath(dir.file("skins/other/").c_str()));
        EXPECT_EQ(GetCapturedStdout(), c.why + "Loading default skin...\n");
        EXPECT_STREQ(fresh.lookupCStr("areYouSureExit", ""), "Default");  // none of the refused skin's texts
        EXPECT_STREQ(skin.currentPath().c_str(), (dir.path() + "/skins/default/").c_str());
    }

    Skin skin(&options, table);
    CaptureStdout();
    ASSERT_TRUE(skin.loadPath(dir.file("skins/missing").c_str()));
    EXPECT_EQ(GetCapturedStdout(), "Error: Invalid skin version\nLoading default skin...\n");
}

TEST_F(SkinTest, AnUnusableDefaultSkinLeavesTheTableAsItWas) {
    writeSkin("default", skinText("1", "First"));
    Skin skin(&options, table);
    ASSERT_TRUE(skin.load());
    // From here on both the default skin and the one asked for are unusable, so the fallback fails
    // as well.
    writeSkin("default", skinText("0", "Bad"));
    writeSkin("other", skinText(nullptr, "Bad"));
    CaptureStdout();
    EXPECT_FALSE(skin.loadPath(dir.file("skins/other").c_str()));
    EXPECT_EQ(GetCapturedStdout(),
              "Error: Invalid skin version\nLoading default skin...\nError: Invalid skin version\n"
              "This is the default skin, reinstall clean\n");
    // The text of the first good load has survived two refused documents.
    EXPECT_EQ(exitText(), "First");
    CaptureStdout();
    EXPECT_FALSE(skin.loadPath(skin.defaultPath().c_str()));  // no second try of the same skin
    EXPECT_EQ(GetCapturedStdout(), "Error: Invalid skin version\nThis is the default skin, reinstall clean\n");
}
