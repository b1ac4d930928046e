/*
 * Checks a tree of shared directories in which a node pairs a real path with an alias and carries
 * its own file records and child nodes. Tests that add children by path build real directories
 * under a temporary one, since paths are resolved on disk; tests of alias logic construct nodes
 * with an empty path instead. Records come from one helper that derives hash, size and time from a
 * single seed, so lookups and duplicates can be planned by choosing seeds. The tests keep their
 * trees local, but the incoming directory reader is shared by the whole process and has to be
 * reset by the test that sets it.
 */
#include "share/store/ShareTree.h"

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/records/MetaTag.h"
#include "core/records/TagIdTable.h"
#include "core/records/Service.h"
#include "core/xml/XMLNode.h"
#include "core/xml/XMLParser.h"
#include "i4min/file/i4_ram_file.h"
#include "share/records/FileMeta.h"
#include "share/search/ResultCallback.h"
#include "share/search/Search.h"
#include "share/search/SearchAnswer.h"
#include "share/search/SearchNode.h"
#include "share/store/ShareList.h"
#include "share/store/ShareTreeDownloads.h"
#include "share_test_util.h"
#include "TempDir.h"

namespace {

// A failed ASSERT leaves only this function, so the calling test carries on and may fail again
// further down.
void makeDir(const std::string& path) { ASSERT_EQ(0, ::mkdir(path.c_str(), 0755)) << path; }

// The path must not be empty, because back() has no character to look at then.
std::string withSlash(const std::string& path) { return path.back() == '/' ? path : path + "/"; }

// The real path of an existing directory, as the tree keeps it.
std::string canonical(const std::string& path) {
    char buffer[4096];
    // EXPECT is used because a failing ASSERT returns without a value, which a function returning
    // a string cannot do.
    EXPECT_NE(nullptr, ::realpath(path.c_str(), buffer)) << path;
    return withSlash(buffer);
}

// Everything but the name and path follows from the seed: seed 7 gives size 1007, time 1700000007
// and hash bytes 7, 8, 9 and so on. Two records with one seed therefore count as the same file by
// hash. The result is a bare new object that the caller must hand to an owner.
FileMeta* record(const char* name, uint8_t hashSeed, const char* localPath = "") {
    auto* r = new FileMeta();
    r->setName(name);
    r->setSize(1000 + hashSeed);
    r->setHash(patternHash(hashSeed));
    r->setModTime(1700000000 + hashSeed);
    r->setPath(localPath);
    return r;
}

// The root element is given the same fixed name on each call, so two results can differ only
// through what the tree itself writes.
std::string xmlText(ShareTree& tree) {
    XMLNode root("ShareTree");
    EXPECT_TRUE(tree.toXML(&root));
    i4_str text;
    root.writeToString(text);
    return text.c_str();
}

// Keeps the order of the children, so comparing the result checks their sequence as well as their
// names.
std::vector<std::string> aliasesOf(const ShareTree& node) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < node.childCount(); ++i) out.push_back(node.childAt(i)->alias().c_str());
    return out;
}

// A directory tree on disk: Music/{Rock,Jazz,.cache}, Video.
struct Disk {
    // Has to stay the first member: the paths below are initialised from it in declaration order,
    // and it is destroyed after them.
    TempDir dir;
    std::string music = dir.file("Music");
    std::string rock = music + "/Rock";
    std::string video = dir.file("Video");
    Disk() {
        makeDir(music);
        makeDir(rock);
        makeDir(music + "/Jazz");
        makeDir(music + "/.cache");
        makeDir(video);
    }
};

}  // namespace

// --- XML -------------------------------------------------------------------

