/*
 * Checks a pager that holds lines of text and prints them a page at a time, reading a key between
 * pages. A round starts with reset(), which empties and activates the viewer; text then arrives
 * through addText or the user interface's printLine, and show() prints it, frees the lines and
 * leaves the viewer inactive. Keys come from a scripted source, so captured standard output can be
 * compared with an exact string and the reads counted.
 */
#include "core/ui/PageViewer.h"

#include "core/console/Console.h"
#include "core/options/AppOptions.h"
#include "core/ui/AppUI.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keys scripted by the test; an empty script reads as the end of input.
class ScriptedKeys : public PageKeySource
{
public:
    // The keys are taken by value because readKey pops them; a test's const case table keeps its
    // own copy.
    explicit ScriptedKeys(std::deque<int> keys, bool interactive = true)
        : keys_(std::move(keys)), interactive_(interactive) {}

    bool interactive() override { return interactive_; }
    void clearInput() override { ++clears; }
    int readKey() override
    {
        // Counted before the empty check, so a read that meets the end of input counts too: the
        // script {'x'} gives 2 reads.
        ++reads;
        if (keys_.empty()) return -1;
        int key = keys_.front();
        keys_.pop_front();
        return key;
    }

    int reads = 0;
    int clears = 0;

private:
    std::deque<int> keys_;
    bool interactive_;
};

std::string numberedLines(int from, int to)
{
    std::string out;
    for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

const std::string kPromptLine = std::string(PageViewer::kPrompt) + "\n";

class PageViewerTest : public ::testing::Test
{
protected:
    // Fills the viewer with `count` numbered lines, one addText each.
    void fill(int count)
    {
        // show() leaves the viewer inactive, so tests that loop over cases need this reset before
        // adding text again.
        viewer.reset();
        for (int i = 1; i <= count; ++i) viewer.addText(("line " + std::to_string(i)).c_str());
    }

    std::string show(PageKeySource& keys)
    {
        // Set again on each call because tests pass short-lived local sources, and the viewer is
        // handed only their address.
        viewer.setKeySource(&keys);
        testing::internal::CaptureStdout();
        viewer.show();
        return testing::internal::GetCapturedStdout();
    }

    // Declared before the viewer, so it is built first and destroyed last and outlives the viewer
    // that prints through it.
    AppUI ui;  // the pager prints through the global user interface
    PageViewer viewer;
};

TEST_F(PageViewerTest, ThirtyLinesAtTwentyFourPageOnceAndSpaceShowsTheRest)
{
    fill(30);
    ScriptedKeys keys({' '});
    EXPECT_EQ(show(keys), numberedLines(1, 24) + kPromptLine + numberedLines(25, 30));
    EXPECT_EQ(keys.reads, 1);
    EXPECT_EQ(keys.clears, 1);
    EXPECT_FALSE(viewer.isActive());
    EXPECT_EQ(viewer.lineCount(), 0u);
}

TEST_F(PageViewerTest, QuitKeysAndEndOfInputStopAfterThePrompt)
{
    struct Case { const char* name; std::deque<int> keys; int reads; };
    // The last number is the expected count of reads. An ignored key costs a read without printing
    // a second prompt, so 'x', newline, 'a', 'q' takes 4.
    const Case cases[] = {
        {"q", {'q'}, 1},
        {"Q counts as q", {'Q'}, 1},
        {"other keys are ignored", {'x', '\n', 'a', 'q'}, 4},
        {"end of input", {}, 1},
        {"end of input after other keys", {'x'}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill(30);
        ScriptedKeys keys(c.keys);
        EXPECT_EQ(show(keys), numberedLines(1, 24) + kPromptLine);
        EXPECT_EQ(keys.reads, c.reads);
        EXPECT_EQ(viewer.lineCount(), 0u);  // the lines are freed
        // Nothing is left to show afterwards.
        ScriptedKeys none({});
        EXPECT_EQ(show(none), "");
    }
}

TEST_F(PageViewerTest, WithoutATerminalEverythingIsPrintedWithoutPaging)
{
    fill(60);
    ScriptedKeys keys({}, false);
    EXPECT_EQ(show(keys), numberedLines(1, 60));
    EXPECT_EQ(keys.reads, 0);
}

TEST_F(PageViewerTest, TheConsoleDoesNotPageWhenItsInputIsNotATerminal)
{
    char keys[] = "q";
    // The size of 1 leaves out the string's terminator, so 'q' is the only byte to read. A memory
    // stream has no file descriptor, so it cannot pass for a terminal.
    FILE* input = fmemopen(keys, 1, "r");
    ASSERT_NE(input, nullptr);
    setConsoleInput(input);
    fill(30);
    viewer.setKeySource(nullptr);  // the console's keys
    testing::internal::CaptureStdout();
    viewer.show();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), numberedLines(1, 30));
    EXPECT_EQ(std::fgetc(input), 'q');  // no key was read
    // The console lets go of the stream before it is closed, so it is not left holding a closed
    // FILE.
    setConsoleInput(nullptr);
    std::fclose(input);
}

