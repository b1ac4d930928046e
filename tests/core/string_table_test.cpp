/*
 * Looks texts up by number and by key, first with only the built-in wording and then with XML
 * documents loaded over it. loadText puts each document through a temporary file into a table
 * owned by the test, and the lookups show which texts it replaced. The StartupTexts tests go one
 * step further and apply a table to the process-wide priority names and to an optional hook, so
 * their teardown has to put both back.
 */
#include "core/strings/XMLStringTable.h"

#include "i4min/file/i4_file.h"
#include "i4min/string/i4_str.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr int kRead = 1;

// Loads a string document given as text into the table.
bool loadText(XMLStringTable& table, const std::string& xml)
{
    TempDir dir;
    dir.write("ui.xml", xml);
    // Declared after dir, so the file object is released before the directory object is destroyed.
    std::unique_ptr<i4_file> file(i4_open(dir.file("ui.xml").c_str(), kRead));
    // Throwing keeps a failed set-up apart from a false result of load, which some tests expect.
    if (!file) throw std::runtime_error("cannot open the string document");
    return table.load(file.get());
}

// Makes a null result comparable and printable, since building a std::string from a null pointer
// is undefined.
std::string text(const char* s) { return s ? s : "(null)"; }

TEST(XMLStringTable, NumberedTextsHoldTheirBuiltInWording)
{
    struct Case { int id; const char* key; const char* text; };
    // The last row has the same key as id 4 but an empty built-in text, so without a document the
    // number decides and not the key.
    const Case cases[] = {
        {1, "STRINGS_DL_STATUS_QUEUED", "Queued"},
        {4, "STRINGS_DL_STATUS_PAUSED", "Paused"},
        {5, "STRINGS_DL_STATUS_DISKFULL", "Insufficient Disk Space."},
        {14, "STRINGS_DL_STATUS_TRANSFERING", "Transferring."},
        {18, "STRINGS_COULDNT_CREATE_TEMP_FILE",
         "Couldn't create temp file. Check temp directory in options."},
        {24, "STRINGS_CANT_OPEN_PORT",
         "Can't Listen for connections. Please adjust your proxy settings in the options tab."},
        {25, "STRINGS_UNKNOWN_COMMAND", "Unrecognized command. type ? for help"},
        {26, "STRINGS_NONE", "None."},
        {28, "STRINGS_INVALID_ARGUMENTS", "Invalid arguments"},
        {52, "STRINGS_NAME", "Name"},
        {56, "STRINGS_COLTYPE", "Collection Type"},
        {62, "STRINGS_AVAILABILITY", "Availability"},
        {72, "STRINGS_ENTER_USER_IP", "Enter the users' IP that you want to add."},
        {80, "STRINGS_FSS_WAIT_CHUNKS_BQ", "Waiting for connection"},
        {88, "STRINGS_FSS_PARTNER", "Partner"},
        {89, "STRINGS_DL_STATUS_PAUSED", ""},
    };
    XMLStringTable table;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(text(table.getById(c.id)), c.text);
        EXPECT_EQ(text(builtinStringKey(c.id)), c.key);
        EXPECT_EQ(text(builtinStringText(c.id)), c.text);
    }
    // Valid ids run from 1 to 89, so 0 and 90 are the nearest ones outside. They give null,
    // whereas id 89 gives an empty text.
    for (int id : {0, 90, -1, 1000}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(table.getById(id), nullptr);
    }
    for (int id = 1; id <= XMLStringTable::kLastId; ++id) {
        SCOPED_TRACE(id);
        // Compares 8 characters, the length of "STRINGS_".
        EXPECT_EQ(std::strncmp(builtinStringKey(id), "STRINGS_", 8), 0);
        EXPECT_EQ(text(table.getById(id)), text(builtinStringText(id)));
    }
    EXPECT_EQ(text(stringTable().getById(25)), "Unrecognized command. type ? for help");
}

TEST(XMLStringTable, KeyedLookupsFallBackWithoutADocument)
{
    XMLStringTable table;
    i4_str exit("Are you sure you want to exit");
    // lookup writes to its second argument only when it finds a label, so the caller puts the
    // default there beforehand.
    table.lookup("areYouSureExit", exit);
    EXPECT_STREQ(exit.c_str(), "Are you sure you want to exit");
    EXPECT_STREQ(table.lookupCStr("verboseOn", "Verbose mode on."), "Verbose mode on.");
    // This form takes no fallback: an unknown key gives an empty string, and so does a null one.
    EXPECT_STREQ(table.lookupString("verboseOn").c_str(), "");
    EXPECT_STREQ(table.lookupString(nullptr).c_str(), "");
}

