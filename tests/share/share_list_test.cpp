// ShareList: path comparison, the directory list, filing records, and the
// "share.dat" file.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "share/records/FileMeta.h"
#include "share/store/ShareList.h"
#include "share_test_util.h"

namespace {

// Copies the paths in list order and in their stored spelling, so the tests see both the order of
// entries and whether a trailing slash was kept.
std::vector<std::string> pathsOf(const ShareList& list) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < list.count(); ++i) out.emplace_back(list.directoryAt(i)->path().c_str());
    return out;
}

// Builds the expected bytes: each path with its length in front, and no header or count. No paths
// at all give an empty string.
std::string shareDat(std::initializer_list<std::string> paths) {
    Bytes b;
    for (const std::string& p : paths) b.str(p);
    return b.s;
}

i4_str incomingForTests() { return i4_str("/home/u/incoming"); }

// The reader is static and shared by all lists, so it is set for one scope and cleared at its end;
// otherwise later tests would find an extra directory in their lists.
struct IncomingDir {
    IncomingDir() { ShareList::setIncomingDirReader(&incomingForTests); }
    ~IncomingDir() { ShareList::setIncomingDirReader(nullptr); }
};

}  // namespace

TEST(ShareList, SamePathIsByteExactWithOneTrailingSlashAllowed) {
    // One trailing slash may differ, on either side. "/data/music//" fails because a slash is left
    // over after one is dropped. Case and backslashes count as ordinary bytes, and null compares
    // as the empty path.
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"/data/music", "/data/music", true},
        {"/data/music/", "/data/music", true},
        {"/data/music", "/data/music/", true},
        {"/data/music//", "/data/music", false},
        {"/data/music", "/data/musicx", false},
        {"/data/musicx", "/data/music", false},
        {"/Data/Music", "/data/music", false},
        {"\\data\\music", "/data/music", false},
        {"/data/music\\", "/data/music", false},
        {"", "", true},
        {"/", "", true},
        {nullptr, "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShareList::samePath(c.a, c.b), c.same) << (c.a ? c.a : "null") << " vs " << c.b;
}

TEST(ShareList, AddingRemovingAndSettingDirectories) {
    ShareList list;
    // The result tells whether the path was already listed, not whether it was added: false for
    // the new path, true for the same path with a slash. With the check off it is false even for a
    // duplicate.
    EXPECT_FALSE(list.addDirectory("/data/music", true));
    EXPECT_TRUE(list.addDirectory("/data/music/", true));
    EXPECT_FALSE(list.addDirectory("/data/musicx", true));
    EXPECT_FALSE(list.addDirectory("/data/music", false));  // no check: added again
    EXPECT_EQ(pathsOf(list), (std::vector<std::string>{"/data/music", "/data/musicx", "/data/music"}));
    // Removes the first match and leaves the later duplicate, so one call on music, musicx, music
    // gives musicx, music.
    list.removeDirectory("/data/music/");
    EXPECT_EQ(pathsOf(list), (std::vector<std::string>{"/data/musicx", "/data/music"}));
    list.removeDirectory("/nothing");
    EXPECT_EQ(list.count(), 2u);

    IncomingDir incoming;
    i4_str a("/a"), b("/b"), again("/a/"), in("/home/u/incoming/");
    LL paths;
    paths.append(&a);
    paths.append(&b);
    paths.append(&again);
    // "/a/" is dropped as a repeat of "/a", and the incoming directory is appended because the
    // paths lack it. In the second call it is among them with a slash, so nothing is appended and
    // the given spelling stays.
    list.setDirectories(&paths);
    EXPECT_EQ(pathsOf(list), (std::vector<std::string>{"/a", "/b", "/home/u/incoming"}));
    paths.append(&in);
    list.setDirectories(&paths);
    EXPECT_EQ(pathsOf(list), (std::vector<std::string>{"/a", "/b", "/home/u/incoming/"}));

    LL names;
    // The names are new strings that belong to the caller, which is why the loop at the end
    // deletes each one.
    list.getDirectoryNames(names);
    ASSERT_EQ(names.count(), 3u);
    EXPECT_STREQ(static_cast<i4_str*>(names.getAt(1))->c_str(), "/b");
    LLIterator it(names);
    while (it.hasNext()) delete static_cast<i4_str*>(it.next());
}

