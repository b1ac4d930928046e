// The console UI as the end of keyword searches: results pass the filter
// into the application's result list once per pair of ids, a node's end of
// answer prints its counts, and the list stays whole while one thread
// appends and another reads it.
#include "app/ClientCommands.h"
#include "app/ResultList.h"
#include "core/app/UserCommand.h"
#include "app/WendrelCLCUI.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "core/records/TagIdTable.h"
#include "dht/FilterMaster.h"
#include "dht/routing/Node.h"
#include "dht/directory/ServiceSearch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// The console UI with its printed lines recorded.
class RecordingConsoleUI : public WendrelCLCUI {
public:
    // Registering here routes the lines that the result list prints into this object. The
    // destructor sets the application UI to null instead of restoring an earlier console, so
    // nested instances do not stack.
    RecordingConsoleUI() { setTheAppUI(this); }
    ~RecordingConsoleUI() override { setTheAppUI(nullptr); }

    void vprintLine(const char* format, va_list args) override {
        // A line longer than 4095 characters is cut off, since vsnprintf never writes past the
        // buffer and always terminates it.
        char buffer[4096];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        lines.push_back(buffer);
    }

    std::vector<std::string> lines;
};

Hash128 id(int n) {
    // Zero padding gives exactly 32 hex digits plus the terminator: id(10) is thirty zeros
    // followed by "0a".
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", n);
    return Hash128(hex);
}

Service entry(int key, int desc, const char* name) {
    Service s;
    s.serviceId = id(key);
    s.descId = id(desc);
    s.setOrAddTagById(TAGID_NAME, name);
    return s;
}

// Positions count from 1. The tag pointer belongs to the copy, so the copy has to stay alive until
// the text is read.
std::string nameOf(const ResultList& list, int n) {
    auto copy = list.copyOf(n);
    if (!copy) return "(none)";
    const MetaTag* name = copy->findTagById(TAGID_NAME);
    char text[256];
    return name ? name->valueText(text, sizeof text) : "(no name)";
}

class ConsoleUITest : public ::testing::Test {
protected:
    void SetUp() override {
        initSpecialTagTable();
        // The filter is shared by the whole process, so it is emptied before and after each test
        // to keep words from leaking between them.
        theFilterMaster().clear();
        ui.attachResults(&results);
    }
    void TearDown() override {
        // The list is declared after the UI and is destroyed first; detaching it here leaves the
        // UI no pointer to a dead list.
        ui.attachResults(nullptr);
        theFilterMaster().clear();
    }

    RecordingConsoleUI ui;
    ResultList results;
};

TEST_F(ConsoleUITest, ResultsJoinTheListOncePerPairOfIdsInOrderOfArrival) {
    // Two searches: the second finds the first's result again and two that
    // differ from it in one id each.
    const Service found[] = {
        entry(1, 10, "first"),  entry(1, 11, "second"), entry(1, 10, "first again"),
        entry(2, 10, "third"),  entry(1, 11, "second again"), entry(3, 12, "fourth"),
    };
    // The pairs (1,10) and (1,11) each come twice, so six results leave four entries, and the
    // earlier name is the one kept.
    for (const Service& s : found) ui.onResult(s);

    ASSERT_EQ(results.count(), 4u);
    EXPECT_EQ(nameOf(results, 1), "first");
    EXPECT_EQ(nameOf(results, 2), "second");
    EXPECT_EQ(nameOf(results, 3), "third");
    EXPECT_EQ(nameOf(results, 4), "fourth");
    EXPECT_EQ(nameOf(results, 0), "(none)");
    EXPECT_EQ(nameOf(results, 5), "(none)");
    EXPECT_EQ(nameOf(results, -1), "(none)");
    // Nothing is printed for a result.
    EXPECT_TRUE(ui.lines.empty());
}

TEST_F(ConsoleUITest, FilteredResultsNeverReachTheList) {
    theFilterMaster().addLine("Bravo");
    ui.onResult(entry(1, 1, "alpha_bravo.txt"));
    // The word matches inside a name whatever the case: "Bravo" stops both "alpha_bravo" and
    // "ALPHA_BRAVO".
    ui.onResult(entry(1, 2, "ALPHA_BRAVO.avi"));
    ui.onResult(entry(1, 3, "alpha_charlie.txt"));
    ASSERT_EQ(results.count(), 1u);
    EXPECT_EQ(nameOf(results, 1), "alpha_charlie.txt");

    // Without a filter every result passes.
    theFilterMaster().clear();
    // This pair was filtered out above and is accepted now, so a rejected result is not remembered
    // as a duplicate.
    ui.onResult(entry(1, 1, "alpha_bravo.txt"));
    EXPECT_EQ(results.count(), 2u);
}