TEST(XMLStringTable, ALoadedDocumentRenamesKeyedAndNumberedTexts)
{
    XMLStringTable table;
    // The section is in lower case here and in upper case in other documents, and the first
    // element begins with a capital the lookups lack. The test passes only if case is ignored for
    // both.
    ASSERT_TRUE(loadText(table,
                         "<?xml version=\"1.0\"?>\n"
                         "<ui version=\"1\">\n"
                         "  <strings>\n"
                         "    <AreYouSureExit label=\"Quit now\" />\n"
                         "    <STRINGS_DL_STATUS_PAUSED label=\"Halted\" />\n"
                         "    <STRINGS_NONE label=\"Nothing &amp; nobody\" />\n"
                         "    <helpQ text=\"no label here\" />\n"
                         "  </strings>\n"
                         "</ui>\n"));
    i4_str exit("Are you sure you want to exit");
    table.lookup("areYouSureExit", exit);
    EXPECT_STREQ(exit.c_str(), "Quit now");
    EXPECT_STREQ(table.lookupCStr("AREYOUSUREEXIT", "default"), "Quit now");
    EXPECT_STREQ(table.lookupString("areyousureexit").c_str(), "Quit now");

    // An element without a label, or no element at all, keeps the caller's text.
    i4_str help("q\n\tQuit");
    table.lookup("helpQ", help);
    EXPECT_STREQ(help.c_str(), "q\n\tQuit");
    EXPECT_STREQ(table.lookupString("helpQ").c_str(), "");
    EXPECT_STREQ(table.lookupCStr("missing", "fallback"), "fallback");

    // Ids 4 and 89 share a key, so both take its label.
    EXPECT_EQ(text(table.getById(4)), "Halted");
    EXPECT_EQ(text(table.getById(89)), "Halted");
    EXPECT_EQ(text(table.getById(26)), "Nothing & nobody");
    // The document has no element for this id, so the built-in wording stays beside the replaced
    // texts.
    EXPECT_EQ(text(table.getById(25)), "Unrecognized command. type ? for help");
}

TEST(XMLStringTable, ADocumentThatDoesNotParseLeavesTheTableAsItWas)
{
    XMLStringTable table;
    // Starts from a good document, because "Nada" differs from the built-in "None." and so shows
    // whether a failed load cleared or changed anything.
    ASSERT_TRUE(loadText(table, "<ui><STRINGS><STRINGS_NONE label=\"Nada\"/></STRINGS></ui>"));
    const struct { const char* name; const char* xml; } bad[] = {
        {"malformed attribute", "<ui><STRINGS><STRINGS_NONE label/></STRINGS></ui>"},
        {"unknown entity", "<ui><STRINGS><STRINGS_NONE label=\"&bogus;\"/></STRINGS></ui>"},
        {"no element", "just text"},
        {"empty", ""},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(loadText(table, b.xml));
        // Checked by number and by key, since a failed load must leave both ways of lookup as they
        // were.
        EXPECT_EQ(text(table.getById(26)), "Nada");
        EXPECT_STREQ(table.lookupCStr("STRINGS_NONE", "None."), "Nada");
    }
    // A null file is reported as a failed load.
    EXPECT_FALSE(table.load(nullptr));

    // A later good document without the label restores the built-in text.
    ASSERT_TRUE(loadText(table, "<ui><STRINGS/></ui>"));
    // A load replaces the earlier document instead of adding to it; otherwise "Nada" would still
    // be here.
    EXPECT_EQ(text(table.getById(26)), "None.");
}

class StartupTexts : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The hook has to go first, or applyStartupTexts below would call it once more with the
        // local table.
        setSpecialTagTextsHook(nullptr);
        XMLStringTable builtIn;
        applyStartupTexts(builtIn);
    }
};

TEST_F(StartupTexts, PriorityNamesDefaultAndFollowTheDocument)
{
    const char* defaults[] = {"Low", "Normal", "High", "Highest"};
    for (int level = 0; level < 4; ++level) EXPECT_STREQ(priorityName(level), defaults[level]);
    // Levels outside 0 to 3 give an empty string and not null, so the result can be used as text
    // without a check.
    EXPECT_STREQ(priorityName(-1), "");
    EXPECT_STREQ(priorityName(4), "");

    XMLStringTable table;
    // An empty label counts as a text, so level 0 becomes "" and does not fall back to "Low". The
    // levels without an element, 1 and 3, keep their defaults.
    ASSERT_TRUE(loadText(table, "<ui><STRINGS><HIGH label=\"Urgent\"/><low label=\"\"/></STRINGS></ui>"));
    applyStartupTexts(table);
    EXPECT_STREQ(priorityName(0), "");
    EXPECT_STREQ(priorityName(1), "Normal");
    EXPECT_STREQ(priorityName(2), "Urgent");
    EXPECT_STREQ(priorityName(3), "Highest");

    applyStartupTexts();  // the process-wide table holds only built-in texts
    EXPECT_STREQ(priorityName(2), "High");
}

// The hook lambda captures nothing, so it leaves its results in these two variables, and the test
// resets them before use.
const XMLStringTable* hookSaw = nullptr;
int hookCalls = 0;

TEST_F(StartupTexts, TheSpecialTagRowHookRunsWithTheTable)
{
    hookSaw = nullptr;
    hookCalls = 0;
    XMLStringTable table;
    applyStartupTexts(table);
    EXPECT_EQ(hookCalls, 0);  // no hook installed: only the priority names

    setSpecialTagTextsHook([](const XMLStringTable& t) {
        hookSaw = &t;
        ++hookCalls;
    });
    applyStartupTexts(table);
    EXPECT_EQ(hookCalls, 1);
    // Compares addresses: the hook gets the caller's table itself, not a copy.
    EXPECT_EQ(hookSaw, &table);

    // The rows and the texts they take.
    ASSERT_EQ(std::size(kSpecialTagTextRows), 11u);
    EXPECT_EQ(text(table.getById(kFirstSpecialTagTextId)), "Name");
    // The eleventh row is 10 ids after the first, the same distance as between 52, "Name", and 62,
    // "Availability", in the numbered texts.
    EXPECT_EQ(text(table.getById(kFirstSpecialTagTextId + 10)), "Availability");
}

}  // namespace
