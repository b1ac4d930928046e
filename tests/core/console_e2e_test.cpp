// The console from end to end: a child process reads its standard input
// from a pipe, runs the console loop of an application, and the parent
// reads what it printed.
#include "core/app/Application.h"
#include "core/app/CoreCommands.h"
#include "core/app/ServantCommand.h"
#include "core/msg/CoreMessages.h"
#include "core/ui/AppUI.h"
#include "i4min/threads/i4_threads.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Tells which thread runs it.
class WhereSC : public ServantCommand {
public:
    WhereSC() : ServantCommand("where", "") {}
    void execute(UserCommand&) override {
        bool onTaskThread = i4_get_thread_id() == SetThreadIDMQM::taskThreadId();
        if (AppUI* ui = theAppUI()) ui->printLine("%s", onTaskThread ? "on the task thread" : "elsewhere");
    }
};

// The small client the child runs: the console loop until the input ends.
[[noreturn]] void runConsoleClient() {
    alarm(30);  // a hung loop ends the child instead of the test run
    {
        AppUI ui;
        Application app;
        app.generalCommands().append(new EchoSC());
        app.generalCommands().append(new WhereSC());
        app.generalCommands().append(new QuitSC());
        app.start();
        while (app.isRunning()) app.readCommand();
        app.shutdown();
        ui.printLine("%s", "End");
    }
    std::fflush(stdout);
    _exit(0);
}

struct ChildRun {
    std::string output;
    int status = -1;
};

ChildRun runWithInput(const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        std::clearerr(stdin);
        runConsoleClient();
    }
    close(in[0]);
    close(out[1]);
    EXPECT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
    close(in[1]);  // the end of input

    ChildRun run;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, size_t(n));
    close(out[0]);
    waitpid(child, &run.status, 0);
    return run;
}

}  // namespace

TEST(ConsoleEndToEnd, TypedLinesRunOnTheTaskThreadAndEndOfInputShutsDown) {
    ChildRun run = runWithInput("echo hello world\nWHERE\nnosuch\n");
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(run.output,
              "> hello world\n"
              "> on the task thread\n"
              "> Unrecognized command. type ? for help\n\n"
              "> \n"
              "End\n");
}

TEST(ConsoleEndToEnd, QuitAsksFirstAndAConfirmedQuitEndsTheLoop) {
    ChildRun run = runWithInput("q\nn\nq\ny\necho never\n");
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(run.output,
              "> Are you sure you want to exit?(y or n): \n"
              "> Are you sure you want to exit?(y or n): \n"
              "End\n");
}
