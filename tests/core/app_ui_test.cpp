/*
 * Checks where the text given to AppUI ends up: on standard output, in the buffer of a PageViewer
 * or in the log file, and with which line ending, length limit and time stamp. Output is caught by
 * capture(), while log files are read back from a temporary data directory. TestUI supplies a
 * settable clock and the fixture fixes the time zone, so stamps can be compared as exact text. The
 * global interface, the static settings, the working directory and TZ outlive a single test, so
 * tests that change them put them back.
 */
#include "core/ui/AppUI.h"

#include "core/options/AppOptions.h"
#include "core/ui/PageViewer.h"
#include "i4min/string/i4_str.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

// Google Test allows one capture of standard output at a time, so print must not call capture()
// itself.
std::string capture(const std::function<void()>& print)
{
    testing::internal::CaptureStdout();
    print();
    return testing::internal::GetCapturedStdout();
}

// Makes the settings' data directory a sandbox for one test and restores
// the working directory afterwards (setting the data directory changes it).
class InDataDirectory
{
public:
    InDataDirectory()
    {
        char cwd[4096];
        // The old directory has to be read before setDataDirectory changes it. If getcwd fails,
        // saved_ stays empty and the destructor does not try to go back.
        if (getcwd(cwd, sizeof cwd)) saved_ = cwd;
        theGorbleOptions().setDataDirectory(dir.path().c_str(), false);
    }
    ~InDataDirectory()
    {
        // Runs before the member dir is destroyed, so the sandbox is no longer the working
        // directory by then. ADD_FAILURE is used because the ASSERT macros return from the
        // function, which a destructor does not permit.
        if (!saved_.empty() && chdir(saved_.c_str()) != 0) ADD_FAILURE() << "cannot restore " << saved_;
    }

    TempDir dir;

private:
    std::string saved_;
};

// A user interface whose clock the test sets, logging into a sandbox.
class TestUI : public AppUI
{
public:
    // Seconds since 1970, in 64 bits so that dates after January 2038 fit.
    int64_t clock = 0;

protected:
    int64_t now() const override { return clock; }
};

class AppUILog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        // Copied at once, since the setenv below may invalidate the pointer from getenv. hadTz_
        // tells an unset variable from one set to empty text, and TearDown restores each in its
        // own way.
        savedTz_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
        // Stamps show local time; with UTC they show exactly the fields passed to utc(). tzset
        // makes the C library take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        // The relative name is resolved in the data directory, which the member data has already
        // moved into the sandbox.
        ui.setLogFile("log.txt", false);
    }
    void TearDown() override
    {
        if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

    static int64_t utc(int year, int month, int day, int hour, int minute, int second)
    {
        // std::tm counts years from 1900 and months from 0, so 2026 and 12 become 126 and 11.
        // timegm reads the fields as UTC, unlike mktime, which uses the local zone.
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        return static_cast<int64_t>(timegm(&t));
    }

    InDataDirectory data;
    // Refers into data, so it must stay declared after it.
    const TempDir& dir = data.dir;
    TestUI ui;

private:
    std::string savedTz_;
    bool hadTz_ = false;
};

TEST(AppUI, VerboseTextOnlyInVerboseModeAndWithoutNewline)
{
    AppUI ui;
    EXPECT_FALSE(ui.isVerbose());
    EXPECT_EQ(capture([&] { ui.printVerbose("debug %d", 1); }), "");
    ui.setVerbose(true);
    EXPECT_TRUE(ui.isVerbose());
    EXPECT_EQ(capture([&] { ui.printVerbose("debug %d", 2); }), "debug 2");
}

TEST(AppUI, EachPrintPathAddsItsOwnEnding)
{
    AppUI ui;
    // Only printLine adds a newline. The other paths print what they are given, so their callers
    // supply the line ending.
    EXPECT_EQ(capture([&] { ui.printLine("a\n\nb"); }), "a\n\nb\n");
    EXPECT_EQ(capture([&] { ui.printRaw("raw %s", "text"); }), "raw text");
    EXPECT_EQ(capture([&] { ui.printAndLog("ERROR: %s\n", "MetaList::fromDisk()"); }),
              "ERROR: MetaList::fromDisk()\n");
}