TEST_F(PageViewerTest, PagesFollowTheLinesPerPage)
{
    struct Case { int perPage; int lines; std::deque<int> keys; std::string expected; };
    const Case cases[] = {
        {24, 24, {}, numberedLines(1, 24)},  // exactly one page: no prompt
        {24, 25, {' '}, numberedLines(1, 24) + kPromptLine + numberedLines(25, 25)},
        {10, 25, {' ', ' '},
         numberedLines(1, 10) + kPromptLine + numberedLines(11, 20) + kPromptLine +
             numberedLines(21, 25)},
        {10, 25, {' ', 'q'}, numberedLines(1, 10) + kPromptLine + numberedLines(11, 20) + kPromptLine},
        {1, 2, {' '}, numberedLines(1, 1) + kPromptLine + numberedLines(2, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.perPage << " a page, " << c.lines << " lines");
        // Set before fill(), whose reset keeps the page length.
        ASSERT_TRUE(viewer.setLinesPerPage(c.perPage));
        fill(c.lines);
        ScriptedKeys keys(c.keys);
        EXPECT_EQ(show(keys), c.expected);
    }
}

TEST_F(PageViewerTest, LinesPerPageBelowOneAreRefused)
{
    EXPECT_EQ(viewer.linesPerPage(), 24);
    EXPECT_FALSE(viewer.setLinesPerPage(0));
    EXPECT_FALSE(viewer.setLinesPerPage(-5));
    EXPECT_EQ(viewer.linesPerPage(), 24);
    EXPECT_TRUE(viewer.setLinesPerPage(40));
    EXPECT_EQ(viewer.linesPerPage(), 40);
}

TEST_F(PageViewerTest, TextIsSplitAtNewlinesAndEmptyPiecesDropped)
{
    viewer.reset();
    // Only "one" and "two" count here; the null, empty and newline-only texts add nothing, so
    // "three" is the third line.
    viewer.addText("one\n\ntwo\n");
    viewer.addText(nullptr);
    viewer.addText("");
    viewer.addText("\n\n");
    viewer.addText("three");
    EXPECT_EQ(viewer.lineCount(), 3u);
    ScriptedKeys keys({});
    EXPECT_EQ(show(keys), "one\ntwo\nthree\n");
}

TEST_F(PageViewerTest, AFullViewerDropsTextAndShowsTheNoticeAfterTheLastLine)
{
    fill(1000);
    viewer.addText("one too many");
    EXPECT_EQ(viewer.lineCount(), 1000u);
    // Not interactive, or 1000 lines at 24 a page would stop at 41 prompts.
    ScriptedKeys keys({}, false);
    EXPECT_EQ(show(keys), numberedLines(1, 1000) + "PageViewer is full...\n");
}

TEST_F(PageViewerTest, TextThatOverflowsPartlyKeepsWhatFitsAndShowsTheNotice)
{
    fill(999);
    // Room is checked per line, not per text: "fits" takes place 1000 and "dropped" finds none.
    viewer.addText("fits\ndropped");
    EXPECT_EQ(viewer.lineCount(), 1000u);
    ScriptedKeys keys({}, false);
    EXPECT_EQ(show(keys), numberedLines(1, 999) + "fits\nPageViewer is full...\n");
}

TEST_F(PageViewerTest, ExactlyFullShowsNoNotice)
{
    fill(1000);
    ScriptedKeys keys({}, false);
    // The notice depends on text having been dropped, not on the count reaching 1000.
    EXPECT_EQ(show(keys), numberedLines(1, 1000));
}

TEST_F(PageViewerTest, ResetDropsHeldLinesAndShowWhenInactiveDoesNothing)
{
    fill(5);
    viewer.reset();
    EXPECT_EQ(viewer.lineCount(), 0u);
    viewer.addText("after reset");
    ScriptedKeys keys({});
    EXPECT_EQ(show(keys), "after reset\n");
    EXPECT_EQ(show(keys), "");  // inactive now
}

TEST_F(PageViewerTest, PrintLineFeedsTheActiveViewerOnly)
{
    ASSERT_EQ(PageViewer::current(), &viewer);
    viewer.reset();
    // The text is formatted before it is split, so one call gives two held lines.
    ui.printLine("held %d\nand %s", 1, "split");
    EXPECT_EQ(viewer.lineCount(), 2u);
    ScriptedKeys keys({});
    EXPECT_EQ(show(keys), "held 1\nand split\n");

    testing::internal::CaptureStdout();
    ui.printLine("straight out");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "straight out\n");
    EXPECT_EQ(viewer.lineCount(), 0u);
}

