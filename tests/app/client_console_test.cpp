// The client on the console: greeting, commands, the command line's second
// pass, the information screens and the orderly end.
#include "ClientProcess.h"
#include "TempDir.h"
#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

namespace {

// The first test waits for this joined directly to the greeting, so the client may print nothing
// between the two.
const std::string kHint = "Enter commands at any time (type '?' for help)\n";

// The leading newline and the blank line after the text both count: the information screens test
// compares the whole output, beginning with this string.
std::string storingLine(const std::string& dir) {
    return "\n[--- Storing settings in '" + dir + "' ---]\n\n";
}

// A path that stat cannot read gives 0, so a missing directory fails a comparison with 0700
// instead of stopping the test. The mask keeps the set-id and sticky bits too, so one of those set
// by mistake would also show.
mode_t modeOf(const std::string& path) {
    struct stat s {};
    if (stat(path.c_str(), &s) != 0) return 0;
    return s.st_mode & 07777;
}

// Positions of each text in order in `output`; npos marks one not found
// after the previous.
::testing::AssertionResult inOrder(const std::string& output, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const auto& text : texts) {
        size_t found = output.find(text, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in order): [" << text << "]\nin:\n" << output;
        // The next search starts behind this match, so matches cannot overlap and a text listed
        // twice must occur twice.
        at = found + text.size();
    }
    return ::testing::AssertionSuccess();
}

// The state files ("*.part.met") anywhere below dir, read whole.
std::vector<std::string> partStateFiles(const std::string& dir) {
    std::vector<std::string> found;
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened counts as empty; the caller notices by the number of files
    // it gets back.
    if (!d) return found;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        // A state file's name needs at least one character before the nine of the suffix:
        // "1.part.met" has ten and is taken, a bare ".part.met" is not. The files come in
        // readdir's order, which is not sorted.
        if (S_ISDIR(st.st_mode)) {
            for (std::string& inner : partStateFiles(path)) found.push_back(std::move(inner));
        } else if (name.size() > 9 && name.compare(name.size() - 9, 9, ".part.met") == 0) {
            found.push_back(readSettingsFile(dir, name));
        }
    }
    ::closedir(d);
    return found;
}

// A long text cut in its middle, for failure messages.
std::string shortened(const std::string& text) {
    // The limit equals the two 300-character ends that are kept, so the subtraction below cannot
    // wrap around: a text of 65,532 characters reports 64,932 left out.
    if (text.size() <= 600) return text;
    return text.substr(0, 300) + "[... " + std::to_string(text.size() - 600) + " characters ...]" +
           text.substr(text.size() - 300);
}

// A link of a 9-part file of 80,000,000 bytes with its part hashes: 363
// characters, its part hashes running far past character 254.
struct NinePartLink {
    // No file of this content exists: each part hash is the MD4 of a short seed such as "part 0".
    // The file hash is the MD4 of the nine raw hashes joined in order, so the link agrees with
    // itself.
    NinePartLink() {
        std::string joined;
        for (int part = 0; part < 9; ++part) {
            Hash128 hash;
            const std::string seed = "part " + std::to_string(part);
            md4HashBuffer(hash, seed.data(), seed.size());
            // The length is given because a raw hash may contain zero bytes, which would end a C
            // string early.
            parts.emplace_back(reinterpret_cast<const char*>(hash.data()), Hash128::kSize);
            joined += parts.back();
            hexParts += (part ? ":" : "") + hash.toHexString();
        }
        Hash128 fileHash;
        md4HashBuffer(fileHash, joined.data(), joined.size());
        // The length adds up to 31 characters up to the file hash, 32 for the hash, 3 for "|p=",
        // 296 for the part hashes (9 x 32 digits and 8 colons) and the closing bar: 363.
        text = "ql4z://|file|test.bin|80000000|" + fileHash.toHexString() + "|p=" + hexParts + "|";
    }
    std::string hexParts;
    std::vector<std::string> parts;  // raw 16 bytes each
    std::string text;
};

