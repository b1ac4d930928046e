/*
 * Loads transfer settings from small XML option files in a sandbox directory, compares the
 * resulting fields and directories on disk with expected values, then saves and reads the file
 * back. A fake host stands where the gateway would be: it answers the UPnP and pending-download
 * questions and records slot counts and shared directories. The host has to be set and filled in
 * before a load or a directory change, because both consult it. A table drives the parsing cases,
 * and separate tests cover key order in the file, defaults, the working-directory fallback and the
 * rules for changing each directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CapturingUI.h"
#include "TempDir.h"
#include "core/options/AppOptions.h"
#include "core/ui/AppUI.h"
#include "transfer/TransferSettings.h"

namespace {

// The answers are plain fields that a test sets before the call under test, and the requests are
// kept in lists. One object can therefore drive a case and afterwards prove what was asked of it.
class FakeHost : public TransferSettingsHost {
public:
    void setNumSlots(int32_t count) override { slotCalls.push_back(count); }
    uint32_t downloadCount() override { return downloads; }
    void shareDirectory(const char* path) override { shared.push_back(path); }
    bool upnpAvailable() override { return upnp; }

    // A list rather than a last value, so that "never called" ({}) and "called with 0" ({0}) stay
    // different results.
    std::vector<int32_t> slotCalls;
    std::vector<std::string> shared;
    uint32_t downloads = 0;
    bool upnp = false;
};

// The host is declared before the settings, so it outlives the object that holds its address. The
// working directory is put back in the destructor body, which runs before the members go, so the
// process has left the sandbox by the time dir is destroyed.
class TransferSettingsTest : public ::testing::Test {
protected:
    TransferSettingsTest() : cwd_(std::filesystem::current_path()) { settings.setHost(&host); }
    ~TransferSettingsTest() override { std::filesystem::current_path(cwd_); }

    // Loads "pref.xml" holding `children` inside the root.
    void loadPref(AppOptions& options, const std::string& children) {
        // The children go in unescaped between the root tags, so a caller passes well-formed
        // elements and its own line breaks.
        dir.write("pref.xml", "<AppOptions>\n" + children + "</AppOptions>\n");
        options.setOptionsFilePath(dir.file("pref.xml").c_str());
        options.load();
        // The options must be parsed before this call, which reads the keys out of them. The
        // sandbox path serves as the settings directory, the base for "incoming" and "temp" when
        // no directory is stored.
        settings.load(&options, dir.path().c_str());
    }

    TempDir dir;
    CapturingUI ui;
    FakeHost host;
    TransferSettings settings;

private:
    std::filesystem::path cwd_;
};

// Rows fill this struct by position, so a new or moved field means editing each row of the table
// in the same order.
struct LoadCase {
    const char* what;
    const char* children;
    bool upnpAvailable;
    // Expected fields. '@' stands for the settings directory (a sandbox);
    // a directory without it is relative to the settings directory.
    const char* incoming;
    const char* temp;
    int32_t saveCor, verifyCancel;
    bool upnp;
    uint32_t pmAllow, frAllow;
    int32_t maxSource, numSlots;
    // Calls the host must have received during the load: empty when the numSlots key is absent,
    // one entry when it is present, whatever its value.
    std::vector<int32_t> slotCalls;
    // Held in bytes, while the option file holds KiB: a stored 2048 is 2048 * 1024 = 2097152 here,
    // and the default 102400 KiB is 104857600.
    uint64_t resHD;
    bool horde, oldStyle, buffer;
    // The "resHD" text written back.
    const char* savedResHD;
};

// The rows pin down how odd text is read. Leading digits count and the rest is dropped, so "12abc"
// gives 12, while text without digits, such as "x" or "KiB", leaves the default. Any non-zero
// switch is on (5 gives true). A permission outside 0 to 2 becomes 0. The value 4294967296 KiB
// times 1024 is 4398046511104 bytes, which fails if the product is formed in 32 bits.
const LoadCase kLoadCases[] = {
    {"nothing stored", "", false, "incoming", "temp", 1, 1, false, 0, 0, 0, 0, {}, 104857600, true,
     false, false, "102400"},
    {"nothing stored, UPnP gateway available", "", true, "incoming", "temp", 1, 1, true, 0, 0, 0, 0, {},
     104857600, true, false, false, "102400"},
    {"every key", "<incoming>@/in</incoming><temp>@/tmp</temp><saveCor>0</saveCor>"
     "<verifyCancel>7</verifyCancel><upnpEnabled>5</upnpEnabled><pmAllow>2</pmAllow><frAllow>1</frAllow>"
     "<maxSource>300</maxSource><numSlots>4</numSlots><resHD>2048</resHD><hordeEnabled>0</hordeEnabled>"
     "<oldStyleParts>3</oldStyleParts><bufferFiles>1</bufferFiles>\n",
     true, "@/in", "@/tmp", 0, 7, true, 2, 1, 300, 4, {4}, 2097152, false, true, true, "2048"},
    {"empty directory elements", "<incoming></incoming><temp/>\n", false, "incoming", "temp", 1, 1, false, 0,
     0, 0, 0, {}, 104857600, true, false, false, "102400"},
    {"out-of-range permissions", "<pmAllow>3</pmAllow><frAllow>-1</frAllow>\n", false, "incoming", "temp", 1,
     1, false, 0, 0, 0, 0, {}, 104857600, true, false, false, "102400"},
    {"stored upnp off beats an available gateway", "<upnpEnabled>0</upnpEnabled>\n", true, "incoming", "temp",
     1, 1, false, 0, 0, 0, 0, {}, 104857600, true, false, false, "102400"},
    {"numSlots 0 is still handed to the upload pool", "<numSlots>0</numSlots>\n", false, "incoming", "temp", 1,
     1, false, 0, 0, 0, 0, {0}, 104857600, true, false, false, "102400"},
    {"resHD of 1 KiB", "<resHD>1</resHD>\n", false, "incoming", "temp", 1, 1, false, 0, 0, 0, 0, {}, 1024,
     true, false, false, "1"},
    {"resHD of 0", "<resHD>0</resHD>\n", false, "incoming", "temp", 1, 1, false, 0, 0, 0, 0, {}, 0, true,
     false, false, "0"},
    {"negative resHD keeps the default", "<resHD>-5</resHD>\n", false, "incoming", "temp", 1, 1, false, 0, 0,
     0, 0, {}, 104857600, true, false, false, "102400"},
    {"resHD past 32 bits", "<resHD>4294967296</resHD>\n", false, "incoming", "temp", 1, 1, false, 0, 0, 0, 0,
     {}, 4398046511104ull, true, false, false, "4294967296"},
    {"text where numbers belong", "<saveCor>x</saveCor><maxSource>12abc</maxSource><resHD>KiB</resHD>"
     "<hordeEnabled>no</hordeEnabled>\n",
     false, "incoming", "temp", 1, 1, false, 0, 0, 12, 0, {}, 104857600, true, false, false, "102400"},
    {"negative integers are taken as they are", "<saveCor>-2</saveCor><maxSource>-1</maxSource>"
     "<numSlots>-3</numSlots>\n",
     false, "incoming", "temp", -2, 1, false, 0, 0, -1, -3, {-3}, 104857600, true, false, false, "102400"},
};

// With base "/x", "@/in" becomes "/x/in".
std::string withBase(const std::string& base, std::string text) {
    // The search resumes behind the inserted text. Starting again at the same place would never
    // end if the base itself held an '@'.
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + base.size()))
        text.replace(at, 1, base);
    return text;
}

// Turns a table entry into the full path the settings should report: "@/in" has its mark replaced,
// and plain "temp" becomes base + "/temp".
std::string expectDir(const std::string& base, const char* value) {
    return value[0] == '@' ? withBase(base, value) : base + "/" + value;
}

TEST_F(TransferSettingsTest, LoadsEveryKeyAndWritesItBack) {
    for (const LoadCase& c : kLoadCases) {
        SCOPED_TRACE(c.what);
        // Assigning a new value clears the calls recorded for the previous row while the object
        // keeps its address.
        host = FakeHost();
        // Set before the load, because gateway availability decides upnpEnabled when the key is
        // absent.
        host.upnp = c.upnpAvailable;
        TransferSettings fresh;
        fresh.setHost(&host);
        AppOptions options;
        const std::string base = dir.path();
        // Written here rather than through loadPref, which loads the fixture's shared settings;
        // each row needs an object still in its constructed state.
        dir.write("pref.xml", "<AppOptions>\n" + withBase(base, c.children) + "</AppOptions>\n");
        options.setOptionsFilePath(dir.file("pref.xml").c_str());
        options.load();
        fresh.load(&options, base.c_str());
        const std::string incoming = expectDir(base, c.incoming);
        const std::string temp = expectDir(base, c.temp);
        EXPECT_EQ(fresh.incomingDir(), incoming);
        EXPECT_TRUE(std::filesystem::is_directory(incoming));
        EXPECT_EQ(fresh.tempDir(), temp);
        EXPECT_TRUE(std::filesystem::is_directory(temp));
        EXPECT_EQ(fresh.uploadQueuePath(), base + "/uploadq.dat");
        EXPECT_EQ(fresh.saveCor, c.saveCor);
        EXPECT_EQ(fresh.verifyCancel, c.verifyCancel);
        EXPECT_EQ(fresh.upnpEnabled, c.upnp);
        EXPECT_EQ(fresh.pmAllow, c.pmAllow);
        EXPECT_EQ(fresh.frAllow, c.frAllow);
        EXPECT_EQ(fresh.maxSource, c.maxSource);
        EXPECT_EQ(fresh.numSlots, c.numSlots);
        EXPECT_EQ(host.slotCalls, c.slotCalls);
        EXPECT_EQ(fresh.resHD, c.resHD);
        EXPECT_EQ(fresh.hordeEnabled, c.horde);
        EXPECT_EQ(fresh.oldStyleParts, c.oldStyle);
        EXPECT_EQ(fresh.bufferFiles, c.buffer);

        // Saving takes two steps: the fields go into the options first, then the options go to
        // disk. If the second failed, the reread below would see the input file again, hence the
        // assertion.
        fresh.save(&options);
        ASSERT_TRUE(options.save());
        AppOptions reread;
        reread.setOptionsFilePath(dir.file("pref.xml").c_str());
        reread.load();
        EXPECT_STREQ(reread.getChildValue("incoming"), fresh.incomingDir().c_str());
        EXPECT_STREQ(reread.getChildValue("temp"), fresh.tempDir().c_str());
        EXPECT_STREQ(reread.getChildValue("resHD"), c.savedResHD);
        EXPECT_STREQ(reread.getChildValue("saveCor"), std::to_string(c.saveCor).c_str());
        EXPECT_STREQ(reread.getChildValue("pmAllow"), std::to_string(c.pmAllow).c_str());
        EXPECT_STREQ(reread.getChildValue("numSlots"), std::to_string(c.numSlots).c_str());
        EXPECT_STREQ(reread.getChildValue("upnpEnabled"), c.upnp ? "1" : "0");
        EXPECT_STREQ(reread.getChildValue("hordeEnabled"), c.horde ? "1" : "0");
        EXPECT_STREQ(reread.getChildValue("oldStyleParts"), c.oldStyle ? "1" : "0");

        // What was written loads into the same fields.
        TransferSettings again;
        // This object has no host. The upnpEnabled key was written explicitly, so its value comes
        // from the file and not from a gateway query.
        again.load(&reread, base.c_str());
        EXPECT_EQ(again.incomingDir(), fresh.incomingDir());
        EXPECT_EQ(again.resHD, fresh.resHD);
        EXPECT_EQ(again.pmAllow, fresh.pmAllow);
        EXPECT_EQ(again.upnpEnabled, fresh.upnpEnabled);
        EXPECT_EQ(again.hordeEnabled, fresh.hordeEnabled);
        EXPECT_EQ(again.bufferFiles, fresh.bufferFiles);
    }
}

// Elements already in the file keep their place, including temp, which is a settings key itself;
// the missing keys follow in a fixed order. The text is compared whole, so indentation counts too.
TEST_F(TransferSettingsTest, SaveWritesTheKeysInOrderAfterTheOthers) {
    AppOptions options;
    loadPref(options, "  <doorPort>4662</doorPort>\n  <temp>/t</temp>\n");
    // 5 * 1024 + 1000 is 6120 bytes, which is 5 whole KiB. Saving also cuts the field itself to
    // 5120, so memory and file agree afterwards.
    settings.resHD = 1024 * 5 + 1000;  // not whole KiB: cut when written
    settings.save(&options);
    EXPECT_EQ(settings.resHD, 1024u * 5);
    // Done before the file is written, since the expected text ends with enableVerbose at 0.
    ui.setVerbose(false);
    ASSERT_TRUE(options.save());
    const std::string base = dir.path();
    EXPECT_EQ(dir.read("pref.xml"), "<AppOptions>\n"
                                    "  <doorPort>4662</doorPort>\n"
                                    "  <temp>/t</temp>\n"
                                    "  <incoming>" + base + "/incoming</incoming>\n"
                                    "  <saveCor>1</saveCor>\n"
                                    "  <verifyCancel>1</verifyCancel>\n"
                                    "  <pmAllow>0</pmAllow>\n"
                                    "  <frAllow>0</frAllow>\n"
                                    "  <maxSource>0</maxSource>\n"
                                    "  <numSlots>0</numSlots>\n"
                                    "  <resHD>5</resHD>\n"
                                    "  <hordeEnabled>1</hordeEnabled>\n"
                                    "  <oldStyleParts>0</oldStyleParts>\n"
                                    "  <bufferFiles>0</bufferFiles>\n"
                                    "  <upnpEnabled>0</upnpEnabled>\n"
                                    "  <enableVerbose>0</enableVerbose>\n"
                                    "</AppOptions>\n");
}

// A constructed object has its switches set, but resHD is 0 and the directories are empty until a
// load supplies them.
TEST_F(TransferSettingsTest, UnloadedValuesAndAbsentSwitchesKeepTheirState) {
    TransferSettings fresh;
    EXPECT_EQ(fresh.saveCor, 1);
    EXPECT_EQ(fresh.verifyCancel, 1);
    EXPECT_TRUE(fresh.hordeEnabled);
    EXPECT_FALSE(fresh.bufferFiles);
    EXPECT_EQ(fresh.resHD, 0u);
    EXPECT_EQ(fresh.incomingDir(), "");

    // hordeEnabled and bufferFiles change only when their keys are present;
    // oldStyleParts falls back to off.
    settings.hordeEnabled = false;
    // Set to the opposite of the constructed value, as hordeEnabled is above, so that a value left
    // alone can be told from one reset to its default.
    settings.bufferFiles = true;
    settings.oldStyleParts = true;
    AppOptions options;
    loadPref(options, "");
    EXPECT_FALSE(settings.hordeEnabled);
    EXPECT_TRUE(settings.bufferFiles);
    EXPECT_FALSE(settings.oldStyleParts);
}

// An empty directory text must act as ".", since joining it directly would give "/incoming". The
// load also accepts null options and falls back to the default names.
TEST_F(TransferSettingsTest, AnUnknownSettingsDirectoryIsTheWorkingDirectoryNotTheRoot) {
    // The relative paths below then land in the sandbox; the fixture's destructor undoes the
    // change.
    std::filesystem::current_path(dir.path());
    settings.load(nullptr, "");
    EXPECT_EQ(settings.incomingDir(), "./incoming");
    EXPECT_EQ(settings.tempDir(), "./temp");
    EXPECT_EQ(settings.uploadQueuePath(), "./uploadq.dat");
    EXPECT_TRUE(dir.exists("incoming"));
    EXPECT_TRUE(dir.exists("temp"));
}

TEST_F(TransferSettingsTest, TempDirectoryChangesOnlyWithoutPendingDownloads) {
    AppOptions options;
    loadPref(options, "");
    const std::string current = settings.tempDir();

    // The same text: nothing printed, nothing changed.
    EXPECT_FALSE(settings.setTempDir(current.c_str()));
    EXPECT_TRUE(ui.lines.empty());

    // A download is pending: numbered text 29, nothing changed.
    host.downloads = 1;
    const std::string other = dir.file("other-temp");
    EXPECT_FALSE(settings.setTempDir(other.c_str()));
    EXPECT_EQ(ui.lines, std::vector<std::string>{"Can't change temporary directory with pending downloads."});
    EXPECT_EQ(settings.tempDir(), current);
    // The refusal has to come before any directory is created.
    EXPECT_FALSE(std::filesystem::exists(other));

    // An empty text would put partial files in the file-system root.
    host.downloads = 0;
    EXPECT_FALSE(settings.setTempDir(""));
    EXPECT_EQ(settings.tempDir(), current);

    // None of the three levels exists yet, so the change has to create the parents as well.
    const std::string nested = dir.file("a/b/temp");
    EXPECT_TRUE(settings.setTempDir(nested.c_str()));
    EXPECT_EQ(settings.tempDir(), nested);
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    // Still only the line from the pending-download refusal: neither the empty text nor the
    // successful change printed anything.
    EXPECT_EQ(ui.lines.size(), 1u);
}

// Setting a second directory adds a share and leaves the first one in place, so the host sees both
// in call order.
TEST_F(TransferSettingsTest, EverySetIncomingDirectoryIsCreatedAndShared) {
    AppOptions options;
    loadPref(options, "");
    EXPECT_TRUE(host.shared.empty());  // loading shares nothing

    const std::string first = dir.file("in1");
    const std::string second = dir.file("deep/in2");
    EXPECT_TRUE(settings.setIncomingDir(first.c_str()));
    EXPECT_TRUE(settings.setIncomingDir(second.c_str()));
    EXPECT_EQ(host.shared, (std::vector<std::string>{first, second}));
    EXPECT_EQ(settings.incomingDir(), second);
    EXPECT_TRUE(std::filesystem::is_directory(first));
    EXPECT_TRUE(std::filesystem::is_directory(second));

    // Refused before the host is told, so the directory and the share count both stay as they
    // were.
    EXPECT_FALSE(settings.setIncomingDir(""));
    EXPECT_EQ(settings.incomingDir(), second);
    EXPECT_EQ(host.shared.size(), 2u);

    // Without a host (no transfer gateway) nothing is shared.
    settings.setHost(nullptr);
    // The change itself still succeeds without a host; only the sharing is skipped.
    EXPECT_TRUE(settings.setIncomingDir(first.c_str()));
    EXPECT_EQ(host.shared.size(), 2u);
}

}  // namespace