TEST_F(PageViewerTest, LinesFromSeveralThreadsAreAllKept)
{
    viewer.reset();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this] {
            // Four threads offer 4 * 200 * 2 = 1600 lines, so 1000 are held and the notice must
            // appear whatever the interleaving.
            for (int i = 0; i < 200; ++i) viewer.addText("x\ny");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(viewer.lineCount(), 1000u);
    ScriptedKeys keys({}, false);
    std::string out = show(keys);
    EXPECT_NE(out.find("PageViewer is full..."), std::string::npos);
}

TEST(PageViewerCurrent, TheFirstViewerBuiltIsCurrentUntilDestroyed)
{
    ASSERT_EQ(PageViewer::current(), nullptr);
    {
        PageViewer first;
        PageViewer second;
        // A second viewer does not take over while the first is alive.
        EXPECT_EQ(PageViewer::current(), &first);
    }
    EXPECT_EQ(PageViewer::current(), nullptr);
    PageViewer third;
    EXPECT_EQ(PageViewer::current(), &third);
}

TEST(PageViewerOptions, LinesPerPageAreReadAndWrittenAsScreenLines)
{
    AppOptions& settings = theGorbleOptions();
    // The options object is shared by the whole process, so it is emptied here and again at the
    // end to keep a stored screenLines from leaking between tests.
    settings.deleteChildren();
    PageViewer viewer;
    viewer.loadOptions(settings);
    EXPECT_EQ(viewer.linesPerPage(), 24);

    settings.setChildInt("screenLines", 50);
    viewer.loadOptions(settings);
    EXPECT_EQ(viewer.linesPerPage(), 50);
    settings.setChildInt("screenLines", 0);  // refused: the default stands
    viewer.loadOptions(settings);
    // Loading a refused value goes back to 24 rather than keeping the 50 in effect, unlike
    // setLinesPerPage, which leaves the old value.
    EXPECT_EQ(viewer.linesPerPage(), 24);

    viewer.setLinesPerPage(33);
    viewer.saveOptions(settings);
    int32_t stored = 0;
    EXPECT_TRUE(settings.getChildInt("screenLines", stored));
    EXPECT_EQ(stored, 33);
    settings.deleteChildren();
}

}  // namespace
