// The share store: sharing directories through the hasher, "known.met" and
// its reuse after a restart, the old-format rule, sharing and unsharing
// trees, the store's messages, priorities and upload statistics.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>

#include "StoreTestKit.h"
#include "core/lists/LL.h"
#include "core/records/MetaTag.h"
#include "core/records/TagIdTable.h"
#include "i4min/file/i4_path.h"
#include "share/hash/HashMessages.h"
#include "share/records/KnownFileList.h"
#include "share/store/ShareList.h"
#include "share/store/ShareMessages.h"

using namespace storekit;

namespace {

struct SharedFile {
    std::string name;
    std::string content;
};

// Little-endian, low byte first: le32(1) is 01 00 00 00.
std::string le32(uint32_t v) { return Bytes().u32(v).s; }
std::string le64(uint64_t v) { return Bytes().u64(v).s; }

// A special tag in the disk form: type, the one-byte id as a u16-length
// name, the value.
std::string specialString(uint8_t id, const std::string& text) {
    // specialString(1, "one.bin") gives 02 01 00 01 07 00 and then the seven letters. The literal
    // needs its explicit length of 3, since its zero byte would end it early. The text length is
    // written as one byte and a zero, so the text must stay under 256 bytes.
    return std::string("\x02\x01\x00", 3) + static_cast<char>(id) + static_cast<char>(text.size()) +
           '\0' + text;
}
// specialInt(2, 486'401) gives 03 01 00 02 and then 01 6C 07 00.
std::string specialInt(uint8_t id, uint32_t value) {
    return std::string("\x03\x01\x00", 3) + static_cast<char>(id) + le32(value);
}

// Keeps the list's order, so comparisons with more than one name depend on it. Each record must
// have a name.
std::vector<std::string> namesOf(const FileList& list) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < list.count(); ++i) names.push_back(list.at(i)->nameOrNull());
    return names;
}

std::vector<std::string> sharedDirectories(BCPAccessGateway& store) {
    std::vector<std::string> paths;
    // The iterator takes a non-const list, hence the cast; nothing is changed through it. The
    // paths are copied, so the result stays valid when the store's list changes.
    LLIterator it(const_cast<LL&>(store.shareList().directories()));
    while (it.hasNext()) paths.push_back(static_cast<ShareDirectory*>(it.next())->path().c_str());
    return paths;
}

class ShareStore : public StoreFixture {};

}  // namespace

// Checks the test kit's own MD4 against known answers: empty input, three bytes, and 80 bytes,
// which do not fit in one 64-byte block.
TEST(ReferenceMD4, MatchesTheRfcVectors) {
    EXPECT_EQ(referenceMD4("").toHexString(), "31d6cfe0d16ae931b73c59d7e0c089c0");
    EXPECT_EQ(referenceMD4("abc").toHexString(), "a448017aaf21d8525fc10ae87aa6729d");
    EXPECT_EQ(referenceMD4("12345678901234567890123456789012345678901234567890123456789012345678901234567890")
                  .toHexString(),
              "e33b4ddc9c38f2199c3e7b164fcc0536");
}

