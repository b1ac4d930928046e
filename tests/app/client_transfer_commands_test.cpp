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

#include <string>

namespace {

const std::string kGreeting = "Welcome to Wendrel command line client 1.3.0\n";

// Runs one command line and returns what it printed (up to an echo marker).
std::string run(ClientProcess& client, const std::string& command) {
    static int n = 0;
    const std::string marker = "@@end" + std::to_string(++n) + "@@\n";
    const size_t from = client.output().size();
    client.send(command + "\n");
    client.send("echo " + marker);
    if (!client.waitForOutput(marker, 10s, from)) return "<no marker>";
    std::string out = client.output().substr(from);
    out = out.substr(0, out.find(marker));
    // The console's prompts.
    std::string clean;
    bool lineStart = true;
    for (size_t i = 0; i < out.size(); ++i) {
        if (lineStart && out.compare(i, 2, "> ") == 0) {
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
        {"sup", ""},
        {"vpart", ""},
        {"vso", ""},
        {"dld", ""},
        // Every group name names the one share group.
        {"refresh nosuchgroup", "Refreshing nosuchgroup\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(client, c.command), c.output) << c.command;

    // Sharing a directory shows in "vs"; "refresh k:/" refreshes every group.
    EXPECT_EQ(run(client, "a " + home.file("share")), "");
    const std::string vs = run(client, "vs");
    EXPECT_NE(vs.find(") " + home.file("share") + "\n"), std::string::npos) << "[" << vs << "]";
    const std::string refreshed = run(client, "refresh k:/");
    EXPECT_EQ(refreshed.rfind("Refreshing ", 0), 0u) << refreshed;

    client.send("q\n");
    ASSERT_TRUE(client.waitForOutput("Are you sure you want to exit?(y or n): "));
    client.send("y\n");
    ASSERT_TRUE(client.waitForExit(30s));
}
