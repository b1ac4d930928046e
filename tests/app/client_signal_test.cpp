// SIGINT and SIGTERM end the client in order, from the console and as a
// daemon; every thread keeps both signals blocked.
#include "ClientProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/prctl.h>

#include <fstream>
#include <sstream>

namespace {

const std::string kCaught = "\nCaught signal 2. Shutting down ...\n";

// The value of a "Name:\t..." line of /proc/<pid>[/task/<tid>]/status.
std::string statusField(const std::string& statusPath, const std::string& name) {
    std::ifstream in(statusPath);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            std::string value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "";
}

std::vector<std::string> threadsOf(pid_t pid) {
    std::vector<std::string> tids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') tids.push_back(dir + "/" + e->d_name + "/status");
        closedir(d);
    }
    return tids;
}

TEST(ClientSignals, SigintAtTheConsoleShutsDownOnceAndExitsZeroEveryTime) {
    constexpr int kRuns = 12;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        TempDir home;
        ClientProcess client({{}, home.path(), home.path()});
        // Every third run signals during start-up, the others at the prompt.
        bool duringStartup = run % 3 == 0;
        ASSERT_TRUE(client.waitForOutput(duringStartup ? "Storing settings in" : "> ")) << client.output();
        client.signal(SIGINT);
        ASSERT_TRUE(client.waitForOutput(kCaught)) << client.output();
        // A second signal does nothing more.
        if (!client.exited() && run % 2 == 1) ::kill(client.pid(), SIGINT);
        ASSERT_TRUE(client.waitForExit()) << client.output();

        EXPECT_EQ(client.exitCode(), 0) << client.output();
        const std::string& out = client.output();
        size_t caught = out.find(kCaught);
        ASSERT_NE(caught, std::string::npos);
        EXPECT_EQ(out.find(kCaught, caught + 1), std::string::npos) << out;
        EXPECT_NE(out.find("Bye.\n", caught), std::string::npos) << out;
        EXPECT_EQ(out.find("End Wendrel"), std::string::npos) << out;
        EXPECT_EQ(client.errors(), "");
        EXPECT_TRUE(settingsSavedIn(home.file(".wendrel")));
    }
}

TEST(ClientSignals, SigtermEndsAClientHeldByTheNoInputSwitch) {
    TempDir home;
    ClientProcess client({{"-l", "echo.after.the.hold"}, home.path(), home.path()});
    ASSERT_TRUE(client.waitForOutput("Storing settings in")) << client.output();
    // -l holds the rest of the command line: nothing after it runs yet.
    EXPECT_FALSE(client.waitForOutput("after the hold", 1500ms)) << client.output();
    client.signal(SIGTERM);
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_EQ(client.exitCode(), 0);
    const std::string& out = client.output();
    EXPECT_NE(out.find("\nCaught signal 15. Shutting down ...\nBye.\n"), std::string::npos) << out;
    // The shutdown was the signal's: the held arguments and the greeting never came.
    EXPECT_EQ(out.find("after the hold"), std::string::npos) << out;
    EXPECT_EQ(out.find("Welcome"), std::string::npos) << out;
    EXPECT_TRUE(settingsSavedIn(home.file(".wendrel")));
}

TEST(ClientSignals, SigtermWhileAQuitIsUnderWayLeavesTheQuitToFinish) {
    TempDir home;
    ClientProcess client({{}, home.path(), home.path()});
    ASSERT_TRUE(client.waitForOutput("> ")) << client.output();
    client.send("q\ny\n");
    ASSERT_TRUE(client.waitForOutput("(y or n)")) << client.output();
    ::kill(client.pid(), SIGTERM);
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_EQ(client.exitCode(), 0);
    // Whichever came first ran the one shutdown.
    const std::string& out = client.output();
    bool quit = out.find("End Wendrel\n") != std::string::npos;
    bool bye = out.find("Bye.\n") != std::string::npos;
    EXPECT_NE(quit, bye) << out;
    EXPECT_TRUE(settingsSavedIn(home.file(".wendrel")));
}

TEST(ClientSignals, EveryThreadOfARunningClientBlocksBothSignals) {
    TempDir home;
    ClientProcess client({{}, home.path(), home.path()});
    ASSERT_TRUE(client.waitForOutput("> ")) << client.output();

    auto threads = threadsOf(client.pid());
    // Main, the signal thread and the task thread at least.
    EXPECT_GE(threads.size(), 3u);
    const unsigned long long both = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    for (const auto& status : threads) {
        std::string blocked = statusField(status, "SigBlk");
        // A short-lived worker (a connect, say) may end between the listing
        // and this read: only the threads still there are checked.
        if (blocked.empty()) continue;
        EXPECT_EQ(std::stoull(blocked, nullptr, 16) & both, both) << status << ": " << blocked;
    }
    client.closeInput();
    ASSERT_TRUE(client.waitForExit());
    EXPECT_EQ(client.exitCode(), 0);
}

// The daemon is re-parented; as a subreaper the test becomes its parent and
// can see its exit status.
class Subreaper {
public:
    Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

bool processAlive(pid_t pid) {
    std::string state = statusField("/proc/" + std::to_string(pid) + "/status", "State");
    return !state.empty() && state[0] != 'Z';
}

TEST(ClientSignals, DaemonWritesItsPidfileRunsInTheSettingsDirectoryAndEndsOnSigterm) {
    Subreaper subreaper;
    TempDir home;
    TempDir run;
    std::string pidfile = run.file("wendrel.pid");

    auto started = std::chrono::steady_clock::now();
    ClientProcess launcher({{"--daemon", "--pidfile=" + pidfile}, home.path(), home.path()});
    ASSERT_TRUE(launcher.waitForExit(10s));
    EXPECT_EQ(launcher.exitCode(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    pid_t daemon = -1;
    ASSERT_TRUE(waitFor([&] {
        std::string text = run.read("wendrel.pid");
        if (text.empty() || text.back() != '\n') return false;
        daemon = static_cast<pid_t>(std::stol(text));
        return true;
    }, 10s)) << "no pidfile";
    ASSERT_GT(daemon, 1);
    // Reaped below, whatever the test's outcome.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid <= 1) return;
            if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{daemon};

    EXPECT_TRUE(processAlive(daemon));
    std::string settings = home.file(".wendrel");
    ASSERT_TRUE(waitFor([&] {
        char target[4096] = {};
        std::string link = "/proc/" + std::to_string(daemon) + "/cwd";
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        return n > 0 && std::string(target, size_t(n)) == settings;
    }, 10s)) << "not in " << settings;
    struct stat mode {};
    ASSERT_EQ(stat(pidfile.c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 07777, 0644u);

    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(daemon, &status, WNOHANG) == daemon; }, 10s)) << "still running";
    reaper.pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(run.exists("wendrel.pid"));
    EXPECT_TRUE(settingsSavedIn(home.file(".wendrel")));
}

}  // namespace