TEST(ShareTreeXml, WrittenReadBackAndWrittenAgainIsByteForByte) {
    Disk disk;
    ShareTree tree;
    // The recursive add is what creates the Rock node that receives a record below; without it the
    // lookup by alias would find nothing.
    ShareTree* music = tree.addChild(disk.music.c_str(), "Music", true);
    // The ampersand and angle brackets must be escaped in the XML, and the quotes in the next file
    // name are carried through the hex text instead.
    ShareTree* video = tree.addChild(disk.video.c_str(), "Video & <Film>", false);
    music->add(record("a.mp3", 1, "/somewhere/a.mp3"));
    music->add(record("b \"quoted\".ogg", 2));
    video->add(record("c.avi", 3));
    music->findChildByAlias("Rock")->add(record("d.flac", 4));

    const std::string first = xmlText(tree);
    XMLParser parser;
    XMLNode* parsed = parser.parse(first.c_str());
    ASSERT_NE(nullptr, parsed);
    ShareTree back;
    ASSERT_TRUE(back.fromXML(parsed));
    EXPECT_EQ(first, xmlText(back));

    // What was read is the same tree.
    ASSERT_EQ((std::vector<std::string>{"Music", "Video & <Film>"}), aliasesOf(back));
    ShareTree* backMusic = back.findChildByAlias("Music");
    EXPECT_EQ(canonical(disk.music), backMusic->path().c_str());
    EXPECT_EQ(2u, backMusic->count());
    EXPECT_EQ(std::string("b \"quoted\".ogg"), backMusic->at(1)->getName());
    // The record with seed 4 was put into Rock, two levels down, so finding it from the root shows
    // that nested directories were read back with their records.
    ASSERT_NE(nullptr, back.findByHash(patternHash(4)));
    EXPECT_EQ(std::string("d.flac"), back.findByHash(patternHash(4))->getName());

    // The form itself: attributes, hex of the disk form (version byte 14).
    XMLNode* dirElement = parsed->getChildAt(0);
    EXPECT_STREQ("Directory", dirElement->getName());
    i4_str value;
    ASSERT_TRUE(dirElement->getAttr("Path", value));
    EXPECT_EQ(canonical(disk.music), value.c_str());
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // After the version byte 0E comes the record count as a little-endian 32-bit number: 02 00 00
    // 00 for the two files in Music.
    EXPECT_EQ(0, std::string(dirElement->getValue()).rfind("0E02000000", 0)) << dirElement->getValue();
    // The root holds no records itself, so its text is just the version byte and a count of zero.
    EXPECT_EQ("0E00000000", std::string(parsed->getValue()));
}

TEST(ShareTreeXml, ChildrenWithoutPathOrAliasAreDroppedAndALaterAliasReplaces) {
    const char* text =
        "<Root Path=\"/r/\" Alias=\"\">"
        "<Directory Path=\"/a/\" Alias=\"A\"><Directory Path=\"/a/x/\" Alias=\"X\"/></Directory>"
        "<Directory Path=\"/noalias/\"/>"
        "<Directory Alias=\"NoPath\"/>"
        "<Directory Path=\"/b/\" Alias=\"B\"/>"
        "<Directory Path=\"/a2/\" Alias=\"A\"/>"
        "<Other Path=\"/o/\" Alias=\"O\"/>"
        "</Root>";
    XMLParser parser;
    XMLNode* root = parser.parse(text);
    ASSERT_NE(nullptr, root);
    ShareTree tree;
    // Gives the tree something to lose, to show that reading replaces the old contents rather than
    // adding to them.
    tree.add(record("gone.txt", 9));
    EXPECT_TRUE(tree.fromXML(root));
    EXPECT_EQ(0u, tree.count());  // emptied first
    EXPECT_STREQ("/r/", tree.path().c_str());
    // The first A is added, then B; the second A removes the first and goes to the end, which
    // gives B, A. The elements lacking a path or alias and the one not named Directory add
    // nothing.
    EXPECT_EQ((std::vector<std::string>{"B", "A"}), aliasesOf(tree));
    EXPECT_STREQ("/a2/", tree.findChildByAlias("A")->path().c_str());
    // X was a child of the first A and went with it; the two are not merged.
    EXPECT_EQ(0u, tree.findChildByAlias("A")->childCount());
}

TEST(ShareTreeXml, DamagedRecordTextIsReportedAndTheRestStillRead) {
    // In the fourth case the count bytes FF FF FF 7F read as 0x7FFFFFFF with no data behind them,
    // so the count has to be checked against the remaining bytes. The last case announces one
    // record and supplies a single byte of it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not hex", "zz"},
        {"odd length", "0E0"},
        {"wrong version", "0D00000000"},
        {"count past the bytes", "0EFFFFFF7F"},
        {"record cut short", "0E0100000002"},
    };
    for (const auto& [what, hex] : cases) {
        SCOPED_TRACE(what);
        std::string text = "<Root Path=\"/r/\" Alias=\"R\">" + hex +
                           "<Directory Path=\"/a/\" Alias=\"A\"/></Root>";
        XMLParser parser;
        XMLNode* root = parser.parse(text.c_str());
        ASSERT_NE(nullptr, root);
        ShareTree tree;
        // False reports the damaged records only. The attributes and child directories are loaded
        // all the same, so a caller must not take false to mean an empty tree.
        EXPECT_FALSE(tree.fromXML(root));
        EXPECT_STREQ("R", tree.alias().c_str());
        EXPECT_EQ((std::vector<std::string>{"A"}), aliasesOf(tree));
    }
}

