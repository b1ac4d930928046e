// The transfer console commands through a real client process: each command
// line against its exact output, edge cases included.
#include "ClientProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace {

// Runs one command line and returns what it printed (up to an echo marker).
std::string run(ClientProcess& client, const std::string& command) {
    // The number makes each call's marker unique ("@@end1@@", then "@@end2@@"), so a late answer
    // to a call that timed out is not taken for the end of a later one.
    static int n = 0;
    const std::string marker = "@@end" + std::to_string(++n) + "@@\n";
    // Taken before anything is sent: the output only grows, and an answer that arrives at once
    // must still lie behind this offset.
    const size_t from = client.output().size();
    client.send(command + "\n");
    client.send("echo " + marker);
    // On a timeout the returned text equals no expected output, so the caller's comparison fails
    // and shows it.
    if (!client.waitForOutput(marker, 10s, from)) return "<no marker>";
    std::string out = client.output().substr(from);
    out = out.substr(0, out.find(marker));
    // The console's prompts.
    std::string clean;
    // A prompt counts only at the start of a line. In "Invalid arguments.> " no newline comes
    // before the "> ", so it stays in the result, and the row for "a" expects it there.
    bool lineStart = true;
    for (size_t i = 0; i < out.size(); ++i) {
        if (lineStart && out.compare(i, 2, "> ") == 0) {
            // With the loop's own step this passes both characters of the prompt. lineStart stays
            // true, so a second prompt straight after the first, as in "> > ", is dropped too.
            ++i;
            continue;
        }
        clean += out[i];
        lineStart = out[i] == '\n';
    }
    return clean;
}

}  // namespace

