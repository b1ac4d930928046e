// The client's command table through a real client's console: the help
// lists every word that has a help text, verbatim and in table order; each
// word prints exactly its text for good and bad arguments; the remote
// controller's settings reach "pref.xml" and come back after a restart; and
// words given on the command line run before the console opens.
#include "ClientProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// The help texts of the table's words that have one, in table order.
const std::vector<std::string> kHelpTexts = {
    "?\n\tPrint help",
    "?\n\tPrint help",
    "a dirname\n\tAdd shared directory.\n\tExample: a usr/movies",
    "a+ dirname\n\tAdd shared directory include subdirectories\n\tExample: a+ c:\\program files",
    "afr #\n\tAdd friend, # from connection list (vp)",
    "afri #\n\tAdd friend, specify the ip and port",
    "boot ip port\n\tBootstrap from the specified ip and port (UDP)\n\tExample: boot 192.168.0.4 7893",
    "d #\n\tDownload a search result. Where # is the number of the result\n\tExample: d 5",
    "dllink\n\tStarts a download from an ql4z-link\n\tExample: dllink ql4z://|file|<filename>|<size in bytes>|<hash>|",
    "dumax # #\n\tSets the maximum download and upload bandwidth.(in KB/sec)",
    "echo\n\tEcho a string to the console",
    "fral #\n\tAllow files to be viewed (0=yes, 1=no, 2=only friends)",
    "g\n\tGet stats",
    "gfr\n\tGet list of friends\ngfr #\n\tView/fetch directories of friend #\ngfr # #\n\tView/fetch files in friend #, "
    "directory #\ngfr # # #\n\tDownload file, friend #, directory #, file #\n\tthe 'r' flag after a friend # or dir # "
    "ignores will\n\tignore the cache and re-request from the friend.",
    "horde (-)\n\tEnable or disable horde",
    "in [dirname]\n\tSets the incoming directory",
    "line #\n\tSets the maximum possible download speed of your line.(in KB/sec)",
    "lines #\n\tSets the number of screen lines wendrel thinks you have",
    "m # [option] [# is the number displayed in the download view]\n\tModify download\n\tc -cancel the download\n"
    "\tp -pause the download\n\tr -resume the download\n\tl -change download priority to low\n\tn -change "
    "download priority to normal\n\th -change download priority to high\n\tH -change download priority to "
    "highest\n\tv -view the details of the download",
    "mcon #\n\tSets max. number of connections from peers allowed to your machine",
    "name [desired name]\n\tChange your user name",
    "pass (name password)\n\tSets the name and password to allow a remote controller\n\tof this client. If name "
    "ans password are left blank then the username\n\tand password are cleared and no remote control is allowed\n"
    "\tExample: pass tavik mavlorn",
    "port #\n\tSets the TCP port that you listen for other clients on. Takes effect upon restart.",
    "pral #\n\tAllow private messages (0=yes, 1=no, 2=only friends)",
    "q\n\tQuit",
    "refresh\n\tRefresh shared directories",
    "retest\n\tRetest to see if you are firwalled",
    "rfr #\n\tRemove friend, index #",
    "s searchstring (-searchtype[Audio, Video, Image, Pro, Doc, Col ])\n\tsearch\n\tExample: s fat day -Audio",
    "save (-)\n\tSets 'save corrupted complete downloads' on or off(-)",
    "space\n\tShow space available and the amount of space needed by downloads",
    "temp [dirname]\n\tSets the temp directory",
    "u #\n\tUnshared directory",
    "uport #\n\tSets the UDP port that you listen for other clients on. Takes effect upon restart",
    "vc\n\tView contacts",
    "vd\n\tView downloads",
    "verbose (-)\n\tSets debugging messages on or off(-)",
    "vf\n\tView shared files",
    "vo\n\tView options",
    "vp\n\tView connections to other clients",
    "vpart\n\tView Partners",
    "vq (summary | verbose)\n\tView Upload Queue\n\t(optional parameter)\n\tsummary : show your shared files and number of users waiting\n\tverbose : show your shared files and who is waiting for them",
    "vs\n\tView shared directories",
    "vu\n\tView Uploads",
    "vr\n\tView results",
};