// --- building ----------------------------------------------------------------

TEST(ShareTree, SamePathAndAliasGiveOneChildAndAnotherAliasASecond) {
    Disk disk;
    ShareTree tree;
    ShareTree* a = tree.addChild(disk.music.c_str(), "Music", false);
    EXPECT_EQ(a, tree.addChild(disk.music.c_str(), "Music", false));
    // The added slash disappears when the path is resolved, so both spellings give the same stored
    // path.
    EXPECT_EQ(a, tree.addChild((disk.music + "/").c_str(), "MUSIC", false));  // alias case ignored
    // Path and alias together identify a child, so one directory can be shared under two names.
    ShareTree* b = tree.addChild(disk.music.c_str(), "Songs", false);
    EXPECT_NE(a, b);
    EXPECT_EQ(2u, tree.childCount());
}

TEST(ShareTree, PathsKeepTheirCaseAndDifferOnlyByIt) {
    TempDir dir;
    // Needs a file system that tells case apart; elsewhere the second mkdir would fail because the
    // name exists.
    makeDir(dir.file("Media"));
    makeDir(dir.file("media"));
    ShareTree tree;
    // Both children get the same alias, so only the case of the path can keep them apart.
    ShareTree* upper = tree.addChild(dir.file("Media").c_str(), "M", false);
    ShareTree* lower = tree.addChild(dir.file("media").c_str(), "M", false);
    EXPECT_NE(upper, lower);
    EXPECT_EQ(canonical(dir.file("Media")), upper->path().c_str());
    EXPECT_EQ(canonical(dir.file("media")), lower->path().c_str());
}

TEST(ShareTree, RecursiveAddSkipsHiddenDirectoriesAndNeverEntersADirectoryTwice) {
    Disk disk;
    // Links back up the tree: a walk by name would never end.
    ASSERT_EQ(0, ::symlink(disk.music.c_str(), (disk.rock + "/loop").c_str()));
    ASSERT_EQ(0, ::symlink(disk.rock.c_str(), (disk.music + "/Jazz/rock-again").c_str()));
    ShareTree tree;
    ShareTree* music = tree.addChild(disk.music.c_str(), "Music", true);

    std::set<std::string> aliases;
    for (uint32_t i = 0; i < music->childCount(); ++i) aliases.insert(music->childAt(i)->alias().c_str());
    EXPECT_EQ((std::set<std::string>{"Jazz", "Rock"}), aliases);

    // Nodes with the same resolved path collapse into one entry here, and the root's empty path is
    // not among them. That is why the set has 3 entries while the visitor below counts 6 nodes.
    std::set<i4_str> paths;
    tree.collectPaths(paths);
    // Music, Rock and Jazz: the links resolve to Music and Rock.
    EXPECT_EQ(3u, paths.size());
    EXPECT_TRUE(paths.count(i4_str(canonical(disk.rock).c_str())));
    uint32_t nodes = 0;
    struct Count : ShareTreeVisitor {
        uint32_t& n;
        explicit Count(uint32_t& n) : n(n) {}
        void visit(ShareTree&) override { ++n; }
    } counter(nodes);
    tree.visit(counter);
    // The root, Music, Rock, Jazz and one node per link, whichever of Rock
    // and Jazz is listed first: no directory is walked twice.
    EXPECT_EQ(6u, nodes);
}

TEST(ShareTree, SetParentMovesANodeButNeverIntoItsOwnSubtree) {
    ShareTree root;
    // Passing a parent to the constructor attaches the node at once, and the empty path keeps the
    // disk out of it.
    auto* a = new ShareTree("", "A", &root);
    auto* b = new ShareTree("", "B", a);
    // B is already below A, so accepting this would cut both off from the root and leave them as
    // each other's parent.
    a->setParent(b);  // refused
    EXPECT_EQ(&root, a->parent());
    b->setParent(&root);
    // B has left A's list and stands after A, since a moved node is appended to its new parent.
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), aliasesOf(root));
    EXPECT_EQ(0u, a->childCount());
}