TEST(ClientTransferCommands, CommandLinesPrintExactly) {
    // Declared before the client and so destroyed after it: the directory outlives the process
    // object that works in it.
    TempDir home;
    ClientLaunch launch{{}, home.path(), home.path()};
    ClientProcess client(launch);
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
    const std::string settings = home.file(".wendrel");
    ::mkdir(home.file("share").c_str(), 0700);

    struct Case {
        std::string command;
        std::string output;
    };
    // The rows share one client and run in order, so many depend on those above them. "pral x"
    // still reports 0 because the refused "pral 3" changed nothing, while the bare "pral" reports
    // 2 after "pral 2". A row moved or inserted can change what later ones should expect.
    const Case cases[] = {
        {"pral 3", "current : 0\nusage   : status must be 0, 1, or 2\n"},
        {"pral x", "current : 0\nusage   : status must be 0, 1, or 2\n"},
        {"pral 2", "Private Message Status changed to 2\n"},
        {"pral", "current : 2\nusage   : status must be 0, 1, or 2\n"},
        {"fral -1", "current : 0\nusage   : status must be 0, 1, or 2\n"},
        {"fral 1", "Friend File View Status changed to 1\n"},
        {"save -", "do not save corrupted\n"},
        {"save", "save corrupted\n"},
        {"horde -x", "Horde disabled\n"},
        {"horde", "Horde enabled\n"},
        {"dumax 5", "Invalid arguments.\n"},
        {"dumax -1 5", "Invalid arguments.\n"},
        {"dumax 0 500", ""},
        {"dumax", "Max. download speed: 0.0\nMax. upload speed:   500.0\n"},
        {"dumax 0 0", ""},
        {"line x", "0.00\n"},
        {"line 120", "Done.\n"},
        {"line", "120.00\n"},
        {"ups", "2\n"},
        {"ups 3", "Done.\n"},
        {"ups", "4\n"},
        {"vu", "File Name\t\tWho\t\tSpeed\n(1) \t\t0.0\n(2) \t\t0.0\n(3) \t\t0.0\n(4) \t\t0.0\nTotal: 0.00 (0.00)\n"},
        {"vq", "Upload Queue: 0\n"},
        {"vq verbose", "Upload Queue: 0\n"},
        {"vq other", "Upload Queue: 0\n"},
        {"adds 12", "Invalid hash\n"},
        {"adds 0123456789abcdef0123456789abcdef", "No location string\n"},
        {"adds 0123456789abcdef0123456789abcdef bcp://127.0.0.1:4662", "Not downloading this file\n"},
        {"u x", "Invalid Directory number.\n"},
        {"u 99", "Invalid Directory number.\n"},
        {"a", "Invalid arguments.> "},  // an error line, as it stands, then the prompt
        {"a " + home.file("nowhere"), "directory not valid: " + home.file("nowhere") + "\n"},
        {"temp", settings + "/temp\n"},
        {"in", settings + "/incoming\n"},
        {"temp " + home.file("t2"), "Temp directory is now: " + home.file("t2") + "\n"},
        {"temp", home.file("t2") + "\n"},
        {"in " + home.file("in2"), "Incoming directory is now: " + home.file("in2") + "\n"},
        {"in", home.file("in2") + "\n"},
        {"dllink", "Usage: dllink ql4z://...\n"},
        {"sup", ""},
        {"vpart", ""},
        {"vso", ""},
        {"dld", ""},
        // Every group name names the one share group.
        {"refresh nosuchgroup", "Refreshing nosuchgroup\n"},
    };
    // EXPECT lets the remaining rows run after a mismatch, but one failed setting can make later
    // rows fail as well; start with the first failure.
    for (const Case& c : cases) EXPECT_EQ(run(client, c.command), c.output) << c.command;

    // Nothing shared yet: the group and "None.", with or without a number.
    EXPECT_EQ(run(client, "vf"), "*wendrel*:\nNone.\n");
    EXPECT_EQ(run(client, "vf 0"), "*wendrel*:\nNone.\n");
    // The free space differs between machines, so only its form is checked. regex_match has to
    // cover the whole text, so an extra line would fail.
    const std::regex space("Space free on temp partion:     [0-9]+\\.[0-9]{2}MB\n"
                           "Space free on incoming partion: [0-9]+\\.[0-9]{2}MB\n");
    const std::string spaceText = run(client, "space");
    EXPECT_TRUE(std::regex_match(spaceText, space)) << spaceText;

    // A download without sources for "vd" and "m".
    const std::string hash = "0123456789abcdef0123456789abcdef";
    // The table above used this same hash while no download had it and got "Not downloading this
    // file". From here on the download exists, and "adds" is answered differently below.
    client.send("dllink ql4z://|file|x.bin|1000|" + hash + "|\n");
    ASSERT_TRUE(client.waitForOutput("Downloading: x.bin"));
    const std::string vdHeader = "File Name\tStatus\tSize\tTransferred\tSpeed\tAvailable\tPriority\n";
    // Once the pool has started it, the download looks for sources.
    const std::string looking =
        vdHeader + "(1) x.bin:\n\t\tLooking...\t0k\t0k\t0.00\t0%\tHighest\nTotal: 0.00 (0.00) sources: 0\n";
    std::string vd;
    // The assignment keeps the last answer of the polling, so a failure prints what "vd" really
    // showed.
    EXPECT_TRUE(waitFor([&] { return (vd = run(client, "vd")) == looking; }, 10s)) << vd;
    // There is one download, so 1 is the only valid number, with 0 and 2 just outside on either
    // side. "c" without the "!" only prints a hint, which leaves the download in place for the
    // rows after it. The source is added only after "vd" has been compared with "sources: 0".
    const Case downloads[] = {
        {"m", "Invalid Download number\n"},
        {"m 0 p", "Invalid Download number\n"},
        {"m 2 p", "Invalid Download number\n"},
        {"m 1", "Invalid Download number\n"},
        {"m 1 c", "Please type   m # c!  to cancel a download.\n\n"},
        {"m 1 cancel", "Please type   m # c!  to cancel a download.\n\n"},
        {"m 1 z", "Unknown command\n"},
        {"adds " + hash + " bcp://127.0.0.1:1", "Adding bcp://127.0.0.1:1 to x.bin\n"},
    };
    for (const Case& c : downloads) EXPECT_EQ(run(client, c.command), c.output) << c.command;
    // Cancelling prints nothing, so its effect is looked for in "vd", polled until no entry "(1)"
    // is left. It follows every check that needs the download.
    EXPECT_EQ(run(client, "m 1 c!"), "");
    EXPECT_TRUE(waitFor([&] { return run(client, "vd").find("(1)") == std::string::npos; }, 10s))
        << "the download is cancelled";

    // Sharing a directory shows in "vs" and its file in "vf"; "refresh k:/"
    // refreshes every group.
    home.write("share/one.txt", std::string(5000, 'w'));
    // Both forms are silent, even when "a+" names a directory that "a" has just added.
    EXPECT_EQ(run(client, "a " + home.file("share")), "");
    EXPECT_EQ(run(client, "a+ " + home.file("share")), "");
    // The empty answer to "a" does not tell that the file is listed yet, so "vf" is asked until
    // its name appears; the numbered forms below rely on that.
    ASSERT_TRUE(waitFor([&] { return run(client, "vf").find("one.txt") != std::string::npos; }, 30s));
    const std::string first = run(client, "vf 1");
    // rfind from position 0 can match only at the start, so this is a prefix test: the details
    // must follow the group's line directly.
    EXPECT_EQ(first.rfind("*wendrel*:\nMeta Information:\n", 0), 0u) << first;
    EXPECT_NE(first.find("one.txt"), std::string::npos) << first;
    // A number beyond the group's files counts on into the next group: here
    // the whole list.
    const std::string beyond = run(client, "vf 2");
    EXPECT_EQ(beyond.find("Meta Information:"), std::string::npos) << beyond;
    EXPECT_NE(beyond.find("one.txt"), std::string::npos) << beyond;
    const std::string vs = run(client, "vs");
    // The entry's number is left open. The newline after the path keeps a longer path that merely
    // begins the same from matching.
    EXPECT_NE(vs.find(") " + home.file("share") + "\n"), std::string::npos) << "[" << vs << "]";
    const std::string refreshed = run(client, "refresh k:/");
    EXPECT_EQ(refreshed.rfind("Refreshing ", 0), 0u) << refreshed;

    ASSERT_TRUE(client.quit()) << client.output();
}