TEST_F(ConsoleUITest, SearchesWithoutTheirOwnCallbackReportToTheNewestConsole) {
    EXPECT_EQ(thePublishUI(), static_cast<PublishUI*>(&ui));
    {
        RecordingConsoleUI second;
        EXPECT_EQ(thePublishUI(), static_cast<PublishUI*>(&second));
    }
    // The one that went away no longer receives results.
    EXPECT_EQ(thePublishUI(), nullptr);
}

TEST_F(ConsoleUITest, NodeEndOfAnswerPrintsItsTwoCounts) {
    ServiceSearch search("alpha");
    Node node(id(7), 0x0100007F, 4000);
    ui.gotResults(search, node, 3, 7);
    ui.gotResults(search, node, 0, 65535);
    EXPECT_EQ(ui.lines, (std::vector<std::string>{"Got results. (3,7)", "Got results. (0,65535)"}));
}

TEST_F(ConsoleUITest, ListingsShowTheTableOrOneEntryOrNone) {
    results.printAll();
    results.printOne(1);
    EXPECT_EQ(ui.lines, (std::vector<std::string>{"None.", "None."}));

    ui.lines.clear();
    ui.onResult(entry(1, 1, "alpha_bravo.txt"));
    results.printOne(1);
    ASSERT_GE(ui.lines.size(), 2u);
    EXPECT_EQ(ui.lines[0], "Meta Information:");
    EXPECT_NE(ui.lines[1].find("alpha_bravo.txt"), std::string::npos) << ui.lines[1];

    ui.lines.clear();
    results.printAll();
    ASSERT_EQ(ui.lines.size(), 2u);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(ui.lines[1].rfind("(1) alpha_bravo.txt", 0), 0u) << ui.lines[1];
}

TEST_F(ConsoleUITest, TheClearingSearchEmptiesTheListFirstAndThePlainOneDoesNot) {
    const std::string tooShort = "Search string must be longer than 2 characters.";
    WendrelCLCSearchSC clearing(results, "");
    FlockSearchSC plain("");
    // Even a refused search clears the list when the clearing command runs it: "s ab" leaves 0
    // entries there but 2 with the plain one.
    struct Case {
        ServantCommand* command;
        const char* line;
        uint32_t left;
        bool refused;
    } cases[] = {
        {&clearing, "s ab", 0, true},
        {&clearing, "s abc", 0, false},
        {&plain, "s ab", 2, true},
        {&plain, "s abc", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Two new entries for each case make the count show what this command did, not what the
        // previous one left.
        results.clear();
        results.add(new Service(entry(1, 2, "old one")));
        results.add(new Service(entry(3, 4, "old two")));
        ui.lines.clear();
        UserCommand line(c.line);
        // A refused search still counts as handled, so the result is true in all four cases.
        EXPECT_TRUE(c.command->matchAndRun(line));
        EXPECT_EQ(c.left, results.count());
        EXPECT_EQ(c.refused, ui.lines == std::vector<std::string>{tooShort});
    }
}

TEST_F(ConsoleUITest, ReadersOnAnotherThreadSeeAWholeListWhileResultsArrive) {
    // The task thread appends while a command-line word reads: every read
    // finds the entry it numbered, never a torn list.
    constexpr int kResults = 400;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        // Each pair of ids is new, so nothing is dropped as a duplicate and entry n carries id n -
        // 1.
        for (int i = 0; i < kResults; ++i) ui.onResult(entry(i, i, "x"));
        done = true;
    });
    int reads = 0;
    // The second condition forces at least one pass even if the producer finishes before the loop
    // starts.
    while (!done.load() || reads == 0) {
        const uint32_t n = results.count();
        if (n > 0) {
            // The list only grows during this test, so a position taken from an earlier count
            // stays valid: with a count of 5, entry 5 has id 4.
            auto last = results.copyOf(n);
            ASSERT_NE(last, nullptr);
            EXPECT_EQ(last->descId, id(int(n) - 1));
        }
        ++reads;
    }
    // Joining first makes the count final and ends the thread's use of the fixture before
    // teardown.
    producer.join();
    EXPECT_EQ(results.count(), uint32_t(kResults));
}

}  // namespace