TEST(ShareTree, RemovePathDeletesTheFirstMatchingSubtreeDepthFirst) {
    Disk disk;
    ShareTree tree;
    ShareTree* music = tree.addChild(disk.music.c_str(), "Music", true);
    tree.addChild(disk.video.c_str(), "Video", false);
    EXPECT_TRUE(tree.removePath(canonical(disk.rock).c_str()));
    // Only the matching subtree was deleted, so the pointer to its parent is still valid.
    EXPECT_EQ(nullptr, music->findChildByAlias("Rock"));
    EXPECT_TRUE(tree.removePath(disk.video.c_str()));  // without the trailing '/'
    // The same call succeeded a line earlier; with the node gone there is nothing left to match,
    // which is reported as false.
    EXPECT_FALSE(tree.removePath(disk.video.c_str()));
    EXPECT_EQ((std::vector<std::string>{"Music"}), aliasesOf(tree));
}

// --- virtual paths -------------------------------------------------------------

TEST(ShareTreeVirtual, ResolvingIgnoresSlashStyleAndOuterSlashes) {
    ShareTree root;
    auto* music = new ShareTree("", "Music", &root);
    auto* rock = new ShareTree("", "Rock", music);
    struct Case {
        const char* text;
        ShareTree* expected;
    } cases[] = {
        {"Music/Rock", rock},   {"/Music/Rock/", rock}, {"Music\\Rock", rock}, {"\\Music\\Rock\\\\", rock},
        {"/", &root},           {"", &root},            {"Music", music},      {"Music/Jazz", nullptr},
        {"music/Rock", nullptr},
    };
    // Aliases must match in case here, so "music/Rock" finds nothing, and an empty text or a lone
    // slash means the root itself. The path-creating call tested next is more lenient about case.
    for (const Case& c : cases) EXPECT_EQ(c.expected, root.resolveVirtualPath(c.text)) << c.text;

    i4_str alias;
    rock->fullAlias(alias);
    EXPECT_STREQ("Music/Rock", alias.c_str());
    std::set<i4_str> virtualPaths;
    root.collectVirtualPaths("peer:", virtualPaths);
    // The prefix is put in front unchanged and each alias is followed by a slash, so the root
    // contributes the bare prefix.
    EXPECT_EQ((std::set<i4_str>{"peer:", "peer:Music/", "peer:Music/Rock/"}), virtualPaths);
}

TEST(ShareTreeVirtual, CreateFollowsAliasesThenMakesTheRestBelowARealDirectory) {
    Disk disk;
    ShareTree root;
    ShareTree* music = root.addChild(disk.music.c_str(), "Music", true);

    i4_str real;
    LL nodes;
    ASSERT_TRUE(root.createVirtualPath("music/rock/New Album/CD1", real, nodes));
    // The existing part is followed without regard to case; the real path
    // keeps the case of the segments.
    ShareTree* rock = music->findChildByAlias("Rock");
    EXPECT_EQ(canonical(disk.rock) + "New Album/CD1/", real.c_str());
    // The list starts with the existing node the new ones hang from, followed by the new ones from
    // the outside in: Rock, New Album, CD1.
    ASSERT_EQ(3u, nodes.count());
    EXPECT_EQ(rock, nodes.getAt(0));
    auto* album = static_cast<ShareTree*>(nodes.getAt(1));
    auto* cd = static_cast<ShareTree*>(nodes.getAt(2));
    EXPECT_STREQ("New Album", album->alias().c_str());
    EXPECT_EQ(rock, album->parent());
    EXPECT_EQ(album, cd->parent());
    EXPECT_EQ(cd, root.resolveVirtualPath("Music/Rock/New Album/CD1"));

    // Again: everything exists, nothing more is made.
    LL again;
    i4_str real2;
    ASSERT_TRUE(root.createVirtualPath("Music/Rock/New Album/CD1", real2, again));
    // The existing starting node is listed only when something is made below it, so an empty list
    // means that the whole path was already there.
    EXPECT_EQ(0u, again.count());
    EXPECT_EQ(1u, rock->childCount());
}