TEST(AppUI, EveryPrintPathUsesTheBaseLibraryFormatter)
{
    AppUI ui;
    ui.setVerbose(true);
    i4_str name("shared.dat");
    // 2^32 + 255 is 1000000ff in hexadecimal. A formatter that took %X as 32 bits would print just
    // ff, and %S here expects a pointer to an i4_str, which the standard printf does not know.
    const uint64_t big = (uint64_t(1) << 32) + 255;
    EXPECT_EQ(capture([&] { ui.printLine("%S %X", &name, big); }), "shared.dat 1000000ff\n");
    EXPECT_EQ(capture([&] { ui.printRaw("%S %X", &name, big); }), "shared.dat 1000000ff");
    EXPECT_EQ(capture([&] { ui.printVerbose("%S %X", &name, big); }), "shared.dat 1000000ff");
    EXPECT_EQ(capture([&] { ui.printAndLog("%S %X", &name, big); }), "shared.dat 1000000ff");
    PageViewer viewer;
    viewer.reset();
    // Nothing is captured at this point: after reset() the line goes into the viewer, and show()
    // prints it later.
    ui.printLine("%S %X", &name, big);
    viewer.setKeySource(nullptr);
    EXPECT_EQ(capture([&] { viewer.show(); }), "shared.dat 1000000ff\n");
}

TEST(AppUI, BufferedAndLoggedTextIsCutAt511Characters)
{
    AppUI ui;
    // 600 characters exceed the limit by 89. The 511 that remain fill 512 bytes together with a
    // terminator.
    const std::string longText(600, 'x');
    const std::string cut(511, 'x');
    EXPECT_EQ(capture([&] { ui.printAndLog("%s", longText.c_str()); }), cut);
    // Straight to standard output nothing is cut.
    EXPECT_EQ(capture([&] { ui.printLine("%s", longText.c_str()); }), longText + "\n");

    PageViewer viewer;
    viewer.reset();
    ui.printLine("%s", longText.c_str());
    // The cut applies to the text alone; the newline is added after it and is not lost.
    EXPECT_EQ(capture([&] { viewer.show(); }), cut + "\n");
}

TEST(AppUI, TheFirstUserInterfaceBuiltIsGlobalUntilDestroyed)
{
    ASSERT_EQ(theAppUI(), nullptr);
    {
        AppUI first;
        {
            // A second interface neither takes the pointer when built nor clears it when
            // destroyed, because it never held it.
            AppUI second;
            EXPECT_EQ(theAppUI(), &first);
        }
        EXPECT_EQ(theAppUI(), &first);
    }
    EXPECT_EQ(theAppUI(), nullptr);

    AppUI console;
    AppUI controller;
    setTheAppUI(&controller);  // a controller takes over
    EXPECT_EQ(theAppUI(), &controller);
    // Locals are destroyed in reverse order, controller first. With the pointer handed back,
    // console is the one that clears it at the end.
    setTheAppUI(&console);
}

TEST_F(AppUILog, ALogLineCarriesTheTimeOfDay)
{
    ui.clock = utc(2026, 12, 6, 14, 4, 39);
    ui.log("abc");
    ui.clock = utc(2027, 1, 10, 9, 0, 5);
    ui.log("error %d\n", 7);  // a newline of its own leaves an empty line
    // The day is padded with a blank to two places, hence "Dec  6" but "Jan 10".
    EXPECT_EQ(dir.read("log.txt"),
              "[ Sun Dec  6 14:04:39 2026 ]: abc\n"
              "[ Sun Jan 10 09:00:05 2027 ]: error 7\n\n");
}

TEST_F(AppUILog, TimesPast2038AreStamped)
{
    // A signed 32-bit count of seconds ends on 19 January 2038, so this date needs the full 64
    // bits; 29 February also checks the leap year.
    ui.clock = utc(2040, 2, 29, 23, 59, 59);
    ui.log("late");
    EXPECT_EQ(dir.read("log.txt"), "[ Wed Feb 29 23:59:59 2040 ]: late\n");
}