TEST_F(ShareStore, SharingADirectoryHashesEveryFileAsTheSchemeSays) {
    // Sizes on and just past the boundaries: 486,400 bytes make one crumb, and 9,728,000 is twenty
    // of them. 30,000,000 bytes end in an incomplete crumb, the 62nd.
    const std::vector<size_t> sizes = {0, 1, 486'400, 486'401, 9'728'000, 9'728'001, 30'000'000};
    std::vector<SharedFile> files;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // The size in the name and a different seed for each file keep both names and hashes
        // distinct, so each lookup below can match one file only.
        files.push_back({"f" + std::to_string(sizes[i]) + ".dat", contentOf(sizes[i], static_cast<uint32_t>(i))});
        writeBytes(dataFile(files.back().name), files.back().content);
    }

    ASSERT_TRUE(store->shareDirectory(data.path().c_str(), nullptr, false));
    // The hasher's results reach the store as queued messages. This call waits for the hasher and
    // runs the queue; before it, the shared files cannot be relied on.
    finishHashing();

    ASSERT_EQ(store->sharedFiles().count(), files.size());
    for (const SharedFile& f : files) {
        SCOPED_TRACE(f.name);
        const ReferenceHashes expected = referenceHashes(f.content);
        FileMeta* shared = store->sharedFiles().findByName(f.name.c_str());
        // An assertion and not an expectation, since the lines below dereference the record.
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(shared->getHash(), expected.file);
        EXPECT_EQ(shared->getSize(), f.content.size());
        EXPECT_EQ(shared->partHashes(), expected.parts);
        EXPECT_EQ(shared->crumbHashes(), expected.crumbs);
        EXPECT_STREQ(shared->getPath().c_str(), dataFile(f.name).c_str());
        EXPECT_EQ(shared->getModTime(), modTimeOf(dataFile(f.name)));
        EXPECT_NE(store->knownFiles().findByHash(expected.file), nullptr);
        // Every shared file is filed under its directory and published.
        EXPECT_NE(store->shareList().findDirectory(data.path().c_str())->findByHash(expected.file), nullptr);
    }
    EXPECT_EQ(publisher.published.size(), files.size());
    // The published copies lost their local tags.
    for (const auto& record : publisher.published) {
        EXPECT_EQ(record->findTag(BCPAccessGateway::kSentTag), nullptr);
        EXPECT_EQ(record->findTagById(TAGID_PRIORITY), nullptr);
    }
    // The shared copies carry them.
    FileMeta* any = store->sharedFiles().at(0);
    EXPECT_NE(any->findTag(BCPAccessGateway::kSentTag), nullptr);
    EXPECT_NE(any->findTagById(TAGID_PRIORITY), nullptr);
}