// Ends in a blank line, unlike the one-line replies. While there are no results, "d" prints it for
// a missing, zero, negative, too large or non-numeric argument alike.
const std::string kInvalidResult = "Invalid Result number\n\n";
// Expected for "testpublish" and "nosuchword", and also for "dir" as long as master mode is off,
// so a hidden word looks the same as a misspelt one.
const std::string kUnknown = "Unrecognized command. type ? for help\n\n";
// Expected from "aport" with a valid number. The new value shows at once in the next plain
// "aport", although the text speaks of a restart.
const std::string kPortWillChange = "Port will change when you restart.\n";

// A client in its own home with free ports, and its settings directory.
struct Client {
    // Members are initialised in declaration order, so both ports are already chosen when this
    // body runs. Entries in settings let a test plant a stored value before the first start, such
    // as an adminDoorPort of 70000.
    explicit Client(const std::string& home, std::vector<std::string> arguments = {},
                    std::vector<std::pair<std::string, std::string>> settings = {})
        : launch{std::move(arguments), home, home} {
        launch.doorPort = std::to_string(tcpPort);
        // This assignment replaces the whole list, so the caller's settings have to be appended
        // after it; the other way round they would be lost.
        launch.settings = {{"annexPort", std::to_string(udpPort)}};
        launch.settings.insert(launch.settings.end(), settings.begin(), settings.end());
        // The process is created last because it takes the finished launch description; ports or
        // settings added to launch later would come after the start.
        process = std::make_unique<ClientProcess>(launch);
    }

    // Returns the text one console command printed. A missing end of output is reported with
    // EXPECT, since ASSERT needs a void function; the caller still gets the text and its own
    // comparison runs as well.
    std::string run(const std::string& line) {
        bool ok = false;
        std::string text = process->command(line, &ok);
        EXPECT_TRUE(ok) << "no end of [" << line << "]:\n" << process->output();
        return text;
    }

    // Leaves through the console dialogue and returns once the process has exited, so a test can
    // read pref.xml or the error output afterwards. A failing ASSERT here ends only this function,
    // not the test that called it.
    void quit() {
        // The question has to appear before the "y" is sent, so that the answer meets the prompt
        // and is not taken for a command.
        ASSERT_TRUE(process->ask("q", "(y or n): ")) << process->output();
        process->send("y\n");
        ASSERT_TRUE(process->waitForExit()) << process->output();
    }

    // The ports stay readable as numbers because the tests need them for expected output: "port",
    // "uport" and "vo" must show exactly these values.
    int tcpPort = freePort(SOCK_STREAM);
    int udpPort = freePort(SOCK_DGRAM);
    ClientLaunch launch;
    // Held by pointer because the process can only be built in the constructor body, after launch
    // has received its ports and settings.
    std::unique_ptr<ClientProcess> process;
};

// "vo" as the Part's fifteen lines.
std::string optionsView(const std::string& name, int tcp, int udp, int adminPort, const std::string& adminName,
                        const std::string& adminPass, int verbose) {
    // Only the values passed in may differ from a fresh client. The speeds, connection limit,
    // screen lines and permissions are fixed text, so a test that changes one of those with "mcon
    // #" or "lines #", say, can't use this helper as it stands.
    return "Name:\t\t\t" + name + "\n" +
           "Max Download Speed:\t0.00\n"
           "Max Upload Speed:\t0.00\n"
           "Line Speed Down:\t0.00\n"
           "TCP Port:\t\t" + std::to_string(tcp) + "\n" +
           "UDP Port:\t\t" + std::to_string(udp) + "\n" +
           "Admin Port:\t\t" + std::to_string(adminPort) + "\n" +
           "Admin Name:\t\t" + adminName + "\n" +
           "Admin Pass:\t\t" + adminPass + "\n" +
           "Verbose:\t\t" + std::to_string(verbose) + "\n" +
           "SaveCorrupted:\t\t1\n"
           "MaxConnections:\t\t45\n"
           "ScreenLines:\t\t24\n"
           "Allow Private Messages:\t\t0\n"
           "Allow Viewing of Files:\t\t0\n";
}

