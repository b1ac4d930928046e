/*
 * Sends command lines through a real Application and compares the exact text that reaches standard
 * output. The fixture registers stock commands beside lambda-backed ones, which leave their traces
 * in the fixture's fields or on the output. The first tests hand lines straight to doCommand on an
 * application that was not started. The console loop tests start it, supply typed input through
 * ConsoleFeed and call readCommand once for each expected prompt, so that ordinary lines cross to
 * the task thread before their effects are checked.
 */
#include "core/app/Application.h"
#include "core/app/CoreCommands.h"
#include "core/app/ServantCommand.h"
#include "core/app/UserCommand.h"
#include "core/msg/CoreMessages.h"
#include "core/ui/AppUI.h"
#include "core/ui/PageViewer.h"
#include "i4min/threads/i4_threads.h"

#include "ConsoleFeed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Same wording as numbered text 25 of the string table, followed by two line ends that belong to
// the expected output.
const std::string kUnknown = "Unrecognized command. type ? for help\n\n";

// A command that hands its line to the test.
class LambdaSC : public ServantCommand {
public:
    LambdaSC(const char* name, const char* help, std::function<void(UserCommand&)> body)
        : ServantCommand(name, help), body_(std::move(body)) {}
    void execute(UserCommand& command) override { body_(command); }

private:
    std::function<void(UserCommand&)> body_;
};

// Keys for the pager as if typed on a terminal.
class ScriptedKeys : public PageKeySource {
public:
    explicit ScriptedKeys(std::string keys) : keys_(std::move(keys)) {}
    bool interactive() override { return true; }
    // Gives -1 once the script is used up, so an empty script answers the pager's first question
    // with -1.
    int readKey() override { return pos_ < keys_.size() ? keys_[pos_++] : -1; }

private:
    std::string keys_;
    size_t pos_ = 0;
};

size_t countOf(const std::string& text, const std::string& piece) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" is found
    // twice in "aaa". An empty piece would match at every position, giving the length plus one.
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

class ServantTest : public testing::Test {
protected:
    ServantTest() {
        // The help test expects echo, lines, q, verbose, which is the order of these calls, so
        // moving them can change its listing.
        LL& general = app.generalCommands();
        general.append(new EchoSC());
        general.append(new SetScreenLinesSC());
        general.append(new SetMasterSC());
        general.append(new QuitSC());
        general.append(new SetVerboseSC());
        // A missing argument is stored as an empty string, because a std::string must not be built
        // from a null pointer. The thread id is kept so that the loop tests can tell where the
        // command ran.
        general.append(new LambdaSC("rec", "", [this](UserCommand& c) {
            const char* rest = c.restOfLine();
            recorded.push_back(rest ? rest : "");
            recordedOn = i4_get_thread_id();
        }));
        // Thirty lines are more than one page of 24 and fewer than two, so exactly one page break
        // falls inside the output.
        general.append(new LambdaSC("many", "", [this](UserCommand&) {
            app.pageViewer().reset();
            for (int i = 1; i <= 30; ++i) ui.printLine("line %d", i);
        }));
        // Shares its name with the general echo on purpose of the test: the printed text shows
        // which list was searched first.
        app.masterCommands().append(new LambdaSC("echo", "", [this](UserCommand&) {
            ui.printLine("%s", "master echo");
        }));
        app.masterCommands().append(new LambdaSC("boss", "", [this](UserCommand&) {
            ui.printLine("%s", "boss ran");
        }));
    }

    // Bypasses readCommand, so the returned text holds only the command's own output and no "> "
    // prompt.
    std::string run(const char* line) {
        CaptureStdout();
        app.doCommand(line);
        return GetCapturedStdout();
    }

    // Declared before app, so it is constructed first and destroyed after it.
    AppUI ui;
    Application app;
    // In the loop tests the task thread writes this and the test thread reads it, without a lock.
    // Read it only after readCommand has returned, when the command has finished.
    std::vector<std::string> recorded;
    std::atomic<i4_thread_id> recordedOn{i4_no_thread};
};

}  // namespace

TEST_F(ServantTest, DispatchIgnoresCaseAndOffersTheMasterListFirstInMasterMode) {
    EXPECT_EQ(run("ECHO hi"), "hi\n");
    EXPECT_EQ(run("boss"), kUnknown);  // master words are unknown outside master mode
    app.setMasterMode(true);
    EXPECT_EQ(run("echo hi"), "master echo\n");
    EXPECT_EQ(run("Boss"), "boss ran\n");
    // 24 is the page length before any "lines" command has set another; the paging test depends on
    // it too.
    EXPECT_EQ(run("lines"), "24\n");  // general words still work
}