TEST(ShareTreeVirtual, CreateMakesNothingWithoutARealDirectoryOrForDotSegments) {
    Disk disk;
    ShareTree root;
    // Added without recursion, so Music begins with no children and any node made by mistake would
    // show in the final counts.
    root.addChild(disk.music.c_str(), "Music", false);
    struct Case {
        const char* text;
        bool result;
    } cases[] = {
        {"Other/x", true},  // the root has no directory
        {"Music/../../etc", false},
        {"Music/./x", false},
        {"Music/a\\..\\b", false},
        {"Music/..", false},
    };
    for (const Case& c : cases) {
        i4_str real;
        LL nodes;
        // True does not mean that something was made: "Other/x" returns true with no nodes and no
        // real path. Callers have to look at those two results to tell.
        EXPECT_EQ(c.result, root.createVirtualPath(c.text, real, nodes)) << c.text;
        EXPECT_EQ(0u, nodes.count()) << c.text;
        EXPECT_TRUE(real.isEmpty()) << c.text;
    }
    // Catches nodes left over from a rejected path. In "Music/a\..\b" the segment "a" comes before
    // the dots, so the whole path must be judged before its first node is made.
    EXPECT_EQ(0u, root.findChildByAlias("Music")->childCount());
    EXPECT_EQ(1u, root.childCount());
}

// --- directory state -------------------------------------------------------------

TEST(ShareTreeState, PruneDropsGoneLeavesAndKeepsNodesWithChildren) {
    TempDir dir;
    for (const char* d : {"gone", "gone-parent", "kept"}) makeDir(dir.file(d));
    TempDir other;
    ShareTree root;
    ShareTree* gone = root.addChild(dir.file("gone").c_str(), "gone", false);
    ShareTree* goneParent = root.addChild(dir.file("gone-parent").c_str(), "gp", false);
    // The child lives in a separate temporary directory, so it still exists after its parent's
    // directory is removed.
    goneParent->addChild(other.path().c_str(), "child", false);
    root.addChild(dir.file("kept").c_str(), "kept", false);
    ASSERT_NE(nullptr, gone);
    // The directories can be removed only now, because adding a child resolves its path and needs
    // the directory to be there.
    ASSERT_EQ(0, ::rmdir(dir.file("gone").c_str()));
    ASSERT_EQ(0, ::rmdir(dir.file("gone-parent").c_str()));

    // The result speaks for the node itself: false tells that the root still has children and must
    // be kept, while the gone leaf below it has been deleted.
    EXPECT_FALSE(root.pruneEmpty());
    EXPECT_EQ((std::vector<std::string>{"gp", "kept"}), aliasesOf(root));
    EXPECT_EQ(1u, goneParent->childCount());

    // A leaf without a directory, and an empty root without a path, prune.
    ShareTree lone;
    EXPECT_TRUE(lone.pruneEmpty());
}

TEST(ShareTreeState, FingerprintFollowsFileChangesButNotReads) {
    // Setting a file's times moves its change time (whole seconds) to now:
    // the steps below that must leave the fingerprint alone begin right
    // after a second has turned, so they all fall within one.
    const time_t start = ::time(nullptr);
    while (::time(nullptr) == start) {
    }
    TempDir dir;
    dir.write("a.bin", "abc");
    dir.write("b.bin", "defg");
    ShareTree root;
    ShareTree* node = root.addChild(dir.path().c_str(), "d", false);
    EXPECT_FALSE(node->isUnchanged());  // nothing stored yet

    Hash128 first;
    ASSERT_TRUE(node->computeDirHash(first));
    EXPECT_FALSE(first.isNull());
    node->setFingerprint(first);
    EXPECT_TRUE(node->isUnchanged());

    // A different access time alone changes nothing.
    struct timespec times[2] = {{12345, 0}, {0, UTIME_OMIT}};
    // The first entry sets the access time to 12345; UTIME_OMIT in the second leaves the
    // modification time alone.
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, dir.file("a.bin").c_str(), times, 0));
    EXPECT_TRUE(node->isUnchanged());

    // New content does; the stored value is dropped.
    dir.write("a.bin", "abcdef");
    // The content grew from 3 to 6 bytes, so the file differs in size even if both writes fall
    // within the same second.
    EXPECT_FALSE(node->isUnchanged());
    EXPECT_TRUE(node->fingerprint().isNull());
    // A mismatch has cleared the stored value, so asking again does not give true for the new
    // state; a new fingerprint has to be computed and stored first.
    EXPECT_FALSE(node->isUnchanged());

    ShareTree missing;
    Hash128 none;
    // A node without a path has no directory to read, so the call fails and leaves the hash null.
    EXPECT_FALSE(missing.computeDirHash(none));
    EXPECT_TRUE(none.isNull());
}

