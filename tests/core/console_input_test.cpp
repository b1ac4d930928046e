#include "core/console/Console.h"

#include "ConsoleFeed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every line readConsoleLine gives with a buffer of `size`, then "<end>".
std::vector<std::string> readAll(const std::string& input, int size) {
    ConsoleFeed feed(input);
    EXPECT_TRUE(feed.ok());
    std::vector<std::string> lines;
    std::vector<char> buffer(size);
    for (int i = 0; i < 20; ++i) {
        if (!readConsoleLine(buffer.data(), size)) {
            lines.push_back("<end>");
            break;
        }
        lines.push_back(buffer.data());
    }
    return lines;
}

}  // namespace

TEST(ConsoleInput, ReadsLinesAndSplitsLongOnes) {
    const std::string a254(254, 'a'), b46(46, 'b');
    struct Case {
        std::string name, input;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"plain lines", "one\ntwo\n", {"one", "two", "<end>"}},
        {"empty line", "\n\nx\n", {"", "", "x", "<end>"}},
        {"last line without newline", "one\ntwo", {"one", "two", "<end>"}},
        {"nothing at all", "", {"<end>"}},
        {"300 characters split at 254", a254 + b46 + "\n", {a254, b46, "<end>"}},
        {"exactly 254 is one line", a254 + "\nx\n", {a254, "x", "<end>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readAll(c.input, 255), c.lines);
    }
}

TEST(ConsoleInput, ClearingTheInputAllowsReadingAfterTheEnd) {
    ConsoleFeed feed("x\n");
    char buffer[8];
    ASSERT_TRUE(readConsoleLine(buffer, sizeof buffer));
    EXPECT_FALSE(readConsoleLine(buffer, sizeof buffer));
    EXPECT_TRUE(std::feof(consoleInput()));
    clearConsoleInput();
    EXPECT_FALSE(std::feof(consoleInput()));
}

TEST(ConsoleInput, KeysFromAStreamThatIsNoTerminal) {
    ConsoleFeed feed(" q");
    EXPECT_FALSE(consoleInputIsTerminal());
    EXPECT_EQ(readConsoleKey(), ' ');
    EXPECT_EQ(readConsoleKey(), 'q');
    EXPECT_EQ(readConsoleKey(), EOF);
}
