// The start-up pieces that need no process of their own: option parsing,
// settings directory names, the default file copy and the command table.
#include "app/DefaultFiles.h"
#include "app/StartupOptions.h"
#include "app/WendrelApp.h"
#include "core/app/ServantCommand.h"
#include "core/lists/LL.h"
#include "i4min/file/i4_file.h"
#include "i4min/string/i4_str.h"

#include "TempDir.h"
#include "WorkingTempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The options land in globals that outlive a test, so the reset comes first. Arguments such as
// "-q", "--version" and "--foo=bar" must pass through this call without ending the process or
// disturbing the values checked below.
TEST(StartupOptions, FirstPassTakesOptionsByPrefixAndIgnoresTheRest) {
    resetStartupOptions();
    // "--usernames=joe" sets the user name although the word is longer than "--user": the start of
    // the word selects the option, and the value is whatever follows the equals sign.
    for (const char* argument : {"echo.hi", "-q", "--daemonize", "--version", "--help", "--usernames=joe",
                                 "--chroot=/srv/jail", "--pidfile=/run/w.pid", "--instance=7", "--foo=bar"})
        parseStartupOption(argument);
    EXPECT_TRUE(daemonMode);
    EXPECT_EQ(userName.value_or("(none)"), "joe");
    EXPECT_EQ(chrootPath.value_or("(none)"), "/srv/jail");
    EXPECT_EQ(pidFilePath.value_or("(none)"), "/run/w.pid");
    EXPECT_EQ(instanceNumber, 7);

    // The value is read as a leading number. "abc" overwrites the 7 from above with 0, "12x" stops
    // at the x and gives 12, and a number too large for 32 bits becomes INT32_MAX instead of
    // wrapping.
    struct Case {
        const char* argument;
        int32_t instance;
    } numbers[] = {{"--instance=abc", 0}, {"--instance=12x", 12}, {"--instance=-2", -2},
                   {"--instance=99999999999", INT32_MAX}};
    for (const auto& c : numbers) {
        parseStartupOption(c.argument);
        EXPECT_EQ(instanceNumber, c.instance) << c.argument;
    }
    resetStartupOptions();
    EXPECT_FALSE(daemonMode);
    EXPECT_FALSE(userName.has_value());
}