TEST(ClientCommandTable, HelpListsEveryWordWithHelpVerbatimInTableOrder) {
    // Declared before the client, so it is destroyed after it and the directory outlives the
    // process that works in it.
    TempDir home;
    Client client(home.path());
    ASSERT_TRUE(client.process->waitForOutput("Enter commands at any time")) << client.process->output();

    std::string expected = "Commands: (optional arguments)\n";
    // The entries carry no final newline, so it is added here: "q\n\tQuit" becomes two complete
    // lines. The duplicate first entry is intended to be printed twice, and a changed order in
    // either list fails the comparison.
    for (const std::string& text : kHelpTexts) expected += text + "\n";
    expected += "(https://wendrel.example.org/)\n";

    EXPECT_EQ(client.run("?"), expected);
    EXPECT_EQ(client.run("help"), expected);
    // Hidden words still run.
    EXPECT_EQ(client.run("aport"), "4663\n");
    // "master" switches a mode that stays on until "master -", so each test that turns it on also
    // turns it off before going on.
    EXPECT_EQ(client.run("master"), "Master mode on.\n");
    EXPECT_EQ(client.run("master -"), "Master mode off.\n");
    client.quit();
}

// All rows run in one client, so each sees the state the earlier ones left: after "aport 1" is
// accepted, "aport abc" shows 1. Moving or inserting a row can change what later rows, and the
// "vo" check after them, must print.
TEST(ClientCommandTable, EveryWordPrintsExactlyItsText) {
    TempDir home;
    Client client(home.path());
    ASSERT_TRUE(client.process->waitForOutput("Enter commands at any time")) << client.process->output();
    const std::string udp = std::to_string(client.udpPort);

    struct Row {
        std::string line;
        std::string output;
    } rows[] = {
        // Results: none yet, so every number is past the end.
        {"vr", "None.\n"},
        {"vr 0", "None.\n"},
        {"vr abc", "None.\n"},
        {"vr 1", "None.\n"},
        {"d", kInvalidResult},
        {"d 0", kInvalidResult},
        {"d 1", kInvalidResult},
        {"d 99", kInvalidResult},
        {"d -1", kInvalidResult},
        {"d x", kInvalidResult},
        // The admin port: 1..65535 only; no number shows it.
        {"aport", "4663\n"},
        {"aport 0", "Invalid Arguments\n"},
        {"aport 65536", "Invalid Arguments\n"},
        {"aport -1", "Invalid Arguments\n"},
        {"aport", "4663\n"},
        {"aport 65535", kPortWillChange},
        {"aport", "65535\n"},
        {"aport 1", kPortWillChange},
        {"aport abc", "1\n"},
        // Downloads: none yet.
        {"vd", "File Name\tStatus\tSize\tTransferred\tSpeed\tAvailable\tPriority\nTotal: 0.00 (0.00) sources: 0\n"},
        {"m", "Invalid Download number\n"},
        {"m 1 c", "Invalid Download number\n"},
        {"dllink", "Usage: dllink ql4z://...\n"},
        // The login prints nothing.
        {"pass alice s3cret", ""},
        {"pass bob", ""},
        {"pass", ""},
        // The framework's and the connection layer's words.
        {"echo hello there", "hello there\n"},
        {"echo", ""},
        {"lines", "24\n"},
        {"mcon", "45\n"},
        {"port", std::to_string(client.tcpPort) + "\n"},
        {"name tester", ""},
        {"verbose", "Verbose mode on.\n"},
        {"verbose -", "Verbose mode off.\n"},
        // The DHT's words.
        {"boot", "Invalid arguments\n"},
        {"boot 127.0.0.1", "Invalid arguments\n"},
        {"boot 127.0.0.1 0", "Invalid arguments\n"},
        {"boot 127.0.0.1 65536", "Invalid arguments\n"},
        {"boot 127.0.0.300 5000", "Invalid arguments\n"},
        {"uport", udp + "\n"},
        {"uport 0", udp + "\n"},
        {"uport 70000", "Invalid Arguments\n"},
        {"s", "Search string must be longer than 2 characters.\n"},
        {"s ab", "Search string must be longer than 2 characters.\n"},
        {"s ab -Audio", "Search string must be longer than 2 characters.\n"},
        {"retest", "Retesting the firewall...\n"},
        // "dir" lives in the master list only.
        {"dir", kUnknown},
        {"testpublish", kUnknown},
        {"nosuchword", kUnknown},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the line in the message tells which
    // row failed, as some words occur more than once.
    for (const Row& row : rows) EXPECT_EQ(client.run(row.line), row.output) << "line: " << row.line;

    // These arguments are what the table left behind: "name tester" took effect, the last accepted
    // admin port was 1, the bare "pass" emptied the login, "verbose -" came last, and neither
    // "uport 0" nor "uport 70000" moved the UDP port.
    EXPECT_EQ(client.run("vo"), optionsView("tester", client.tcpPort, client.udpPort, 1, "", "", 0));
    client.run("pass alice s3cret");
    client.run("verbose");
    // With two words "pass" sets both name and password, in contrast to the one-word "pass bob" in
    // the table. Verbose is now shown as 1.
    EXPECT_EQ(client.run("vo"), optionsView("tester", client.tcpPort, client.udpPort, 1, "alice", "s3cret", 1));
    client.run("verbose -");

    // The status block: verdict, own id, own and buddy address, estimates.
    const std::string status = client.run("g");
    // The verdict, ID, addresses and estimates vary from run to run, so only their form is
    // checked. regex_match must cover the whole text, so an extra line before or after the block
    // fails too.
    EXPECT_TRUE(std::regex_match(status, std::regex("\\((open|firewalled|unclear)\\)\nID: [0-9a-f]{32}\n"
                                                    "[0-9.]+:[0-9]+  \\([0-9.]+:[0-9]+\\)\n\n"
                                                    "Users: [0-9]+   Files: [0-9]+\n")))
        << status;
    // rfind with position 0 can match only at the very start, so this is a prefix test; the
    // contacts that may follow are left open.
    EXPECT_EQ(client.run("vc").rfind("Contact List:\n", 0), 0u);
    const std::string peers = client.run("vp");
    EXPECT_TRUE(std::regex_search(peers, std::regex("^[0-9]+ Connections\\.\n"))) << peers;

    // The same "dir" that was unknown in the table is accepted once master mode is on, which shows
    // that the mode decides which words are found.
    EXPECT_EQ(client.run("master"), "Master mode on.\n");
    EXPECT_EQ(client.run("dir").rfind("Indexing: 0\n", 0), 0u);
    EXPECT_EQ(client.run("master -"), "Master mode off.\n");
    client.quit();
    // Read after the exit, so it also covers anything written to the error stream during shutdown.
    EXPECT_EQ(client.process->errors(), "");
}

TEST(ClientCommandTable, AdminSettingsAreStoredAndBackAfterARestart) {
    TempDir home;
    const std::string dir = home.file(".wendrel");
    // Kept outside the block because the second run must show the same ports after the first
    // Client object is gone.
    int tcp = 0, udp = 0;
    {
        // The inner scope ends the first client before another starts on the same home and the
        // same ports.
        Client client(home.path());
        tcp = client.tcpPort;
        udp = client.udpPort;
        ASSERT_TRUE(client.process->waitForOutput("Enter commands at any time")) << client.process->output();
        EXPECT_EQ(client.run("aport 7005"), kPortWillChange);
        EXPECT_EQ(client.run("pass alice s3cret"), "");
        EXPECT_EQ(client.run("name tester"), "");
        client.quit();
    }
    // Read only after quit has seen the process exit, so the file is in its final state for this
    // run.
    const std::string pref = readSettingsFile(dir);
    EXPECT_NE(pref.find("<adminDoorPort>7005</adminDoorPort>"), std::string::npos) << pref;
    EXPECT_NE(pref.find("<adminName>alice</adminName>"), std::string::npos) << pref;
    EXPECT_NE(pref.find("<adminPass>s3cret</adminPass>"), std::string::npos) << pref;

    // The settings directory keeps its pref.xml, ports included.
    ClientLaunch again{{}, home.path(), home.path()};
    // Started directly and not through Client, which would pick fresh ports and pass them in. Here
    // the values have to come from the stored file, so "vo" below proves that both ports, the name
    // and the login survived.
    ClientProcess client(again);
    ASSERT_TRUE(client.waitForOutput("Enter commands at any time")) << client.output();
    bool ok = false;
    EXPECT_EQ(client.command("aport", &ok), "7005\n");
    EXPECT_EQ(client.command("vo", &ok), optionsView("tester", tcp, udp, 7005, "alice", "s3cret", 0));

    // A "pass" with one word clears the login for the next start too.
    EXPECT_EQ(client.command("pass alice", &ok), "");
    ASSERT_TRUE(client.ask("q", "(y or n): "));
    client.send("y\n");
    ASSERT_TRUE(client.waitForExit()) << client.output();
    const std::string cleared = readSettingsFile(dir);
    // The whole file is searched, not just the login elements, so the old name and password may
    // not remain anywhere in it.
    EXPECT_EQ(cleared.find("alice"), std::string::npos) << cleared;
    EXPECT_EQ(cleared.find("s3cret"), std::string::npos) << cleared;
    // Clearing the login must leave the admin port alone.
    EXPECT_NE(cleared.find("<adminDoorPort>7005</adminDoorPort>"), std::string::npos) << cleared;
}

// 70000 lies above the 65535 limit that "aport" enforces at the console. Here it arrives through
// the settings instead, and the client must fall back to 4663, the value a fresh client shows.
TEST(ClientCommandTable, StoredAdminPortOutsideTheRangeComesBackAsTheDefault) {
    TempDir home;
    Client client(home.path(), {}, {{"adminDoorPort", "70000"}});
    ASSERT_TRUE(client.process->waitForOutput("Enter commands at any time")) << client.process->output();
    EXPECT_EQ(client.run("aport"), "4663\n");
    client.quit();
}

TEST(ClientCommandTable, CommandLineWordsRunBeforeTheConsoleOpens) {
    TempDir home;
    // Dots stand for blanks on the command line.
    Client client(home.path(), {"aport.7006", "vr", "d.5", "pass.carol.pw"});
    ASSERT_TRUE(client.process->waitForOutput("Enter commands at any time")) << client.process->output();
    const std::string& out = client.process->output();
    const size_t greeting = out.find("Welcome to Wendrel command line client");
    const size_t port = out.find(kPortWillChange);
    // Each search starts at the previous match, so the texts must appear in the order the words
    // were given. If one is missing, its npos carries through the later searches, and the single
    // ASSERT on the last position covers all three.
    const size_t none = out.find("None.\n", port);
    const size_t invalid = out.find(kInvalidResult, none);
    ASSERT_NE(invalid, std::string::npos) << out;
    // The last of the three outputs lies before the greeting, so the earlier two do as well.
    EXPECT_LT(invalid, greeting) << out;
    EXPECT_EQ(client.run("aport"), "7006\n");
    // "pass" prints nothing, so its effect is checked through "vo": "pass.carol.pw" must have been
    // split at its dots into the word, the name carol and the password pw.
    EXPECT_NE(client.run("vo").find("Admin Name:\t\tcarol\nAdmin Pass:\t\tpw\n"), std::string::npos);
    client.quit();
}

}  // namespace
