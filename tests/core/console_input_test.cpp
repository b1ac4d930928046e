/*
 * Feeds prepared text to the console input and checks the line reader, the key reader and the
 * clearing of the end-of-input state. A helper collects the outcome of successive line reads, with
 * markers for refused lines and for the end, so that a whole input can be compared with one
 * expected list. This also shows what a refused line leaves behind for the next read.
 */
#include "core/console/Console.h"

#include "ConsoleFeed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every read readConsoleLine gives with a bound of `maxLength`: the line, or
// "<too long>", then "<end>".
std::vector<std::string> readAll(const std::string& input, size_t maxLength) {
    // The feed has to outlive the loop, because the reads below take their text from it.
    ConsoleFeed feed(input);
    EXPECT_TRUE(feed.ok());
    std::vector<std::string> lines;
    // The old text must vanish even when the very first read reports the end or a refusal.
    std::string line = "stale";
    // The bound keeps a reader that never reports the end from hanging the test; the list then
    // lacks "<end>" and the comparison fails.
    for (int i = 0; i < 20; ++i) {
        const ConsoleRead read = readConsoleLine(line, maxLength);
        if (read == ConsoleRead::end) {
            EXPECT_EQ(line, "");
            lines.push_back("<end>");
            break;
        }
        if (read == ConsoleRead::tooLong) {
            EXPECT_EQ(line, "") << "nothing of a refused line is handed out";
            lines.push_back("<too long>");
            continue;
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

TEST(ConsoleInput, ReadsWholeLinesAndRefusesLongerOnesWhole) {
    const std::string a254(254, 'a'), b46(46, 'b');
    const std::string bound(kMaxConsoleLine, 'x');
    struct Case {
        std::string name, input;
        size_t maxLength;
        std::vector<std::string> lines;
    };
    // The bound counts the characters without the newline, so "abcd" passes at 4 and "abcde" does
    // not. A refused line is consumed up to its newline or the end of input, and its rest never
    // appears as a line of its own.
    const Case cases[] = {
        {"plain lines", "one\ntwo\n", 10, {"one", "two", "<end>"}},
        {"empty line", "\n\nx\n", 10, {"", "", "x", "<end>"}},
        {"last line without newline", "one\ntwo", 10, {"one", "two", "<end>"}},
        {"nothing at all", "", 10, {"<end>"}},
        {"300 characters are one line", a254 + b46 + "\n", kMaxConsoleLine, {a254 + b46, "<end>"}},
        {"exactly the bound is one line", "abcd\nx\n", 4, {"abcd", "x", "<end>"}},
        {"one past the bound: refused, the next line read", "abcde\nx\n", 4, {"<too long>", "x", "<end>"}},
        {"far past the bound: nothing of it left", std::string(50, 'q') + "\nvd\n", 4, {"<too long>", "vd", "<end>"}},
        {"refused at the end of input", "ok\nabcdefgh", 4, {"ok", "<too long>", "<end>"}},
        {"the real bound", bound + "\n" + bound + "y\nz\n", kMaxConsoleLine, {bound, "<too long>", "z", "<end>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readAll(c.input, c.maxLength), c.lines);
    }
}

TEST(ConsoleInput, ClearingTheInputAllowsReadingAfterTheEnd) {
    ConsoleFeed feed("x\n");
    std::string line;
    ASSERT_EQ(readConsoleLine(line), ConsoleRead::line);
    // The second read is the one that runs into the end. A C stream keeps its end flag until it is
    // cleared, which the checks below observe.
    EXPECT_EQ(readConsoleLine(line), ConsoleRead::end);
    EXPECT_TRUE(std::feof(consoleInput()));
    clearConsoleInput();
    EXPECT_FALSE(std::feof(consoleInput()));
}

TEST(ConsoleInput, KeysFromAStreamThatIsNoTerminal) {
    // There is no newline here: keys come back one at a time without waiting for a full line, and
    // a blank counts as a key.
    ConsoleFeed feed(" q");
    EXPECT_FALSE(consoleInputIsTerminal());
    EXPECT_EQ(readConsoleKey(), ' ');
    EXPECT_EQ(readConsoleKey(), 'q');
    EXPECT_EQ(readConsoleKey(), EOF);
}