namespace {

// Keeps ownership of its records and lends each one to the callback by reference, so a receiver
// that wants to hold on to one has to copy it.
struct FakeDownloads : ShareTreeDownloads {
    std::vector<std::pair<std::string, std::unique_ptr<FileMeta>>> partials;
    void forEachPartialFile(const PartialFn& fn) override {
        for (auto& [dir, rec] : partials) fn(dir.c_str(), *rec);
    }
};

}  // namespace

TEST(ShareTreeState, RefreshTakesCopiesOfDownloadsBoundForTheDirectory) {
    Disk disk;
    ShareTree root;
    ShareTree* music = root.addChild(disk.music.c_str(), "Music", true);
    music->add(record("shared.mp3", 1, "/x/shared.mp3"));
    // An empty local path marks a record as one taken from the downloads, so the refresh discards
    // it, while shared.mp3 has a path and stays.
    music->add(record("stale-download.mp3", 2));
    music->findChildByAlias("Rock")->add(record("in-child.mp3", 3, "/x/in-child.mp3"));

    FakeDownloads downloads;
    // Named without the trailing '/', and through a link: same directory.
    ASSERT_EQ(0, ::symlink(disk.music.c_str(), disk.dir.file("music-link").c_str()));
    downloads.partials.emplace_back(disk.dir.file("music-link"), std::unique_ptr<FileMeta>(record("new.mp3", 4, "/tmp/part")));
    // Has the same seed as the record in Rock, so its hash is already known below Music and it
    // must not be added, although the names differ.
    downloads.partials.emplace_back(disk.music, std::unique_ptr<FileMeta>(record("dup.mp3", 3, "/tmp/part2")));
    downloads.partials.emplace_back(disk.video, std::unique_ptr<FileMeta>(record("video.avi", 5)));

    music->refreshFromDownloads(&downloads);
    // The stale record goes, new.mp3 comes in, dup.mp3 is known by hash and video.avi is bound for
    // another directory: shared.mp3 and new.mp3 remain.
    ASSERT_EQ(2u, music->count());
    EXPECT_EQ(std::string("shared.mp3"), music->at(0)->getName());
    EXPECT_EQ(std::string("new.mp3"), music->at(1)->getName());
    // The source record has "/tmp/part" as its path, but the copy must have none, or the next
    // refresh would take it for a shared file and keep it.
    EXPECT_TRUE(music->at(1)->getPath().isEmpty());
    EXPECT_NE(downloads.partials[0].second.get(), music->at(1));  // a copy

    // A second refresh replaces the download copies instead of piling them up.
    music->refreshFromDownloads(&downloads);
    EXPECT_EQ(2u, music->count());

    music->clearMarks(true);
    EXPECT_TRUE(music->at(0)->getPath().isEmpty());
    // Seed 3 is the record in Rock, so the paths are cleared in the child directories too.
    EXPECT_TRUE(music->findByHash(patternHash(3))->getPath().isEmpty());
}

TEST(ShareTree, LookupsSearchTheOwnListFirstThenTheChildrenInOrder) {
    ShareTree root;
    auto* a = new ShareTree("", "A", &root);
    auto* b = new ShareTree("", "B", &root);
    auto* a1 = new ShareTree("", "A1", a);
    FileMeta* inA1 = record("same.txt", 7);
    a1->add(inA1);
    // Equal in name, size, time and hash to the record in A1, so only the search order decides
    // which one is found.
    b->add(record("same.txt", 7));
    root.add(record("top.txt", 8));

    ShareTree* owner = nullptr;
    // The root's own list holds just seed 8, so the search moves on to A, goes down to A1 and
    // finds the record there before it gets to B.
    EXPECT_EQ(inA1, root.findByHashWithOwner(patternHash(7), owner));
    EXPECT_EQ(a1, owner);
    EXPECT_EQ(inA1, root.findByName("same.txt"));
    EXPECT_EQ(inA1, root.findBySizeTimeName(1007, 1700000007, "same.txt"));
    EXPECT_EQ(root.at(0), root.findByHash(patternHash(8)));
    EXPECT_EQ(nullptr, root.findByHashWithOwner(patternHash(99), owner));
    // The variable still pointed to A1 from the earlier hit, so a miss has to reset it.
    EXPECT_EQ(nullptr, owner);
}

