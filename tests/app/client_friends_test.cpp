// Friends with the real binary: two clients A and B on 127.0.0.1, each with
// its own HOME, B sharing a directory of three files and holding a download.
// A adds B by address, browses its directories and files, downloads one from
// B byte-identical, is refused under B's "fral" until B adds A from its
// connection list, keeps B in "friend.met" (its record only) across a
// restart; a damaged "friend.met" is reported and left for recovery. The
// friend command lines print exactly.
#include "FriendsTestKit.h"

#include <sys/stat.h>

#include <string>

using namespace friends_kit;

namespace {

// Sends the line until the output after it holds the text.
bool askUntil(ClientProcess& client, const std::string& line, const std::string& expect,
              std::chrono::milliseconds timeout = 90s) {
    return waitFor(
        [&] {
            const size_t from = client.output().size();
            client.send(line + "\n");
            return client.waitForOutput(expect, 2s, from);
        },
        timeout);
}

// Re-requests with the refresh line, then views with the view line, until
// the view shows the text.
bool refreshUntil(ClientProcess& client, const std::string& refresh, const std::string& view,
                  const std::string& expect, std::chrono::milliseconds timeout = 90s) {
    return waitFor(
        [&] {
            client.send(refresh + "\n");
            const size_t from = client.output().size();
            return client.ask(view, expect, 2s) || client.waitForOutput(expect, 1s, from);
        },
        timeout);
}

}  // namespace

