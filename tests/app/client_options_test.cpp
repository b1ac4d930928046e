// Start-up options: errors stop the client before it makes anything; the
// pidfile is written safely; as root --user drops every privilege.
#include "ClientProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace {

// Goes by the effective uid, which decides both the messages some cases expect and whether a case
// has to switch to nobody first.
bool runningAsRoot() { return geteuid() == 0; }

// The tab and the closing newline belong to the expected text, because the error test compares the
// client's whole output for equality.
std::string cannotParse(const std::string& option) {
    return "Cannot parse command line option '" + option + "',\tneeds to be in the form '--option=argument'\n";
}

const std::string kUserNeedsRoot =
    "Error: the --user option can only be used if the program\n\thas been started with superuser privileges.\n";
const std::string kChrootNeedsRoot =
    "Error: the --chroot option can only be used if\n\tthe program has been started with superuser privileges.\n";
const std::string kChrootNeedsUser =
    "Error: the --chroot only makes sense with the --user option,\n"
    "\tbecause the superuser can always escape a 'chroot jail'.\n";

TEST(ClientOptions, ErrorsPrintTheirMessageExitOneAndMakeNothing) {
    TempDir scratch;
    // A pidfile that is a symbolic link, a directory or a FIFO is refused.
    scratch.write("target", "keep");
    // The link's target exists, so an open that followed the link would succeed and could
    // overwrite "keep"; the target is read back after the loop.
    ASSERT_EQ(symlink(scratch.file("target").c_str(), scratch.file("link.pid").c_str()), 0);
    ASSERT_EQ(mkdir(scratch.file("dir.pid").c_str(), 0755), 0);
    // Nothing reads this FIFO, so a plain blocking open for writing would hang; the refusal has to
    // come without waiting for a reader.
    ASSERT_EQ(mkfifo(scratch.file("fifo.pid").c_str(), 0644), 0);

    // Expected messages also pin the order of the checks. An unknown user gives the same error
    // with or without root, so the name is looked up before privileges matter; with both options
    // given by a non-root user, the complaint about --chroot wins.
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
        bool asNobody;
    } cases[] = {
        {{"--foo"}, cannotParse("--foo"), false},
        {{"--user"}, cannotParse("--user"), false},
        {{"--pidfile="}, cannotParse("--pidfile="), false},
        {{"-q", "--chroot"}, cannotParse("--chroot"), false},
        {{"--user=root"}, runningAsRoot() ? "Error: --user=root does not make sense.\n" : kUserNeedsRoot, false},
        {{"--user=no-such-user"}, "Error: unknown user no-such-user\n", false},
        {{"--chroot=/x"}, runningAsRoot() ? kChrootNeedsUser : kChrootNeedsRoot, false},
        {{"--chroot=/x", "--user=nobody"}, kChrootNeedsRoot, true},
        {{"--user=nobody"}, kUserNeedsRoot, true},
        {{"--pidfile=/nonexistent/x.pid"},
         "Error: could not create pidfile '/nonexistent/x.pid': No such file or directory.\n", false},
        {{"--pidfile=" + scratch.file("link.pid")},
         "Error: could not create pidfile '" + scratch.file("link.pid") + "': Too many levels of symbolic links.\n",
         false},
        {{"--pidfile=" + scratch.file("dir.pid")},
         "Error: could not create pidfile '" + scratch.file("dir.pid") + "': Not a regular file.\n", false},
        {{"--pidfile=" + scratch.file("fifo.pid")},
         "Error: could not create pidfile '" + scratch.file("fifo.pid") + "': Not a regular file.\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        // Cases "as a non-root user" need root to become one, or to be one.
        bool dropToNobody = c.asNobody && runningAsRoot();
        // A new home for each case, so a settings directory made in one cannot show up in the
        // next.
        TempDir home;
        // Nobody must be able to write here, or a missing .wendrel would only show that creating
        // it was denied.
        if (dropToNobody) chmod(home.path().c_str(), 0777);
        ClientLaunch launch{c.arguments, home.path(), dropToNobody ? "/" : home.path(), dropToNobody};
        launch.doorPort.clear();  // nothing may make the settings directory here
        ClientProcess client(launch);
        ASSERT_TRUE(client.waitForExit()) << client.output();
        EXPECT_EQ(client.exitCode(), 1);
        // Equality, not a search: no greeting may come before the message, and it goes to standard
        // output while standard error stays empty.
        EXPECT_EQ(client.output(), c.message);
        EXPECT_EQ(client.errors(), "");
        EXPECT_FALSE(home.exists(".wendrel"));
    }
    EXPECT_EQ(scratch.read("target"), "keep");
}