TEST_F(ServantTest, UnknownOrBlankLinesPrintTheMessageAndAnEmptyLineNothing) {
    struct Case {
        const char* line;
        std::string output;
    };
    // A line of nothing but separators still gets the message, although it names no command. Only
    // the line of length zero is silent.
    const Case cases[] = {{"nosuch thing", kUnknown}, {"   ", kUnknown}, {",\t", kUnknown}, {"", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.output);
        // The done state is reached even when no command was found or the line was empty.
        EXPECT_TRUE(app.isDone());
    }
}

TEST_F(ServantTest, CoreCommandsChangeStateAndAnswer) {
    struct Step {
        const char* line;
        std::string output;
    };
    const Step steps[] = {
        {"echo   a, b", "a, b\n"},
        {"echo", ""},
        {"lines 40", "set.\n"},
        {"lines", "40\n"},
        {"lines 0", "40\n"},   // refused: keeps 40
        {"lines -3", "40\n"},
        {"lines abc", "40\n"},
        {"master", "Master mode on.\n"},
        {"master -", "Master mode off.\n"},
        {"verbose", "Verbose mode on.\n"},
        {"verbose -", "Verbose mode off.\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        EXPECT_EQ(run(s.line), s.output);
    }
    EXPECT_EQ(app.pageViewer().linesPerPage(), 40);

    // An argument other than a dash switches on, just as no argument does.
    run("master on");
    EXPECT_TRUE(app.isMasterMode());
    run("verbose");
    EXPECT_TRUE(ui.isVerbose());
    // The leading dash decides, so "-x" switches off like "-" alone.
    run("verbose -x");
    EXPECT_FALSE(ui.isVerbose());
}

TEST_F(ServantTest, HelpListsTheGeneralCommandsThatHaveHelp) {
    CaptureStdout();
    app.printHelp();
    // Commands with empty help, such as rec and many, are left out, and so are those of the master
    // list.
    EXPECT_EQ(GetCapturedStdout(),
              "Commands: (optional arguments)\n"
              "echo\n\tEcho a string to the console\n"
              "lines #\n\tSets the number of screen lines wendrel thinks you have\n"
              "q\n\tQuit\n"
              "verbose (-)\n\tSets debugging messages on or off(-)\n");
}

TEST_F(ServantTest, SpareHelpAndVersionCommandsRunWhenRegistered) {
    // Registered nowhere by the client; a program that lists them gets these.
    app.generalCommands().append(new PrintHelpSC("help"));
    app.generalCommands().append(new VersionSC("version"));
    CaptureStdout();
    app.printHelp();
    const std::string help = GetCapturedStdout();
    // With position 0, rfind can match only at the very start, which makes this a starts-with
    // check.
    EXPECT_EQ(help.rfind("Commands: (optional arguments)\n", 0), 0u);
    EXPECT_EQ(run("HELP"), help);  // both hidden from the listing: no help text
    EXPECT_EQ(run("version"), "1.3\n");
    EXPECT_EQ(run("version ignored args"), "1.3\n");
}

TEST_F(ServantTest, QuitAsksAndEndsTheLoopOnlyOnYes) {
    struct Case {
        const char* answer;
        bool running;
    };
    // One character longer than maxAnswerLength before its line end, so it counts as a no despite
    // the leading y. It is a named variable because the cases keep a pointer into it.
    const std::string longYes = "y" + std::string(Servant::maxAnswerLength, 'e') + "\n";
    // The first letter decides, in either case: "Yes please" quits. An empty line and the end of
    // input both leave the loop running.
    const Case cases[] = {{"y\n", false}, {"Yes please\n", false}, {"n\n", true},
                          {"\n", true},   {"", true},               {longYes.c_str(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // A yes in an earlier round cleared the flag, so each round has to set it again.
        app.setRunning(true);
        ConsoleFeed feed(c.answer);
        std::string out = run("q");
        EXPECT_EQ(out, "Are you sure you want to exit?(y or n): \n");
        EXPECT_EQ(app.isRunning(), c.running);
    }
}

class ConsoleLoopTest : public ServantTest {
protected:
    // SetUp runs after the fixture's constructor, so the commands are all registered before the
    // application starts.
    void SetUp() override { app.start(); }
    void TearDown() override { app.shutdown(); }

    // The capture ends when readCommand returns, so output printed on the task thread is seen only
    // because readCommand waits for the command to finish.
    std::string readCommand() {
        CaptureStdout();
        app.readCommand();
        return GetCapturedStdout();
    }
};

TEST_F(ConsoleLoopTest, ATypedLineRunsOnTheTaskThread) {
    ConsoleFeed feed("rec hello world\n");
    EXPECT_EQ(readCommand(), "> ");
    ASSERT_EQ(recorded, std::vector<std::string>{"hello world"});
    // Two checks: the command did not run on the calling thread, and it ran on the very thread the
    // application knows as its task thread.
    EXPECT_NE(recordedOn.load(), i4_get_thread_id());
    EXPECT_EQ(recordedOn.load(), SetThreadIDMQM::taskThreadId());
    EXPECT_TRUE(app.isRunning());
}

TEST_F(ConsoleLoopTest, ALongLineRunsWholeAndOnePastTheBoundRunsNothing) {
    // With "rec " in front this makes 300 characters. The change from a to b after 250 would
    // expose a lost or repeated piece in the middle.
    const std::string whole = std::string(250, 'a') + std::string(46, 'b');
    const std::string longest(Servant::maxLineLength - 4, 'c');  // with "rec " exactly the bound
    // With the four characters of "rec " this is one past the bound even before " vd" is added:
    // 65533 + 4 = 65537.
    const std::string tooLong(Servant::maxLineLength - 3, 'd');
    ConsoleFeed feed("rec " + whole + "\nrec " + longest + "\nrec " + tooLong + " vd\nrec after\n");
    EXPECT_EQ(readCommand(), "> ");
    EXPECT_EQ(readCommand(), "> ");
    EXPECT_EQ(readCommand(), "> Line too long (more than 65536 characters): nothing of it was run.\n");
    // The rest of the refused line, " vd" included, was discarded, so this call starts cleanly at
    // "rec after".
    EXPECT_EQ(readCommand(), "> ");
    EXPECT_EQ(recorded, (std::vector<std::string>{whole, longest, "after"}));
}

TEST_F(ConsoleLoopTest, QuitIsAskedOnTheConsoleThreadWhateverItsCaseOrBlanks) {
    // "q" in any case and with blanks around it is answered without posting,
    // so a shutdown never waits on a question asked by the task thread.
    for (const char* line : {"q\ny\n", "Q\ny\n", "  q \ny\n"}) {
        SCOPED_TRACE(line);
        // The yes of the previous round stopped the loop, and the check below needs a change from
        // true to false.
        app.setRunning(true);
        ConsoleFeed feed(line);
        EXPECT_EQ(readCommand(), "> Are you sure you want to exit?(y or n): \n");
        EXPECT_FALSE(app.isRunning());
        EXPECT_FALSE(app.isDone());  // nothing was dispatched
    }
    app.setRunning(true);
    {
        ConsoleFeed feed("q\nn\n");
        EXPECT_EQ(readCommand(), "> Are you sure you want to exit?(y or n): \n");
        EXPECT_TRUE(app.isRunning());
    }
    {
        // With an argument the line is an ordinary command for the task thread.
        ConsoleFeed feed("q now\nn\n");
        EXPECT_EQ(readCommand(), "> Are you sure you want to exit?(y or n): \n");
        EXPECT_TRUE(app.isRunning());
        EXPECT_TRUE(app.isDone());  // QuitSC ran on the task thread
    }
}

TEST_F(ConsoleLoopTest, EndOfInputEndsTheLoop) {
    ConsoleFeed feed("echo last\n");
    EXPECT_EQ(readCommand(), "> last\n");
    EXPECT_TRUE(app.isRunning());
    // At the end of input the prompt is followed by a line end and no command runs; the running
    // flag is cleared by this call, not by the one that read the last line.
    EXPECT_EQ(readCommand(), "> \n");
    EXPECT_FALSE(app.isRunning());
}

TEST_F(ConsoleLoopTest, ThirtyLinesAt24APagePageOnce) {
    struct Case {
        std::string keys;
        int linesShown;
    };
    // A space shows the remaining 6 lines. In "xq" the x is ignored and the q stops after 24; the
    // -1 of an empty script stops there too.
    const Case cases[] = {{" ", 30}, {"xq", 24}, {"", 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        ScriptedKeys keys(c.keys);
        app.pageViewer().setKeySource(&keys);
        ConsoleFeed feed("many\n");
        std::string out = readCommand();
        // keys is destroyed at the end of this round, so the pager must give up its pointer first.
        app.pageViewer().setKeySource(nullptr);

        // Still one for "xq": an ignored key does not print the prompt again.
        EXPECT_EQ(countOf(out, "press space bar for next page, 'q' to quit"), 1u);
        int shown = 0;
        for (int i = 1; i <= 30; ++i)
            if (out.find("line " + std::to_string(i) + "\n") != std::string::npos) ++shown;
        EXPECT_EQ(shown, c.linesShown);
    }
}