// The list stores pointers and does not own the records, so these can live on the stack.
TEST(ShareList, RecordsAreFiledByDirectoryOrAsIncomplete) {
    RecordingUI ui;
    ShareList list;
    list.addDirectory("/data/music", true);
    FileMeta song, partial, stray;
    list.addFile("/data/music/", &song);
    list.addFile("", &partial);
    // A path that is not listed files the record nowhere. The pseudo directory is empty once
    // partial is removed below, so stray did not land there either.
    list.addFile("/elsewhere", &stray);
    list.addFile("/data/music", nullptr);
    EXPECT_EQ(ui.andLog, "attempting to add null meta to shared directory");

    ASSERT_NE(list.findDirectory("/data/music"), nullptr);
    EXPECT_EQ(list.findDirectory("/data/music")->at(0), &song);
    EXPECT_EQ(list.findDirectory("/data/music")->count(), 1u);
    ASSERT_NE(list.findDirectory("!Incomplete Files"), nullptr);
    EXPECT_EQ(list.findDirectory("!Incomplete Files")->at(0), &partial);
    EXPECT_EQ(list.findDirectory("!incomplete files"), nullptr);  // exact name only
    EXPECT_EQ(list.findDirectory("/elsewhere"), nullptr);

    list.removeFile("/unknown", &partial);  // falls back to the pseudo directory
    EXPECT_EQ(list.findDirectory("!Incomplete Files")->count(), 0u);
    list.addFile(nullptr, &partial);
    // Empties the directories of their records but keeps the directories. The count of 1 also
    // shows that the pseudo directory is not counted as a listed one.
    list.purgeAll();
    EXPECT_EQ(list.findDirectory("/data/music")->count(), 0u);
    EXPECT_EQ(list.findDirectory("!Incomplete Files")->count(), 0u);
    EXPECT_EQ(list.count(), 1u);
    // The records themselves are untouched (they live on this stack).
    EXPECT_STREQ(song.getName(), "????");
}

TEST(ShareList, ShareDatHoldsThePathsBackToBack) {
    TempDir dir;
    ShareList list;
    list.addDirectory("/data/music", true);
    list.addDirectory("/home/u/incoming", true);
    FileMeta partial;
    // Filing a record without a path brings the pseudo directory into being, so the byte
    // comparison also proves that it is not written to the file.
    list.addFile("", &partial);
    const std::string path = dir.file("share.dat");
    ASSERT_TRUE(list.save(path.c_str()));
    EXPECT_EQ(hexOf(dir.read("share.dat")), hexOf(shareDat({"/data/music", "/home/u/incoming"})));
    EXPECT_FALSE(dir.exists("share.dat.tmp"));

    ShareList back;
    back.load(path.c_str());
    EXPECT_EQ(pathsOf(back), pathsOf(list));

    ShareList empty;
    ASSERT_TRUE(empty.save(path.c_str()));
    EXPECT_EQ(dir.read("share.dat"), "");
}

TEST(ShareList, LoadingKeepsWhatWasReadBeforeDamage) {
    TempDir dir;
    // Each damaged case starts with whole strings, which must survive. The cut string announces 20
    // bytes but has 3, and the single byte is half of a two-byte length. An empty string or a
    // duplicate is skipped without a report.
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> paths;
        bool reported;
    } cases[] = {
        {"empty file", "", {}, false},
        {"good", shareDat({"/a", "/b"}), {"/a", "/b"}, false},
        {"empty string skipped", shareDat({"/a", "", "/b"}), {"/a", "/b"}, false},
        {"duplicate", shareDat({"/a", "/a/"}), {"/a"}, false},
        {"last string cut short", shareDat({"/a", "/b"}) + Bytes().u16(20).raw("/cc").s, {"/a", "/b"}, true},
        {"one byte left", shareDat({"/a"}) + "\x05", {"/a"}, true},
        {"reserved length", shareDat({"/a"}) + Bytes().u16(0xFFFF).s, {"/a"}, true},
    };
    for (const Case& c : cases) {
        // A new recorder for each case, so messages from one cannot count for the next. Damage is
        // reported as verbose output, never as an ordinary line.
        RecordingUI ui;
        ui.setVerbose(true);
        dir.write("share.dat", c.bytes);
        ShareList list;
        list.load(dir.file("share.dat").c_str());
        EXPECT_EQ(pathsOf(list), c.paths) << c.what;
        EXPECT_EQ(ui.verbose, c.reported ? "Error loading shared directory list.\n" : "") << c.what;
        EXPECT_TRUE(ui.lines.empty()) << c.what;
    }
    RecordingUI ui;
    ShareList none;
    none.load(dir.file("missing.dat").c_str());
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(ui.verbose + ui.andLog, "");
}

TEST(ShareList, AFailedSaveKeepsTheOldFile) {
    TempDir dir;
    dir.write("share.dat", shareDat({"/old"}));
    RecordingUI ui;
    ui.setVerbose(true);
    ShareList list;
    // A stored length has two bytes and so ends at 65,535; 70,000 characters cannot be written.
    // The save must then fail, leave the old contents in place and leave no temporary file behind.
    list.addDirectory(std::string(70'000, 'x').c_str(), false);  // too long to store
    EXPECT_FALSE(list.save(dir.file("share.dat").c_str()));
    EXPECT_EQ(ui.verbose, "**I4 error in ShareList::save()\n");
    EXPECT_EQ(dir.read("share.dat"), shareDat({"/old"}));
    EXPECT_FALSE(dir.exists("share.dat.tmp"));
}