// --- search answers -------------------------------------------------------------

namespace {

// Takes ownership of each entry it is given and frees them when it goes out of scope.
struct Collect : ResultCallback {
    std::vector<std::unique_ptr<Service>> entries;
    void onResult(Service* entry) override { entries.emplace_back(entry); }
};

std::string tagText(const Service& s, const char* name) {
    char buffer[300];
    return s.getTagText(name, buffer, sizeof buffer);
}

}  // namespace

TEST(ShareTreeSearch, AnswersCarryNoLocalPathAndMarkConnectedAskers) {
    FileList files;
    FileMeta* song = record("song one.mp3", 1, "/home/secret/music/song one.mp3");
    // Puts the private directory in a second place, a tag, so that clearing the path field alone
    // would not be enough to pass.
    song->setOrAddTag("\xFE" "localpath", "/home/secret/music", TAG_STRING);
    FileMeta* other = record("other.txt", 2, "/home/secret/music/other.txt");
    files.add(song);
    files.add(other);
    const Hash128 target = patternHash(0x40);

    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected);
        Search search;
        // Matches the first name and not "other.txt", so exactly one answer is expected.
        search.addNode(new SN_FindStr("song"), SEARCH_OR);
        Collect got;
        answerSearchFromFiles(files, "Music/Rock", &search, target, connected, got);
        ASSERT_EQ(1u, got.entries.size());
        Service& entry = *got.entries[0];
        // An answer carries two identifiers: the hash that was searched for and, as its
        // description, the hash of the file found.
        EXPECT_EQ(target, entry.serviceId);
        EXPECT_EQ(patternHash(1), entry.descId);
        EXPECT_EQ("song one.mp3", tagText(entry, specialTagName(TAGID_NAME)));
        EXPECT_EQ("Music/Rock/song one.mp3", tagText(entry, "path_passthrough"));
        EXPECT_EQ(connected, entry.findTag("Available") != nullptr);

        WriteStream wire;
        ASSERT_TRUE(entry.toWire(&wire));
        // Searching the serialized bytes covers whatever field might carry the local directory,
        // not just the tags checked above.
        EXPECT_EQ(std::string::npos, wire.bytes().find("/home/secret")) << hexOf(wire.bytes());
    }
    // Answering works on the list without taking its records, so they are still here to be deleted
    // by the test.
    EXPECT_EQ(2u, files.count());  // the list itself is left as it was
    files.deleteAll();
}

namespace {

// The reader is a plain function and cannot capture a local variable, so the test passes the
// directory through this one.
std::string incomingForTest;
i4_str readIncoming() { return i4_str(incomingForTest.c_str()); }

}  // namespace

TEST(ShareTree, CanonicalPathResolvesLinksKeepsCaseAndFallsBackToTheIncomingDirectory) {
    Disk disk;
    ASSERT_EQ(0, ::symlink(disk.music.c_str(), disk.dir.file("Link").c_str()));
    EXPECT_EQ(canonical(disk.music), ShareTree::canonicalPath(disk.dir.file("Link").c_str()).c_str());
    EXPECT_EQ(canonical(disk.music), ShareTree::canonicalPath((disk.music + "/").c_str()).c_str());

    const std::string missing = disk.dir.file("Missing");
    // Expects that no reader is installed yet, which holds only if other tests remove theirs.
    EXPECT_STREQ("", ShareTree::canonicalPath(missing.c_str()).c_str());  // no incoming directory
    incomingForTest = "/srv/In\\Coming";
    ShareList::setIncomingDirReader(readIncoming);
    // Backslashes become slashes and a closing slash is added, while the directory itself does not
    // have to exist.
    EXPECT_STREQ("/srv/In/Coming/", ShareTree::canonicalPath(missing.c_str()).c_str());
    ShareTree node(missing.c_str(), "x", nullptr);
    EXPECT_STREQ("/srv/In/Coming/", node.path().c_str());
    // An empty path stays empty even with a reader installed; the fallback is for paths that were
    // given but cannot be resolved.
    ShareTree empty("", "x", nullptr);
    EXPECT_STREQ("", empty.path().c_str());
    // The reader outlives this test, and later tests would otherwise get the incoming directory
    // for unresolved paths.
    ShareList::setIncomingDirReader(nullptr);
}
