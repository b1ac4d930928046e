/*
 * A UserCommand takes a line apart into its first word and the arguments after it. nextArg,
 * nextInt and nextDouble move one shared position forward a token at a time, so the order of calls
 * decides what each one gets, while restOfLine looks ahead from that position without moving it.
 * The tests cover quoting, separators, bad numbers and how long the returned texts last.
 */
#include "core/app/UserCommand.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace {

// Every argument nextArg hands out, in order; "<none>" ends the list.
std::vector<std::string> allArgs(UserCommand& command) {
    std::vector<std::string> out;
    for (int i = 0; i < 20; ++i) {
        const char* arg = command.nextArg();
        if (!arg) {
            out.push_back("<none>");
            break;
        }
        out.push_back(arg);
    }
    return out;
}

}  // namespace

TEST(UserCommand, SplitsWordAndArguments) {
    struct Case {
        const char* line;
        const char* word;
        std::vector<std::string> args;
    };
    // Spaces, commas, tabs and newlines separate tokens, and a run of them counts as one. Inside
    // quotes they are kept, and a closing quote ends the token even when a letter follows
    // directly.
    const Case cases[] = {
        {"s \"big file\" 7", "s", {"big file", "7", "<none>"}},
        {"s \"big file 7", "s", {"big file 7", "<none>"}},            // no closing quote
        {"add \"\" x", "add", {"", "x", "<none>"}},                    // empty quoted argument
        {"add \"\"", "add", {"", "<none>"}},
        {"cmd a,b\tc\nd", "cmd", {"a", "b", "c", "d", "<none>"}},
        {"  ,lead  one  ", "lead", {"one", "<none>"}},
        {"cmd \"a b\"c", "cmd", {"a b", "c", "<none>"}},
        {"", "", {"<none>"}},
        {"   ", "", {"<none>"}},
        {"solo", "solo", {"<none>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        UserCommand command(c.line);
        EXPECT_STREQ(command.word(), c.word);
        EXPECT_EQ(allArgs(command), c.args);
        // Checked after the arguments were read, so splitting must not change the line that is
        // handed back.
        EXPECT_STREQ(command.line(), c.line);
    }
}

TEST(UserCommand, RestOfLineSkipsLeadingSeparatorsAndKeepsTheRest) {
    struct Case {
        const char* line;
        int argsFirst;  // arguments read before asking
        const char* rest;  // null: none
    };
    const Case cases[] = {
        {"echo   a, b", 0, "a, b"},
        {"echo hello world", 0, "hello world"},
        {"echo hello world", 1, "world"},
        {"echo hello", 1, nullptr},      // last token ran to the end
        {"echo", 0, nullptr},
        {"echo  , \t", 0, nullptr},     // separators only
        {"", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        UserCommand command(c.line);
        for (int i = 0; i < c.argsFirst; ++i) command.nextArg();
        const char* rest = command.restOfLine();
        if (c.rest) {
            ASSERT_NE(rest, nullptr);
            EXPECT_STREQ(rest, c.rest);
            EXPECT_STREQ(command.restOfLine(), c.rest);  // does not move
        } else {
            EXPECT_EQ(rest, nullptr);
        }
    }
}

TEST(UserCommand, NextIntReadsLeadingDigitsAndClampsOverflow) {
    struct Case {
        const char* line;
        bool ok;
        int32_t out;  // value after the call (start value 99)
    };
    const Case cases[] = {
        {"lines 12abc", true, 12},
        {"lines abc", false, 0},        // consumed, out set to 0
        {"lines", false, 99},           // nothing left: out untouched
        {"lines -7", true, -7},
        {"lines \"40\"", true, 40},     // quotes separate numbers
        {"lines 99999999999", true, INT32_MAX},
        {"lines -99999999999", true, INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        UserCommand command(c.line);
        // Starting from 99 tells two failures apart: a token that is no number leaves 0, while a
        // line with nothing left keeps 99.
        int32_t out = 99;
        EXPECT_EQ(command.nextInt(out), c.ok);
        EXPECT_EQ(out, c.out);
    }
}

// The failed read of "abc" still moves on, so the next one finds 5. nextDouble takes "1,5" whole
// but reads just the 1. If the comma ended its token, nextArg would return "5" here and not "x".
TEST(UserCommand, NumberReadersConsumeTheirToken) {
    UserCommand command("set abc 5 1,5 x");
    int32_t n = 1;
    EXPECT_FALSE(command.nextInt(n));   // "abc" is used up
    EXPECT_TRUE(command.nextInt(n));
    EXPECT_EQ(n, 5);
    double d = 0;
    EXPECT_TRUE(command.nextDouble(d));  // a comma belongs to the token: "1,5"
    EXPECT_DOUBLE_EQ(d, 1.0);
    EXPECT_STREQ(command.nextArg(), "x");
    EXPECT_EQ(command.nextArg(), nullptr);
    EXPECT_FALSE(command.nextDouble(d));
}

TEST(UserCommand, NextIPv4PutsTheFirstNumberInTheLowestByte) {
    struct Case {
        const char* line;
        bool ok;
        uint32_t out;
    };
    const Case cases[] = {
        {"ip 1.2.3.4", true, 0x04030201u},
        {"ip 192.168.0.1:4662", true, 0x0100A8C0u},
        {"ip 1.2.3.256", false, 0},
        {"ip 1.2.3", false, 0},
        {"ip -1.2.3.4", false, 0},
        {"ip", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        UserCommand command(c.line);
        uint32_t out = 0;
        EXPECT_EQ(command.nextIPv4(out), c.ok);
        EXPECT_EQ(out, c.out);
    }
}

TEST(UserCommand, HandedOutTextsStayValidUntilTheCommandEnds) {
    UserCommand command("cmd one two three");
    const char* one = command.nextArg();
    const char* two = command.nextArg();
    const char* three = command.nextArg();
    // The texts are compared only after all three calls. One buffer reused by each call would make
    // them all read "three".
    EXPECT_STREQ(one, "one");
    EXPECT_STREQ(two, "two");
    EXPECT_STREQ(three, "three");
}