TEST(ClientFriends, BrowseDownloadRefuseAndKeepAFriendAcrossARestart) {
    TempDir homeA;
    TempDir homeB;
    TempDir shared;
    const std::string dir = shared.path() + "/music";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    std::string big;
    for (int i = 0; i < 50'000; ++i) big += static_cast<char>('a' + (i * 7) % 26);
    shared.write("music/alpha.txt", big);
    shared.write("music/beta.txt", "beta beta beta");
    shared.write("music/gamma.txt", "gamma");
    ::mkdir(homeB.file(".wendrel").c_str(), 0700);
    homeB.write(".wendrel/share.dat", shareList({dir}));

    const uint16_t doorA = freeDoor();
    const uint16_t doorB = freeDoor();
    ClientProcess b(launchIn(homeB, doorB));
    ASSERT_TRUE(b.waitForOutput(kGreeting)) << b.output();
    ASSERT_EQ(b.command("name bravo"), "") << b.output();
    // A download nobody serves: B's incomplete files are listed too.
    ASSERT_TRUE(b.ask("dllink ql4z://|file|ghost.bin|4321|0123456789abcdef0123456789abcdef|", "ghost.bin"))
        << b.output();
    {
        ClientProcess a(launchIn(homeA, doorA));
        ASSERT_TRUE(a.waitForOutput(kGreeting)) << a.output();

        ASSERT_TRUE(a.ask("afri 127.0.0.1 " + std::to_string(doorB), "added friend.\n")) << a.output();
        ASSERT_TRUE(a.ask("gfr", "(1)\t127.0.0.1\t" + std::to_string(doorB) + "\t [not connected]\n"))
            << a.output();
        ASSERT_TRUE(a.ask("gfr 2", "Attempting to view invalid friend index: 2\n")) << a.output();
        ASSERT_TRUE(a.ask("gfr 0", "Attempting to view invalid friend index: 0\n")) << a.output();
        ASSERT_TRUE(a.ask("gfr 1", "fetching requested dirs...\n")) << a.output();
        // B lists a directory once it holds a hashed file.
        const std::string dirs = "2 directories:\n1) !Incomplete Files\n2) " + dir + "\n";
        ASSERT_TRUE(refreshUntil(a, "gfr 1 r", "gfr 1", dirs)) << a.output() << b.output();
        ASSERT_TRUE(a.ask("gfr 1 1", "fetching requested files...\n")) << a.output();
        ASSERT_TRUE(refreshUntil(a, "gfr 1 1 r", "gfr 1 1", "1 files:\n")) << a.output() << b.output();
        ASSERT_TRUE(a.waitForOutput("ghost.bin", 5s, a.output().rfind("1 files:\n"))) << a.output();
        ASSERT_TRUE(a.ask("gfr 1 2", "fetching requested files...\n")) << a.output();
        ASSERT_TRUE(refreshUntil(a, "gfr 1 2 r", "gfr 1 2", "3 files:\n")) << a.output() << b.output();
        const size_t table = a.output().rfind("3 files:\n");
        ASSERT_TRUE(a.waitForOutput("(3) ", 5s, table)) << a.output();
        const std::string rows = a.output().substr(table);
        const size_t first = rows.find("(1) ");
        ASSERT_NE(first, std::string::npos);
        std::string name;
        for (const char* candidate : {"alpha.txt", "beta.txt", "gamma.txt"})
            if (rows.find(candidate, first) < rows.find('\n', first)) name = candidate;
        ASSERT_FALSE(name.empty()) << rows;
        ASSERT_TRUE(a.ask("gfr 1 2 9", "Attempting to download invalid file: 9\n")) << a.output();
        ASSERT_TRUE(a.ask("gfr 1 7", "Attempting to view invalid directory index: 7\n")) << a.output();

        // The download has B as its source and arrives whole in A's
        // incoming directory.
        a.send("gfr 1 2 1\n");
        ASSERT_TRUE(a.waitForOutput("Downloading: " + name, 20s, table)) << a.output();
        const std::string original = readFile(dir + "/" + name);
        const std::string arrived = homeA.path() + "/.wendrel/incoming/" + name;
        ASSERT_TRUE(waitFor([&] { return readFile(arrived) == original; }, 90s))
            << "the file in A's incoming directory differs\n" << a.output() << b.output();

        // Browsing refused by B.
        ASSERT_TRUE(b.ask("fral 1", "Friend File View Status changed to 1\n")) << b.output();
        ASSERT_TRUE(askUntil(a, "gfr 1 r", "Client does not give out files\n")) << a.output();
        ASSERT_TRUE(b.ask("fral 3", "usage   : status must be 0, 1, or 2\n")) << b.output();
        ASSERT_TRUE(b.ask("fral 2", "Friend File View Status changed to 2\n")) << b.output();
        const size_t beforeFriends = a.output().size();
        a.send("gfr 1 r\n");
        ASSERT_TRUE(a.waitForOutput("Client does not give out files\n", 20s, beforeFriends)) << a.output();
        // Once A is B's friend, B answers again: B adds A from its
        // connection list ("vp").
        ASSERT_TRUE(b.ask("afr x", "invalid peer index:\n")) << b.output();
        EXPECT_EQ(b.command("afr 9"), "") << "no ninth connection: nothing happens";
        ASSERT_TRUE(askUntil(b, "afr 1", "added friend.\n")) << b.output();
        ASSERT_TRUE(b.ask("gfr", "(1)\t")) << b.output();
        ASSERT_TRUE(refreshUntil(a, "gfr 1 r", "gfr 1", dirs)) << a.output();
        quit(a);
    }

    // friend.met: B's record only, no directory or file names.
    const std::string met = readFile(homeA.path() + "/.wendrel/friend.met");
    ASSERT_GE(met.size(), 5u + 22u);
    EXPECT_EQ(met.substr(0, 5), std::string("\x0E\x01\x00\x00\x00", 5));
    EXPECT_EQ(met.substr(5, 4), std::string("\x7F\x00\x00\x01", 4));
    EXPECT_EQ(static_cast<uint8_t>(met[9]) | (static_cast<uint8_t>(met[10]) << 8), doorB);
    EXPECT_NE(met.substr(11, 16), std::string(16, '\0')) << "B's user id was taken from its connection";
    EXPECT_NE(met.find("bravo", 27), std::string::npos) << "B's name tag was taken from its connection";
    EXPECT_EQ(met.find("music"), std::string::npos);
    EXPECT_EQ(met.find("alpha"), std::string::npos);

    {
        ClientProcess a(launchIn(homeA, doorA));
        ASSERT_TRUE(a.waitForOutput(kGreeting)) << a.output();
        ASSERT_TRUE(askUntil(a, "gfr", "(1)\t")) << a.output();
        ASSERT_TRUE(a.ask("rfr 1", "") ) << a.output();
        ASSERT_TRUE(a.ask("echo removed", "removed\n")) << a.output();
        const size_t from = a.output().size();
        a.send("gfr\necho listed\n");
        ASSERT_TRUE(a.waitForOutput("listed\n", 10s, from)) << a.output();
        EXPECT_EQ(a.output().find("(1)\t", from), std::string::npos) << a.output();
        quit(a);
    }
    quit(b);
}

TEST(ClientFriends, ADamagedFriendFileIsReportedAndKeptForRecovery) {
    TempDir home;
    ::mkdir(home.file(".wendrel").c_str(), 0700);
    const std::string damaged("\x0E\x05\x00\x00\x00\x7F\x00", 7);
    home.write(".wendrel/friend.met", damaged);
    const uint16_t door = freeDoor();
    {
        ClientProcess client(launchIn(home, door));
        const std::string path = home.path() + "/.wendrel/friend.met";
        ASSERT_TRUE(client.waitForOutput("Error loading: " + path)) << client.output();
        ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
        const size_t from = client.output().size();
        client.send("gfr\necho alive\n");
        ASSERT_TRUE(client.waitForOutput("alive\n", 10s, from)) << client.output();
        EXPECT_EQ(client.output().find("(1)", from), std::string::npos);
        quit(client);
    }
    // The unchanged empty list did not replace the damaged file.
    EXPECT_EQ(readFile(home.path() + "/.wendrel/friend.met"), damaged);
    {
        ClientProcess client(launchIn(home, door));
        ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
        ASSERT_TRUE(client.ask("afri 10.1.2.3 4662", "added friend.\n")) << client.output();
        quit(client);
    }
    // A changed list is saved; the damaged file is the ".bak", not an empty list.
    EXPECT_EQ(readFile(home.path() + "/.wendrel/friend.met.bak"), damaged);
    const std::string met = readFile(home.path() + "/.wendrel/friend.met");
    EXPECT_EQ(met.substr(0, 11), std::string("\x0E\x01\x00\x00\x00\x0A\x01\x02\x03\x36\x12", 11));
}

TEST(ClientFriends, CommandLinesPrintExactly) {
    TempDir home;
    ClientProcess client(launchIn(home, freeDoor()));
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
    struct Step {
        std::string line;
        std::string printed;
    };
    const Step steps[] = {
        {"gfr", ""},
        {"afri 10.0.0.9", "invalid peer index:\n"},
        {"afri", "invalid peer index:\n"},
        {"afr", "invalid peer index:\n"},
        {"afr 5", ""},
        // Not a dotted quad: address 0, which cannot be asked.
        {"afri nowhere 4662", "added friend.\n"},
        {"gfr 1", "Need to look for user. Not yet implemented.\nfetching requested dirs...\n"},
        // The port keeps its low 16 bits; the same address and port again
        // changes nothing but still says so.
        {"afri 10.0.0.9 70000", "added friend.\n"},
        {"afri 10.0.0.9 4464", "added friend.\n"},
        {"gfr", "(1)\t0.0.0.0\t4662\t [not connected]\n(2)\t10.0.0.9\t4464\t [not connected]\n"},
        {"gfr 3", "Attempting to view invalid friend index: 3\n"},
        {"gfr x", "Attempting to view invalid friend index: x\n"},
        {"gfr 1 2", "Attempting to view invalid directory index: 2\n"},
        {"gfr 1 R", "Attempting to view invalid directory index: R\n"},
        // A friend link adds a friend too (port 4662 when it has none).
        {"dllink ql4z://|friend|bob|10.0.0.7|65536|", "This is not a valid ql4z-friend-link.\n"},
        {"dllink ql4z://|friend|bob|10.0.0.7|", "Added Friend\n"},
        {"gfr 4", "Attempting to view invalid friend index: 4\n"},
        {"rfr 9", ""},
        {"rfr x", ""},
        {"rfr 1", ""},
        {"gfr", "(1)\t10.0.0.9\t4464\t [not connected]\n(2)\t10.0.0.7\t4662\t [not connected]\n"},
    };
    for (const Step& step : steps) {
        bool ok = false;
        EXPECT_EQ(client.command(step.line, &ok), step.printed) << step.line;
        ASSERT_TRUE(ok) << step.line << "\n" << client.output();
    }
    quit(client);
}