TEST(ClientConsole, SessionGreetsRunsCommandsAndQuitsInOrder) {
    TempDir home;
    // The client makes its settings directory itself here (mode checked
    // below), so it also tries the default peer port; nothing here depends
    // on getting it.
    ClientLaunch launch{{}, home.path(), home.path()};
    launch.doorPort.clear();
    ClientProcess client(launch);
    ASSERT_TRUE(client.waitForOutput(kGreeting + kHint)) << client.output();

    client.send("echo hello there\n");
    ASSERT_TRUE(client.waitForOutput("hello there\n")) << client.output();

    // Taken before the command is sent, so that the wait and the checks below see only what comes
    // after it. The address is the last text looked for, so once it has arrived the rest of the
    // screen is there to be cut out.
    size_t helpStart = client.output().size();
    client.send("?\n");
    ASSERT_TRUE(client.waitForOutput("(https://wendrel.example.org/)\n", 20s, helpStart)) << client.output();
    std::string help = client.output().substr(helpStart);
    // The help entry stands here twice on purpose: the screen must print it two times.
    EXPECT_TRUE(inOrder(help, {"Commands: (optional arguments)\n", "?\n\tPrint help\n", "?\n\tPrint help\n",
                               "echo\n\tEcho a string to the console\n",
                               "lines #\n\tSets the number of screen lines wendrel thinks you have\n",
                               "q\n\tQuit\n", "verbose (-)\n\tSets debugging messages on or off(-)\n",
                               "(https://wendrel.example.org/)\n"}));
    EXPECT_EQ(help.find("master"), std::string::npos) << help;

    client.send("q\n");
    // The answer goes out once the question is on the screen, which also proves that "q" alone
    // does not end the client.
    ASSERT_TRUE(client.waitForOutput("Are you sure you want to exit?(y or n): ")) << client.output();
    client.send("y\n");
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_TRUE(inOrder(client.output(), {storingLine(home.file(".wendrel")), kGreeting, kHint, "End Wendrel\n"}));
    EXPECT_EQ(client.errors(), "");

    EXPECT_TRUE(settingsSavedIn(home.file(".wendrel")));
    EXPECT_EQ(modeOf(home.file(".wendrel")), 0700u);
}