TEST_F(ShareStore, KnownMetHoldsTheRecordInItsDiskForm) {
    const std::string content = contentOf(486'401, 7);
    writeBytes(dataFile("one.bin"), content);
    // A fixed time makes the whole file predictable. It is stored low byte first, as B2 A1 00 5F.
    setModTime(dataFile("one.bin"), 0x5F00A1B2);

    ASSERT_TRUE(store->shareDirectory(data.path().c_str(), nullptr, false));
    finishHashing();
    store->save();

    const ReferenceHashes ref = referenceHashes(content);
    ASSERT_EQ(ref.crumbs.size(), 2u);
    // 486,401 bytes are one more than a crumb, so two crumb hashes follow the tags. The tag count
    // of 4 covers ids 1 to 4; the sent and priority tags that shared copies carry are not written.
    const std::string expected =
        std::string("\x0e", 1) + le32(1) +                                        // list: version, count
        std::string("\x02", 1) + le32(0x5F00A1B2) +                                // record: version, time
        std::string(reinterpret_cast<const char*>(ref.file.data()), 16) +          // file hash
        le32(4) + specialString(1, "one.bin") + specialInt(2, 486'401) +          // tags
        specialString(3, "Pro") + specialString(4, "bin") +
        std::string("\x01", 1) + le64(ref.crumbs[0]) + le64(ref.crumbs[1]);     // crumbs (one part: no part list)
    EXPECT_EQ(readBytes(settings.file("known.met")), expected);
    // One save() writes both files, the known records and the directory list.
    EXPECT_TRUE(settings.exists("share.dat"));
}

TEST_F(ShareStore, ARestartSharesFromKnownMetAndRehashesOnlyAChangedFile) {
    RecordingShareUI shareUI;
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
    for (size_t i = 0; i < names.size(); ++i) {
        writeBytes(dataFile(names[i]), contentOf(600'000 + i, static_cast<uint32_t>(i)));
        setModTime(dataFile(names[i]), 1'600'000'000 + static_cast<int64_t>(i));
    }
    ASSERT_TRUE(store->shareDirectory(data.path().c_str(), nullptr, false));
    finishHashing();
    EXPECT_EQ(shareUI.hashing.size(), 4u);  // three names, then "None."
    // Kept by value, because the restart below replaces the store and its records.
    const Hash128 oldA = store->sharedFiles().findByName("a.txt")->getHash();

    // a.txt gets other bytes with the same size, time and name: it must be
    // shared from "known.met" without being read. c.txt really changes.
    writeBytes(dataFile("a.txt"), contentOf(600'000, 99));
    setModTime(dataFile("a.txt"), 1'600'000'000);
    const std::string newC = contentOf(700'000, 5);
    writeBytes(dataFile("c.txt"), newC);
    setModTime(dataFile("c.txt"), 1'700'000'000);

    // Drops the names of the first pass, so that what is recorded next comes from the restart
    // alone.
    shareUI.hashing.clear();
    restart();
    finishHashing();

    EXPECT_EQ(shareUI.hashing, (std::vector<std::string>{"c.txt", "None."}));
    ASSERT_EQ(store->sharedFiles().count(), 3u);
    // The bytes on disk have changed, yet the old hash stands, because a file is recognised by
    // size, time and name. This is the proof that a.txt was not read again.
    EXPECT_EQ(store->sharedFiles().findByName("a.txt")->getHash(), oldA);
    EXPECT_EQ(store->sharedFiles().findByName("c.txt")->getHash(), referenceHashes(newC).file);
    // The record in "known.met" has no path among its tags, so the path seen here must have been
    // filled in when the directory was scanned.
    EXPECT_STREQ(store->sharedFiles().findByName("b.txt")->getPath().c_str(), dataFile("b.txt").c_str());
    // The old c.txt stays known; the new one joins it.
    EXPECT_EQ(store->knownFiles().count(), 4u);
}

TEST_F(ShareStore, AKnownMetWhoseFirstLargeRecordLacksCrumbsIsDiscarded) {
    // The hash pattern is seeded with the low byte of the size. Within each case below these bytes
    // differ (100, 64 and 128 in the first), so the records have different hashes.
    auto record = [](const char* name, uint32_t size, bool crumbs) {
        auto* r = new FileMeta();
        r->setName(name);
        r->setSize(size);
        r->setHash(patternHash(static_cast<uint8_t>(size)));
        if (crumbs) {
            // A hash set read back from bytes carries the crumbs.
            std::string set;
            // Rounds up: 1,000,000 bytes give 3 crumbs and 2,000,000 give 5. The values are just
            // 1, 2, 3 and so on, since the test asks whether crumbs are there, not whether they
            // fit any content.
            const uint32_t k = static_cast<uint32_t>((size + 486'399) / 486'400);
            set.push_back('\x01');
            for (uint32_t i = 0; i < k; ++i) set += le64(i + 1);
            ReadStream in(set);
            EXPECT_TRUE(r->readHashSet(&in));
        }
        return r;
    };
    struct Case {
        const char* name;
        std::vector<std::tuple<const char*, uint32_t, bool>> records;
        bool kept;
    };
    // The first record over 486,400 bytes decides for the whole file. In the second case l2 lacks
    // crumbs but is kept, because l1 came first and has them. A record of exactly 486,400 bytes
    // does not count as large.
    const std::vector<Case> cases = {
        {"first large lacks crumbs", {{"s", 100, false}, {"l1", 1'000'000, false}, {"l2", 2'000'000, true}}, false},
        {"first large has crumbs", {{"l1", 1'000'000, true}, {"l2", 2'000'000, false}}, true},
        {"only small records", {{"s1", 100, false}, {"s2", 486'400, false}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder serves all cases, so an "Old known.met" from one would otherwise be found
        // again in the next.
        ui.lines.clear();
        {
            KnownFileList known;
            for (const auto& [name, size, crumbs] : c.records) known.add(record(name, size, crumbs));
            ASSERT_TRUE(known.save(settings.file("known.met").c_str()));
        }
        KnownFileList loaded;
        EXPECT_EQ(loaded.load(settings.file("known.met").c_str()), c.kept);
        // A refused file leaves nothing behind, not even the small record that was read before the
        // large one.
        EXPECT_EQ(loaded.count(), c.kept ? c.records.size() : 0u);
        const bool old = std::find(ui.lines.begin(), ui.lines.end(), "Old known.met") != ui.lines.end();
        EXPECT_EQ(old, !c.kept);
    }
}

TEST_F(ShareStore, ALoadFilesEachRecordInTheLookupIndexOnce) {
    auto record = [](const char* name, uint32_t size, uint8_t seed) {
        auto* r = new FileMeta();
        r->setName(name);
        r->setSize(size);
        r->setModTime(1000 + seed);
        r->setHash(patternHash(seed));
        return r;
    };
    const std::string path = settings.file("known.met");
    {
        KnownFileList known;
        for (uint8_t i = 1; i <= 3; ++i) known.add(record("f", 100u * i, i));
        ASSERT_TRUE(known.save(path.c_str()));
    }
    // The main file damaged: the backup is read after the main file's
    // records are dropped; only what is kept is filed, once each, after the
    // record the list held before.
    settings.write("known.met.bak", readBytes(path));
    // The header promises five records, but the bytes end inside the first, so reading the main
    // file must fail and the backup is used.
    settings.write("known.met", std::string("\x0e\x05\x00\x00\x00\x02\x01", 7));
    KnownFileList known;
    known.add(record("held", 7, 9));
    // The held record has been counted already, so the difference measures the load alone. Three
    // insertions for three kept records mean that nothing from the damaged file was indexed and
    // nothing was indexed twice.
    const uint64_t before = known.indexInsertions();
    ASSERT_TRUE(known.load(path.c_str()));
    EXPECT_EQ(known.count(), 4u);
    EXPECT_EQ(known.indexInsertions() - before, 3u);
    for (uint8_t i = 1; i <= 3; ++i) {
        FileMeta* found = known.findBySizeTimeName(100u * i, 1000 + i, "f");
        ASSERT_NE(found, nullptr) << int(i);
        // Both lookups must lead to the same record, not to two with equal contents.
        EXPECT_EQ(known.findByHash(patternHash(i)), found);
    }
    // The record added before the load keeps its place at the front and can still be found by its
    // hash.
    EXPECT_EQ(known.findByHash(patternHash(9)), known.at(0));
}

TEST(KnownFileIndex, LookupsAnswerWhatAWalkOfTheListAnswers) {
    // Few names, sizes, times and hashes, so that keys and hashes repeat and
    // updates move records between keys; every lookup is checked against a
    // walk of the same records.
    std::mt19937 random(7);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const char* names[] = {"a", "b", "c"};
    // Three names, two sizes and two times give 12 keys, and there are 6 hashes. Over 400 steps
    // both are bound to repeat, and equal hashes turn up under different keys.
    auto make = [&] {
        auto* r = new FileMeta();
        r->setName(names[pick(3)]);
        r->setSize(static_cast<uint32_t>(1 + pick(2)));
        r->setModTime(100 + pick(2));
        r->setHash(patternHash(static_cast<uint8_t>(pick(6))));
        return r;
    };
    KnownFileList known;
    for (int step = 0; step < 400; ++step) {
        std::unique_ptr<FileMeta> offer(make());
        // add() takes the record over, so it is given a copy of its own. addOrUpdate() must not
        // keep the pointer, because the offer is deleted at the end of the step.
        if (pick(2) == 0) known.add(new FileMeta(*offer));
        else known.addOrUpdate(offer.get());
        for (int h = 0; h < 6; ++h) {
            FileMeta* walk = nullptr;
            // The walk stops at the first match, so among records with the same hash the index
            // must answer the one that comes first in the list.
            for (uint32_t i = 0; i < known.count() && !walk; ++i)
                if (known.at(i)->getHash() == patternHash(static_cast<uint8_t>(h))) walk = known.at(i);
            ASSERT_EQ(known.findByHash(patternHash(static_cast<uint8_t>(h))), walk) << step;
        }
        for (const char* name : names)
            for (uint32_t size = 1; size <= 2; ++size)
                for (int64_t time = 100; time <= 101; ++time) {
                    FileMeta* walk = nullptr;
                    for (uint32_t i = 0; i < known.count() && !walk; ++i)
                        if (known.at(i)->matchesFile(size, time, name)) walk = known.at(i);
                    // Compares pointers, not contents. After an update has changed a record's
                    // size, time or name, its old key must stop finding it and its new key must
                    // find it, again in list order.
                    ASSERT_EQ(known.findBySizeTimeName(size, time, name), walk) << step << name << size << time;
                }
    }
}

TEST_F(ShareStore, AnOldKnownMetMakesEveryFileHashedAgain) {
    writeBytes(dataFile("big.dat"), contentOf(1'000'000, 1));
    {
        KnownFileList known;
        auto* old = new FileMeta();
        old->setName("big.dat");
        old->setSize(1'000'000);
        old->setModTime(modTimeOf(dataFile("big.dat")));
        // Name, size and time all match the file on disk, so this record would normally spare the
        // hashing. What it lacks is crumbs, and at 1,000,000 bytes it is large enough for that to
        // discard the list.
        known.add(old);
        ASSERT_TRUE(known.save(settings.file("known.met").c_str()));
    }
    RecordingShareUI shareUI;
    store->shareList().addDirectory(data.path().c_str(), true);
    store->shareList().save(settings.file("share.dat").c_str());
    // The old store has to be gone before the new one is built. Assigning directly would construct
    // the second while the first still exists, with both on the same publisher and hasher.
    store.reset();
    store = std::make_unique<BCPAccessGateway>(&publisher, &hasher);
    store->load();
    finishHashing();
    EXPECT_TRUE(ui.printed("Old known.met"));
    // The file went through the hasher, so the record without crumbs was not used.
    EXPECT_EQ(shareUI.hashing.front(), "big.dat");
    ASSERT_EQ(store->sharedFiles().count(), 1u);
    EXPECT_TRUE(store->sharedFiles().at(0)->hasCrumbHashes());
}

// No "known.met" exists in the settings directory here, as on a first start. That is not an error,
// so neither log may receive anything.
TEST_F(ShareStore, AMissingKnownMetLoadsNothingSilently) {
    store->load();
    finishHashing();
    EXPECT_EQ(store->knownFiles().count(), 0u);
    EXPECT_TRUE(ui.lines.empty());
    EXPECT_TRUE(ui.andLog.empty());
}

TEST_F(ShareStore, ADamagedKnownMetIsReportedAndLeavesTheListEmpty) {
    // The list claims five records and breaks off inside the first. With no backup beside it, the
    // load has nothing to fall back on.
    settings.write("known.met", std::string("\x0e\x05\x00\x00\x00\x02\x01", 7));
    store->load();
    finishHashing();
    EXPECT_EQ(store->knownFiles().count(), 0u);
    EXPECT_TRUE(ui.printed("Error loading: "));
}

TEST_F(ShareStore, SharingAListedDirectoryAgainReturnsFalseWithoutRefreshing) {
    ASSERT_TRUE(store->shareDirectory(data.path().c_str(), nullptr, false));
    finishHashing();
    // Differs from the listed path by a trailing slash only, so it must be recognised as the same
    // directory.
    const std::string withSlash = data.path() + "/";
    EXPECT_FALSE(store->shareDirectory(withSlash.c_str(), nullptr, false));
    // An empty directory queue and a stopped hasher together show that the refused call started no
    // scan.
    EXPECT_EQ(hasher.pendingDirectories(), 0u);
    EXPECT_EQ(hasher.state(), Thread::Stopped);
    EXPECT_EQ(store->shareList().count(), 1u);
}

TEST_F(ShareStore, RecursiveSharingListsEveryDirectoryOnceEvenThroughLinkLoops) {
    const std::string root = data.path();
    ASSERT_EQ(::mkdir((root + "/music").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/music/live").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/.hidden").c_str(), 0755), 0);
    // The link leads back to the root. A walk that followed it without remembering where it had
    // been would not end.
    ASSERT_EQ(::symlink(root.c_str(), (root + "/music/live/loop").c_str()), 0);

    ASSERT_TRUE(store->shareDirectory((root + "/").c_str(), nullptr, true));
    finishHashing();
    // The root comes last and keeps the slash it was given. The hidden directory is left out, and
    // the link adds no second entry for the root.
    const std::vector<std::string> expected = {root + "/music", root + "/music/live", root + "/"};
    EXPECT_EQ(sharedDirectories(*store), expected);

    // Unsharing the tree removes every directory of it.
    EXPECT_TRUE(store->unsharePath((root + "/").c_str()));
    finishHashing();
    EXPECT_TRUE(sharedDirectories(*store).empty());
}

TEST_F(ShareStore, UnsharingStripsOneSlashThenOneBackslash) {
    struct Case {
        const char* suffix;
        bool removed;
    };
    // One '/' and then one '\\' go; what is left is compared with one
    // trailing '/' allowed.
    const std::vector<Case> cases = {{"", true},       {"/", true},      {"/\\", true},
                                     {"\\/", true},    {"//", true},     {"\\\\", false}};
    // With "//" one slash is stripped and the other is allowed by the comparison. With a slash and
    // then a backslash there is no slash at the end to strip, so the backslash goes and the slash
    // left over is allowed. Two backslashes lose one, and the other makes the path differ.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        store->shareList().clear();
        store->shareList().addDirectory(data.path().c_str(), true);
        store->unsharePath((data.path() + c.suffix).c_str());
        finishHashing();
        EXPECT_EQ(store->shareList().count(), c.removed ? 0u : 1u);
    }
}

// Unsharing wins over the hasher's messages still waiting in the queue,
// whether the files were hashed anew or taken from the known files.
TEST_F(ShareStore, FilesOfADirectoryUnsharedBeforeTheirMessagesRunAreNeitherSharedNorPublished) {
    writeBytes(dataFile("a.txt"), "a");
    writeBytes(dataFile("b.txt"), "b");
    // The first pass hashes both files and leaves them among the known files, so the second pass
    // takes the other route without any extra set-up.
    for (const char* pass : {"hashed anew", "known"}) {
        SCOPED_TRACE(pass);
        store->shareDirectory(data.path().c_str(), nullptr, false);
        // Waits for the hasher alone and does not run the queue. finishHashing() would deliver the
        // messages here, and the unsharing below would come too late to test anything.
        ASSERT_TRUE(waitFor([&] { return hasher.idle(); }, std::chrono::seconds(120)));
        // Guards the premise: with an empty queue the checks below would pass without proving
        // anything.
        ASSERT_GT(app.messageQ().pending(), 0u);  // the files wait in the queue
        store->unsharePath(data.path().c_str());
        finishHashing();  // runs the queue
        EXPECT_EQ(store->sharedFiles().count(), 0u);
        EXPECT_TRUE(publisher.published.empty());
        EXPECT_EQ(store->shareList().count(), 0u);
    }
    // Unsharing does not forget the records. There are two and not four after both passes, so the
    // second added no duplicates.
    EXPECT_EQ(store->knownFiles().count(), 2u);

    // Shared again, they are shared and published.
    store->shareDirectory(data.path().c_str(), nullptr, false);
    finishHashing();
    EXPECT_EQ(store->sharedFiles().count(), 2u);
    EXPECT_EQ(publisher.published.size(), 2u);
}

TEST_F(ShareStore, AnUnlistableDirectoryIsUnshared) {
    // This directory is never created, so listing it must fail.
    const std::string gone = data.path() + "/gone";
    store->shareList().addDirectory(gone.c_str(), true);
    // Adding the path did not touch the disk; the refresh is what tries to list it. The failure is
    // reported with the path, and the entry is then removed.
    store->refreshAll();
    finishHashing();
    EXPECT_TRUE(ui.printed("Couldn't hash: " + gone));
    EXPECT_EQ(store->shareList().count(), 0u);
}

TEST_F(ShareStore, AddFileMessagesReportNewFilesOnlyAndFillTheirLocalTags) {
    RecordingShareUI shareUI;
    auto make = [](const char* name, uint8_t seed) {
        auto* r = new FileMeta();
        r->setName(name);
        r->setSize(10);
        r->setHash(patternHash(seed));
        return r;
    };
    // The message is executed directly, without the queue, so its effect on the store can be
    // checked at once.
    AddFileMQM(make("new.txt", 1), store.get()).execute();
    EXPECT_EQ(shareUI.changed, (std::vector<std::string>{"new.txt"}));
    FileMeta* shared = store->findSharedByHash(patternHash(1));
    ASSERT_NE(shared, nullptr);
    // The record came without these tags. The store adds them with zero values when it shares the
    // file.
    EXPECT_FLOAT_EQ(shared->getTagFloat(BCPAccessGateway::kSentTag), 0.0f);
    EXPECT_EQ(shared->getTagInt(specialTagName(TAGID_PRIORITY)), 0);
    // No local path: filed under "!Incomplete Files".
    EXPECT_EQ(store->shareList().findDirectory(ShareList::kIncompleteName)->count(), 1u);

    // The same seed gives the same hash, so this is the same file under another name. The shared
    // record is updated in place and the count stays at 1.
    AddFileMQM(make("renamed.txt", 1), store.get()).execute();
    EXPECT_EQ(shareUI.changed.size(), 1u);  // an update is not reported
    EXPECT_STREQ(store->findSharedByHash(patternHash(1))->nameOrNull(), "renamed.txt");
    EXPECT_EQ(store->sharedFiles().count(), 1u);

    AddFileMQM(make("nowhere.txt", 2), nullptr).execute();  // no target: nothing
    EXPECT_EQ(store->findSharedByHash(patternHash(2)), nullptr);
}

TEST_F(ShareStore, SentCountsCopiesOfTheFileAndPriorityReachesEveryHolder) {
    RecordingShareUI shareUI;
    auto* r = new FileMeta();
    r->setName("movie.avi");
    r->setSize(19'456'000);
    r->setHash(patternHash(3));
    const float one = 1.0f;
    r->addTag(MetaTag::makeTag(TAG_FLOAT, BCPAccessGateway::kSentTag, &one));
    // addOrUpdate() keeps a copy, so the record can still be handed to the message afterwards. The
    // known and the shared list then hold separate records, which is why the checks below look at
    // both.
    store->knownFiles().addOrUpdate(r);
    AddFileMQM(r, store.get()).execute();
    shareUI.changed.clear();

    // Half the file was sent: 9,728,000 of 19,456,000 bytes is 0.5, added to the 1.0 the tag
    // started with. The tag counts whole copies, not bytes.
    store->addSent(patternHash(3), 9'728'000);
    EXPECT_FLOAT_EQ(store->findSharedByHash(patternHash(3))->getTagFloat(BCPAccessGateway::kSentTag), 1.5f);
    EXPECT_FLOAT_EQ(store->knownFiles().findByHash(patternHash(3))->getTagFloat(BCPAccessGateway::kSentTag), 1.5f);
    EXPECT_EQ(shareUI.changed, (std::vector<std::string>{"movie.avi"}));

    store->addSent(patternHash(9), 100);  // unknown hash: nothing
    EXPECT_EQ(shareUI.changed.size(), 1u);

    struct Hooks : TransferHooks {
        void flushAllFiles() override { ++flushes; }
        void setDownloadPriority(const Hash128& h, int32_t p) override { download.emplace_back(h, p); }
        void setUploadQueuePriority(const Hash128& h, int32_t p) override { upload.emplace_back(h, p); }
        bool downloadMap(const Hash128&, bool, boolarray&) override { return false; }
        void setIncomingDir(const char* path) override { incoming = path; }
        int flushes = 0;
        std::vector<std::pair<Hash128, int32_t>> download, upload;
        std::string incoming;
    } hooks;
    setTransferHooks(&hooks);
    store->setPriority(patternHash(3), 2);
    EXPECT_EQ(store->findSharedByHash(patternHash(3))->getTagInt(specialTagName(TAGID_PRIORITY)), 2);
    EXPECT_EQ(store->knownFiles().findByHash(patternHash(3))->getTagInt(specialTagName(TAGID_PRIORITY)), 2);
    // A hash only being downloaded reaches the download and the upload queue.
    store->setPriority(patternHash(8), 1);
    // Index 0 belongs to the file that is shared and index 1 to the hash the store does not hold.
    // Both calls reach the queues, so the hooks are called whether or not a record is found.
    ASSERT_EQ(hooks.download.size(), 2u);
    EXPECT_EQ(hooks.download[1], std::make_pair(patternHash(8), 1));
    EXPECT_EQ(hooks.upload[1], std::make_pair(patternHash(8), 1));

    // A refresh asks the transfer side to flush its files, once for the whole refresh and not once
    // for each directory.
    store->refreshAll();
    EXPECT_EQ(hooks.flushes, 1);
    store->setIncomingDirectory("/tmp/in");
    EXPECT_EQ(hooks.incoming, "/tmp/in");
    // The hooks object is local, so the registered pointer must not outlive this scope.
    setTransferHooks(nullptr);
}

TEST_F(ShareStore, BrowsingGivesCopiesForKindTwoOnly) {
    writeBytes(dataFile("x.txt"), "hello");
    ASSERT_TRUE(store->shareDirectory(data.path().c_str(), nullptr, false));
    finishHashing();

    OwnedFileList files;
    // Any kind but kShareListKind is tried here to get nothing, even for a shared directory. This
    // differs from the last argument of GetFilesInDirMessage, which holds display flags and does
    // not change the listing.
    store->getFilesInDir(data.path().c_str(), 1, files);
    EXPECT_EQ(files.count(), 0u);
    store->getFilesInDir((data.path() + "/").c_str(), kShareListKind, files);
    ASSERT_EQ(namesOf(files), (std::vector<std::string>{"x.txt"}));
    EXPECT_NE(files.at(0), store->sharedFiles().at(0));  // a copy

    // The copies replace (and delete) those the list held.
    store->getAllSharedFiles(kShareListKind, files);
    EXPECT_EQ(files.count(), 1u);
    EXPECT_NE(files.at(0), store->sharedFiles().at(0));
    // Emptied first, so that the zero below shows what the call with kind 0 added and not what was
    // there before.
    files.deleteAll();
    store->getAllSharedFiles(0, files);
    EXPECT_EQ(files.count(), 0u);

    LL folders;
    store->getSharedFolders(kShareListKind, folders);
    ASSERT_EQ(folders.count(), 1u);
    // The strings belong to the caller and the LL does not free them, so the folder is taken out
    // and deleted by hand.
    auto* folder = static_cast<i4_str*>(folders.removeAt(0));
    EXPECT_STREQ(folder->c_str(), data.path().c_str());
    delete folder;

    EXPECT_TRUE(store->isSharedDirectory((data.path() + "/").c_str()));
    EXPECT_FALSE(store->isSharedDirectory((data.path() + "x").c_str()));
    // The store has a single interface and answers with it whatever name is asked for.
    EXPECT_EQ(store->findInterface("anything"), store->getInterface());
    EXPECT_STREQ(store->getInterface()->getName(), "*wendrel*");
    // No call here registers the store; constructing it made it the current gateway.
    EXPECT_EQ(AccessGateway::current(), store.get());
}

TEST_F(ShareStore, RefreshAndCancelMessages) {
    writeBytes(dataFile("y.txt"), "bytes");
    store->shareList().addDirectory(data.path().c_str(), true);
    // An empty path still rescans the listed directory, which is how y.txt comes to be shared.
    RefreshPathMQM("", store.get()).execute();
    finishHashing();
    EXPECT_EQ(store->sharedFiles().count(), 1u);

    FileMeta copy(*store->sharedFiles().at(0));
    DownloadCancelledMQM(store.get(), copy).execute();  // changes nothing
    EXPECT_EQ(store->sharedFiles().count(), 1u);

    // Removes the directory from the list and, once the queue has run, its files from the shared
    // files as well.
    UnshareDirMQM(store.get(), data.path().c_str()).execute();
    finishHashing();
    EXPECT_EQ(store->shareList().count(), 0u);
    EXPECT_EQ(store->sharedFiles().count(), 0u);
}