TEST_F(AppUILog, PrintAndLogWritesTheSameTextToBoth)
{
    ui.clock = utc(2026, 12, 6, 14, 4, 39);
    EXPECT_EQ(capture([&] { ui.printAndLog("ERROR: %s\n", "load"); }), "ERROR: load\n");
    // The message brings one newline and the log adds its own, so the file ends in two while
    // standard output shows one.
    EXPECT_EQ(dir.read("log.txt"), "[ Sun Dec  6 14:04:39 2026 ]: ERROR: load\n\n");
}

TEST_F(AppUILog, LoggedTextIsCutAt511Characters)
{
    ui.clock = utc(2026, 12, 6, 14, 4, 39);
    ui.log("%s", std::string(700, 'y').c_str());
    // The limit counts the message only; the stamp in front comes on top of the 511 characters.
    EXPECT_EQ(dir.read("log.txt"), "[ Sun Dec  6 14:04:39 2026 ]: " + std::string(511, 'y') + "\n");
}

TEST_F(AppUILog, SettingTheLogFileStartsANewLogUnlessKept)
{
    ui.log("first");
    ASSERT_TRUE(dir.exists("log.txt"));
    ui.setLogFile("log.txt", true);
    ui.log("second");
    EXPECT_NE(dir.read("log.txt").find("first"), std::string::npos);
    // Without the keep flag the old file is removed at once, not at the next log line, as the
    // check below shows.
    ui.setLogFile("log.txt", false);
    EXPECT_FALSE(dir.exists("log.txt"));
    ui.log("third");
    EXPECT_EQ(dir.read("log.txt").find("first"), std::string::npos);
}

TEST_F(AppUILog, AppendToLogFileAddsRawBytes)
{
    ui.appendToLogFile("ab", 2);
    // The length is passed along, so the zero byte is written like any other: 2 + 3 gives 5 bytes,
    // with no stamp and no newline. The expected string needs its explicit length for the same
    // reason.
    ui.appendToLogFile("c\0d", 3);
    EXPECT_EQ(dir.read("log.txt"), std::string("abc\0d", 5));
}

TEST(AppUILogOff, NothingIsWrittenWithoutALogFileOrWhenItCannotBeOpened)
{
    InDataDirectory data;
    AppUI ui;
    EXPECT_TRUE(ui.logFilePath().empty());
    ui.log("dropped");
    ui.appendToLogFile("dropped", 7);
    EXPECT_FALSE(data.dir.exists("log.txt"));

    // The missing directory is not created, and the failed log must not stop printAndLog from
    // reaching standard output.
    ui.setLogFile("missing/log.txt", false);
    ui.log("lost");  // the directory does not exist: the line is lost quietly
    EXPECT_FALSE(data.dir.exists("missing"));
    EXPECT_EQ(capture([&] { ui.printAndLog("still printed"); }), "still printed");
}

TEST(AppUIOptions, TheLogFileNameComesFromTheSettingsAndLiesInTheDataDirectory)
{
    InDataDirectory data;
    AppOptions& settings = theGorbleOptions();
    // The static settings are shared with other tests, so they are emptied here and again at the
    // end. The old log is written so that its removal can be seen.
    settings.deleteChildren();
    data.dir.write("log.txt", "old log\n");

    AppUI ui;
    ui.loadOptions(settings);  // no key: "log.txt", and a new log starts
    EXPECT_EQ(ui.logFileName(), "log.txt");
    EXPECT_EQ(ui.logFilePath(), std::string(settings.dataDirectory().c_str()) + "/log.txt");
    EXPECT_FALSE(data.dir.exists("log.txt"));
    ui.log("hello");
    EXPECT_NE(data.dir.read("log.txt").find("]: hello\n"), std::string::npos);

    settings.setChildValue("logFileName", "wendrel.log");
    ui.loadOptions(settings);
    EXPECT_EQ(ui.logFileName(), "wendrel.log");
    ui.log("there");
    EXPECT_TRUE(data.dir.exists("wendrel.log"));

    // Emptied so that a logFileName found afterwards can only have been written by saveOptions.
    settings.deleteChildren();
    ui.saveOptions(settings);
    ASSERT_NE(settings.getChildValue("logFileName"), nullptr);
    EXPECT_STREQ(settings.getChildValue("logFileName"), "wendrel.log");
    settings.deleteChildren();
}

}  // namespace