TEST(ClientConsole, InstanceNumberChoosesTheSettingsDirectoryAndEndOfInputEndsInOrder) {
    // Zero, a word and a negative number all lead to the plain directory; of these values, just 5
    // adds a suffix.
    struct Case {
        std::vector<std::string> arguments;
        std::string dir;
    } cases[] = {
        {{}, ".wendrel"},
        {{"--instance=0"}, ".wendrel"},
        {{"--instance=5"}, ".wendrel-5"},
        {{"--instance=abc"}, ".wendrel"},
        {{"--instance=-3"}, ".wendrel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
        // A new home for each case, or the directory of an earlier case would spoil the check
        // below that the other one was not made.
        TempDir home;
        ClientProcess client({c.arguments, home.path(), home.path()});
        // End of input replaces "q" here: the client must leave with code 0 and save its settings
        // though nobody answers a question.
        client.closeInput();
        ASSERT_TRUE(client.waitForExit()) << client.output();
        EXPECT_EQ(client.exitCode(), 0);
        EXPECT_TRUE(inOrder(client.output(), {storingLine(home.file(c.dir)), kGreeting, "End Wendrel\n"}));
        EXPECT_TRUE(settingsSavedIn(home.file(c.dir)));
        for (const char* other : {".wendrel", ".wendrel-5"}) {
            if (c.dir == other) continue;
            EXPECT_FALSE(home.exists(other)) << other;
        }
    }
}

TEST(ClientConsole, CommandLineWordsRunBeforeTheGreetingAndQuitSwitchSkipsTheConsole) {
    TempDir home;
    // The clock starts before the process does, so the two seconds waited for "-w2" lie wholly
    // inside the measured time and a slow start can only lengthen it.
    auto started = std::chrono::steady_clock::now();
    // The input stays open: the client must end without reading it.
    ClientProcess client({{"-w2", "echo.hello.world", "-q"}, home.path(), home.path()});
    ASSERT_TRUE(client.waitForExit(30s)) << client.output();
    auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_GE(elapsed, 2s);
    // The dots of "echo.hello.world" come out as spaces, and the word's output stands before the
    // greeting.
    EXPECT_TRUE(inOrder(client.output(), {"hello world\n", kGreeting, "End Wendrel\n"}));
    EXPECT_EQ(client.output().find("> "), std::string::npos) << "the console was read:\n" << client.output();
    EXPECT_TRUE(settingsSavedIn(home.file(".wendrel")));
}

std::string versionScreen() { return "Wendrel command line client 1.3.0\n"; }

// Compared character for character, so odd spacing matters, such as the blank after "--user=joe"
// and the one before "initiate".
std::string helpScreen() {
    return versionScreen() +
           "\n"
           "Command line options:\n\n"
           " -g\n\tListen on the 'aport' for a GUI controller.\n\n"
           " -l\n\tDo not accept command line input.\n\n"
           " --help, -h\n\tPrints this help screen.\n\n"
           " --version, -v\n\tPrints the version.\n\n"
           " --user=joe \n\tRuns client as user 'joe' when started\n\twith superuser privileges (experimental)\n\n"
           " --chroot=/foo\n\tChroots to '/foo' when started with\n\tsuperuser privileges (experimental)\n\n"
           " --pidfile=/var/run/wendrel.pid\n\tWrites PID of the client to file /var/run/wendrel.pid\n\n"
           " --daemon\n"
           "\tRuns the client in 'daemon' mode. The client will be detached\n"
           "\tfrom the calling terminal and re-parented to the init process.\n"
           "\tAll output will be suppressed (if possible). Note that this also\n"
           "\tmeans that you might not see error messages on start-up.\n\t(experimental)\n"
           "\n"
           " --instance=5\n"
           "\tStore the configuration in ~/.wendrel-5 instead of using\n"
           "\t~/.wendrel (useful if you want to run multiple clients at once)\n\n"
           "\n"
           "The client should handle any SIGTERM and SIGINT signals and\n"
           " initiate a proper shutdown sequence when any of those signals are caught.\n"
           " (Meaning: kill <pid> and Control-C will lead to a proper shutdown now.)\n"
           "\n";
}

TEST(ClientConsole, InformationScreensPrintExactlyAndExitCleanly) {
    // "-hx" still counts as "-h". In the last case the words run from left to right: "echo.first"
    // prints, "-v" ends the client, and "echo.never" must leave no trace.
    struct Case {
        std::vector<std::string> arguments;
        std::string screen;
    } cases[] = {
        {{"-v"}, versionScreen()},
        {{"--version"}, versionScreen()},
        {{"-h"}, helpScreen()},
        {{"--help"}, helpScreen()},
        {{"-hx"}, helpScreen()},
        {{"echo.first", "-v", "echo.never"}, "first\n" + versionScreen()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        TempDir home;
        ClientProcess client({c.arguments, home.path(), home.path()});
        ASSERT_TRUE(client.waitForExit()) << client.output();
        EXPECT_EQ(client.exitCode(), 0);
        // A fresh settings directory has no contact file yet: the DHT says so
        // as it starts.
        EXPECT_EQ(client.output(), storingLine(home.file(".wendrel")) + "Error loading contact list\n" + c.screen);
        EXPECT_EQ(client.errors(), "");
    }
}

TEST(ClientConsole, OtherSwitchesAndUnknownDashOptionsAreIgnored) {
    TempDir home;
    // "--helpme" begins like "--help" but must not open the help screen, unlike "-hx" above. The
    // closing "-q" ends the run without console input.
    ClientProcess client({{"-g", "-x", "--helpme", "--foo=bar", "-", "-q"}, home.path(), home.path()});
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_TRUE(inOrder(client.output(), {kGreeting, "End Wendrel\n"}));
    EXPECT_EQ(client.output().find("Command line options"), std::string::npos);
}

}  // namespace

// A console line is taken whole up to 64 KiB; a longer one is refused whole.
// Nothing after character 254 of a line runs as a line of its own.
TEST(ClientConsole, LongLinesRunWholeOrNotAtAll) {
    ClientHome home;
    ClientProcess client(home.launch());
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();

    const NinePartLink link;
    // Guards the case below: a link that fitted into 254 characters would no longer test anything
    // about long lines.
    ASSERT_EQ(link.text.size(), 363u);
    // "echo " and 249 letters make 254 characters, so the final "vd" is characters 255 and 256.
    // Were the line cut there, "vd" would run as a command and its output would replace the
    // expected text.
    const std::string letters(249, 'e');
    const std::string refused = "Line too long (more than 65536 characters): nothing of it was run.\n";
    struct Case {
        std::string name, line, printed;
    };
    // At the bound, 5 characters of "echo ", 65,528 of x and 3 of " vd" make 65,536; one more x
    // makes 65,537 and is refused. In the last case, a tail that ran by itself would be a quit.
    const Case cases[] = {
        {"echo whose last two letters are vd", "echo " + letters + "vd", letters + "vd\n"},
        {"the 363-character link", "dllink " + link.text, "Downloading: test.bin\n"},
        {"a line of exactly 64 KiB", "echo " + std::string(65536 - 8, 'x') + " vd", std::string(65536 - 8, 'x') + " vd\n"},
        {"one character past the bound", "echo " + std::string(65536 - 7, 'x') + " vd", refused},
        {"far past the bound, a quit at its end", "echo " + std::string(100'000, 'x') + "\tq", refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        std::string printed = client.command(c.line, &ok);
        // The download's line comes from its own thread: on a loaded
        // machine after the next prompt.
        if (printed.rfind("> ", 0) == 0) printed.erase(0, 2);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts in full, up to 64
        // KiB each.
        EXPECT_TRUE(printed == c.printed) << shortened(printed) << "\ninstead of\n" << shortened(c.printed);
        EXPECT_TRUE(ok) << shortened(client.tail());
    }
    // The download holds the link's nine part hashes: its saved state
    // carries each of them.
    ASSERT_TRUE(client.quit()) << shortened(client.tail());
    const std::vector<std::string> states = partStateFiles(home.file(".wendrel"));
    // One link was accepted, so one state file is expected; stopping here also keeps states[0]
    // below from reading an empty list. The hashes are looked for as raw bytes, not as hex digits.
    ASSERT_EQ(states.size(), 1u);
    for (size_t part = 0; part < link.parts.size(); ++part)
        EXPECT_NE(states[0].find(link.parts[part]), std::string::npos) << "part hash " << part << " missing";
}