// EXPECT_EXIT runs the call in a child process, so only the child exits. The empty pattern accepts
// whatever is written to stderr. An equals sign with nothing after it fails, and so does an
// unknown word with no equals sign at all.
TEST(StartupOptions, OptionWithoutValueEndsTheProcessWithStatusOne) {
    EXPECT_EXIT(parseStartupOption("--user="), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(parseStartupOption("--anything"), ::testing::ExitedWithCode(1), "");
}

// Only numbers from 1 up add a suffix. 0 and -1 both give the plain directory, so neither can
// produce a name like ".wendrel--1".
TEST(StartupOptions, SettingsDirectoryCarriesTheInstanceNumberFromOne) {
    struct Case {
        int32_t instance;
        const char* path;
    } cases[] = {{0, "/home/u/.wendrel"}, {-1, "/home/u/.wendrel"}, {1, "/home/u/.wendrel-1"},
                 {3, "/home/u/.wendrel-3"}};
    for (const auto& c : cases) EXPECT_EQ(settingsDirectoryPath("/home/u", c.instance), c.path);
}

// A source that hands out `good` bytes and then fails.
class FailingSource : public i4_file {
public:
    explicit FailingSource(int64_t good) : left_(good) {}
    // Hands out at most what is left, then fails with -1. With 100000 good bytes, reads of 60000
    // return 60000, then 40000, then -1, so the error comes only after data has been delivered.
    int64_t read(void* buffer, int64_t n) override {
        if (left_ == 0) return -1;
        int64_t count = std::min(n, left_);
        std::memset(buffer, 'x', size_t(count));
        left_ -= count;
        return count;
    }
    int64_t write(const void*, int64_t) override { return -1; }
    int64_t seek(int64_t) override { return 0; }
    // Says 0 although bytes follow, so a copy that stopped at the stated size would never reach
    // the failing read.
    int64_t size() override { return 0; }
    int64_t tell() override { return 0; }

private:
    int64_t left_;
};

// The caller owns what i4_open returns. Wrapped like this, a source passed as a temporary is
// closed at the latest when the calling statement ends.
std::unique_ptr<i4_file> openForReading(const std::string& path) {
    return std::unique_ptr<i4_file>(i4_open(path.c_str(), I4_READ));
}

TEST(DefaultFiles, CopiesAMissingFileWhole) {
    TempDir dir;
    std::string content;
    // Counting numbers make the text differ from place to place, so a block that is lost, doubled
    // or swapped shows in the comparison. A uniform fill would hide a swap.
    for (int i = 0; content.size() < 200000; ++i) content += std::to_string(i) + ",";
    dir.write("shipped.dat", content);

    EXPECT_TRUE(copyDefaultFile(openForReading(dir.file("shipped.dat")), dir.file("contact.dat").c_str()));
    EXPECT_EQ(dir.read("contact.dat"), content);
}

TEST(DefaultFiles, KeepsAnExistingFileEvenAnUnreadableOne) {
    TempDir dir;
    dir.write("shipped.dat", "shipped");
    dir.write("contact.dat", "mine");
    EXPECT_FALSE(copyDefaultFile(openForReading(dir.file("shipped.dat")), dir.file("contact.dat").c_str()));
    EXPECT_EQ(dir.read("contact.dat"), "mine");

    // Mode 0200 allows writing but not reading. A copy that tested for the file by opening it for
    // reading would take it for missing and overwrite "mine". The mode is set back before the
    // content is checked.
    ASSERT_EQ(chmod(dir.file("contact.dat").c_str(), 0200), 0);
    EXPECT_FALSE(copyDefaultFile(openForReading(dir.file("shipped.dat")), dir.file("contact.dat").c_str()));
    ASSERT_EQ(chmod(dir.file("contact.dat").c_str(), 0600), 0);
    EXPECT_EQ(dir.read("contact.dat"), "mine");
}

// A partial file must not stay: the next start would find it, take it for an existing file and
// keep it.
TEST(DefaultFiles, RemovesACopyThatFailedHalfway) {
    TempDir dir;
    EXPECT_FALSE(copyDefaultFile(std::make_unique<FailingSource>(100000), dir.file("contact.dat").c_str()));
    EXPECT_FALSE(dir.exists("contact.dat"));
}

TEST(DefaultFiles, NoSourceCopiesNothing) {
    TempDir dir;
    EXPECT_FALSE(copyDefaultFile(nullptr, dir.file("contact.dat").c_str()));
    EXPECT_FALSE(dir.exists("contact.dat"));
    // Whether the shipped contact file is installed depends on the machine, so the result is
    // compared with access() and not with a fixed answer.
    EXPECT_EQ(openDefaultContactFile() != nullptr, access(kDefaultContactFile, R_OK) == 0);
}

// The list holds untyped pointers, so the cast is right only for lists of ServantCommand.
std::vector<std::string> words(LL& commands) {
    std::vector<std::string> names;
    LLIterator it(commands);
    while (it.hasNext()) names.push_back(static_cast<ServantCommand*>(it.next())->name());
    return names;
}

TEST(WendrelApp, RegistersTheCommandsInTableOrder) {
    WorkingTempDir dir;
    {
        // The list gets the address of a local string. Locals are destroyed in reverse order, so
        // the app goes first, while its arguments and the temporary directory still stand.
        i4_str program("wendrel");
        LL arguments;
        arguments.append(&program);
        WendrelApp app(&arguments, nullptr);

        // The checks below address commands by position: 4 is adds, 5 aport, 8 dld and 19 master.
        // A command inserted before one of these shifts the indices, which must then change too.
        EXPECT_EQ(words(app.generalCommands()),
                  (std::vector<std::string>{"?", "help", "a", "a+", "adds", "aport", "boot", "d", "dld", "dllink", "dumax",
                                            "echo", "fral", "g", "horde", "in", "line", "lines", "m", "master",
                                            "mcon", "name", "pass", "port", "pral", "q", "refresh", "retest", "s",
                                            "save", "space", "sup", "temp", "u", "uport", "vc", "vd", "verbose",
                                            "vf", "vo", "vp", "vpart", "vq", "vs", "vso", "vu", "ups", "vr"}));
        EXPECT_EQ(words(app.masterCommands()), (std::vector<std::string>{"dir", "testpublish", "testsearch",
                                                                          "starttestpublish", "starttestsearch"}));
        auto* question = static_cast<ServantCommand*>(app.generalCommands().getAt(0));
        auto* help = static_cast<ServantCommand*>(app.generalCommands().getAt(1));
        EXPECT_STREQ(question->help(), "?\n\tPrint help");
        EXPECT_STREQ(help->help(), "?\n\tPrint help");
        // Words without help stay out of "?".
        for (int hidden : {4, 5, 8, 19})
            EXPECT_STREQ(static_cast<ServantCommand*>(app.generalCommands().getAt(hidden))->help(), "");
    }
}

}  // namespace