// Counterpart of the bare "--foo" case above: with "=bar" the form is right, so the unknown name
// does no harm. The input is never closed here; with "-q" the client has to end by itself.
TEST(ClientOptions, UnknownOptionWithAValueIsAcceptedAndIgnored) {
    TempDir home;
    ClientProcess client({{"--foo=bar", "-q"}, home.path(), home.path()});
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_NE(client.output().find(kGreeting), std::string::npos) << client.output();
    EXPECT_NE(client.output().find("End Wendrel\n"), std::string::npos) << client.output();
    EXPECT_TRUE(settingsSavedIn(home.file(".wendrel")));
}

// A relative pidfile names a file in the directory the client was started
// from; leaving, the client removes that file and nothing of the same name in
// its settings directory.
TEST(ClientOptions, RelativePidfileIsRemovedWhereItWasWritten) {
    TempDir home;
    TempDir start;
    ASSERT_EQ(mkdir(home.file(".wendrel").c_str(), 0700), 0);
    // A decoy: a client that works from its settings directory and removes the bare relative name
    // on leaving would delete this file instead of its own.
    home.write(".wendrel/run.pid", "not ours");

    ClientProcess client({{"--pidfile=run.pid"}, home.path(), start.path()});
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
    // Read after the greeting and before the input closes, since the file exists only while the
    // client runs.
    EXPECT_EQ(start.read("run.pid"), std::to_string(client.pid()) + "\n");
    client.closeInput();
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_FALSE(start.exists("run.pid"));
    EXPECT_EQ(home.read(".wendrel/run.pid"), "not ours");
}

// Returns what follows the colon, leading tab included: "Uid:\t5\t5" gives "\t5\t5". The result is
// empty when the process is gone or lacks the field. Matching the name together with its colon
// keeps a longer field name from being taken for it.
std::string statusField(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    return "";
}

TEST(ClientOptions, AsRootUserSwitchDropsUidGidAndSupplementaryGroups) {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root";
    TempDir start;
    ClientProcess client({{"--user=nobody"}, "", start.path()});
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();

    // Linux lists the real, effective, saved and filesystem ids. All four must be nobody's, since
    // a saved id of 0 would let the process become root again.
    for (const char* field : {"Uid", "Gid"}) {
        std::istringstream ids(statusField(client.pid(), field));
        int id = -1, count = 0;
        while (ids >> id) {
            EXPECT_EQ(id, 65534) << field;
            ++count;
        }
        // Also catches an empty field, for which the loop above would check nothing.
        EXPECT_EQ(count, 4) << field;
    }
    // Changing uid and gid leaves the supplementary groups as they were, so root's group could
    // survive the switch. An empty list passes.
    std::istringstream groups(statusField(client.pid(), "Groups"));
    int group = -1;
    while (groups >> group) EXPECT_NE(group, 0) << "root group kept";
    // nobody's home does not exist: the client says so and goes on.
    EXPECT_NE(client.output().find("Warning: could not change into '/nonexistent/.wendrel': "), std::string::npos)
        << client.output();

    // Closed only after the status reads, because the /proc entry goes away with the process.
    client.closeInput();
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_EQ(client.exitCode(), 0);
}

}  // namespace
