// FileList: lookups, copying, the list forms and loading a list file.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TempDir.h"
#include "core/xml/XMLNode.h"
#include "share/records/FileList.h"
#include "share/records/FileMeta.h"
#include "share/search/Search.h"
#include "share/search/SearchNode.h"
#include "share_test_util.h"

namespace {

// Returns a heap record that the caller owns until a list that deletes its records takes it. The
// default time of 0 never matches in findBySizeTimeName.
FileMeta* file(const char* name, uint32_t size, uint8_t hashSeed, int64_t modTime = 0) {
    auto* record = new FileMeta();
    record->setName(name);
    record->setSize(size);
    record->setHash(patternHash(hashSeed));
    record->setModTime(modTime);
    return record;
}

// A record that counts its deletions.
struct CountedFile : FileMeta {
    // Keeps a reference, so the counter must outlive the record. The count rises in the
    // destructor, which is virtual, so a delete through a FileMeta pointer is counted too.
    explicit CountedFile(int& deleted) : deleted_(deleted) {}
    ~CountedFile() override { ++deleted_; }
    int& deleted_;
};

}  // namespace

TEST(FileList, AddIfNewKeepsHashesUniqueAndLeavesTheOfferWithTheCaller) {
    OwnedFileList list;
    FileMeta* first = file("a", 1, 1);
    EXPECT_EQ(list.addIfNew(first), nullptr);
    // Shares its hash with the first record, so addIfNew turns it down and answers the record
    // already held. The unique_ptr must therefore keep it; releasing it to the list would leak it.
    std::unique_ptr<FileMeta> duplicate(file("b", 2, 1));
    EXPECT_EQ(list.addIfNew(duplicate.get()), first);
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ(list.findByHash(patternHash(1)), first);
    EXPECT_EQ(list.findByHash(patternHash(2)), nullptr);
}

TEST(FileList, AnOwnedListDeletesItsRecordsWhenItGoesOrIsAssignedAndNotWhatItHandsOn) {
    int deleted = 0;
    FileList source;  // the store's list: it keeps its records
    CountedFile kept(deleted);
    kept.setName("kept");
    source.add(&kept);
    CountedFile* handed = nullptr;
    {
        OwnedFileList copies;
        copies.add(new CountedFile(deleted));
        copies.add(new CountedFile(deleted));
        copies.assign(&source);  // the two it held go
        EXPECT_EQ(deleted, 2);
        ASSERT_EQ(copies.count(), 1u);
        EXPECT_NE(copies.at(0), &kept);  // a copy
        EXPECT_STREQ(copies.at(0)->getName(), "kept");
        // Deleting the old records before copying would leave nothing to copy here, so assign has
        // to notice that source and target are the same list.
        copies.assign(&copies);  // itself: nothing changes
        EXPECT_EQ(copies.count(), 1u);

        OwnedFileList taker;
        handed = new CountedFile(deleted);
        copies.add(handed);
        // From here both lists hold the same pointers. Both would delete them at the end of the
        // block, so copies has to let go first. The handed record then dies once, which takes the
        // counter from 2 to 3.
        taker.addAll(&copies);
        copies.detachAll();  // the records are the taker's now
    }
    // The taker deleted the handed record (and the copy, which counts
    // nothing); the source's record is untouched.
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(source.count(), 1u);
    // The record is a local declared after source and so is destroyed before it; detaching leaves
    // no dangling pointer in the list.
    source.detachAll();
}

TEST(FileList, LookupsAnswerTheFirstMatch) {
    OwnedFileList list;
    FileMeta* unnamed = new FileMeta();
    unnamed->setHash(patternHash(9));
    list.add(unnamed);
    FileMeta* a = file("song", 10, 1, 100);
    FileMeta* b = file("song", 10, 2, 100);
    FileMeta* zeroTime = file("clip", 20, 3, 0);
    list.add(a);
    list.add(b);
    list.add(zeroTime);

    EXPECT_EQ(list.findByName("song"), a);
    EXPECT_EQ(list.findByName("????"), unnamed);  // and the record now has that name
    EXPECT_STREQ(unnamed->nameOrNull(), "????");
    // Both songs agree in size, time and name, so the one added first wins. A difference in just
    // one of the three is enough for no match, as the next check shows with the time.
    EXPECT_EQ(list.findBySizeTimeName(10, 100, "song"), a);
    EXPECT_EQ(list.findBySizeTimeName(10, 101, "song"), nullptr);
    EXPECT_EQ(list.findBySizeTimeName(20, 1700000000, "clip"), nullptr);  // time 0 is no match

    // Takes the record with this hash out of the list without deleting it, which is why the test
    // deletes it below.
    list.removeByHash(b);
    EXPECT_EQ(list.count(), 3u);
    EXPECT_EQ(list.findByHash(patternHash(2)), nullptr);
    delete b;

    // Only file records are listed.
    Meta plain;
    // This object is on the stack. The list has to ignore it, because an owning list would
    // otherwise delete it at the end.
    list.add(&plain);
    list.add(nullptr);
    EXPECT_EQ(list.count(), 3u);
}

TEST(FileList, CopyMatchingStopsAtTheMaximum) {
    OwnedFileList list;
    list.add(file("rock one", 1, 1));
    list.add(file("jazz", 1, 2));
    list.add(file("rock two", 1, 3));
    Search search;
    search.addNode(new SN_FindStr("rock"), SEARCH_AND);

    // A maximum of 0 means no limit, and a null search matches every record. Two of the three
    // names contain "rock", so a limit of 1 cuts that result short, and a limit of 2 cuts the
    // unfiltered three.
    struct Case {
        const Search* search;
        uint32_t maximum;
        uint32_t expected;
    } cases[] = {{&search, 0, 2}, {&search, 1, 1}, {nullptr, 0, 3}, {nullptr, 2, 2}};
    for (const Case& c : cases) {
        FileList out;
        list.copyMatching(c.search, out, c.maximum);
        EXPECT_EQ(out.count(), c.expected) << c.maximum;
        if (c.search && out.count() > 0) {
            EXPECT_STREQ(out.at(0)->getName(), "rock one");
        }
        out.detachAll();
    }
}

TEST(FileList, AddCopiesAndRemoveMissing) {
    TempDir dir;
    dir.write("here", "x");
    OwnedFileList source;
    FileMeta* present = file("here", 1, 1);
    present->setPath(dir.file("here").c_str());
    FileMeta* gone = file("gone", 1, 2);
    gone->setPath(dir.file("gone").c_str());
    source.add(present);
    source.add(gone);
    source.add(file("nopath", 1, 3));

    OwnedFileList target;
    // Has the same hash as "gone" in the source, so it decides what the two addCopies calls below
    // do.
    target.add(file("other", 1, 2));
    // With true, records whose hash is already in the target are skipped: hashes 1 and 3 are
    // added, 2 is not. With false all three are added again, duplicates included, which makes 1 +
    // 2 + 3 = 6.
    EXPECT_EQ(target.addCopies(source, true), 2u);
    EXPECT_EQ(target.addCopies(source, false), 3u);
    EXPECT_EQ(target.count(), 6u);
    EXPECT_NE(target.findByHash(patternHash(1)), present);  // copies, not the records

    // A record stays only if its path names an existing file. "gone" has a path to nothing and
    // "nopath" has no path, so both are dropped.
    source.removeMissing();
    ASSERT_EQ(source.count(), 1u);
    EXPECT_EQ(source.at(0), present);
}

TEST(FileList, NetworkAndXmlFormsRoundTripAsFileRecords) {
    OwnedFileList list;
    list.add(file("a", 5, 1));
    list.add(file("b", 6, 2));
    WriteStream out;
    ASSERT_TRUE(list.toNetwork(&out));
    const std::string bytes = out.bytes();
    // The form starts with the record count as four bytes, lowest first.
    EXPECT_EQ(hexOf(bytes.substr(0, 4)), "02 00 00 00");

    OwnedFileList back;
    ReadStream in(bytes);
    ASSERT_TRUE(back.fromNetwork(&in));
    ASSERT_EQ(back.count(), 2u);
    EXPECT_STREQ(back.at(1)->getName(), "b");
    EXPECT_EQ(back.at(1)->getHash(), patternHash(2));

    XMLNode node("files");
    ASSERT_TRUE(list.toXML(&node));
    OwnedFileList fromXml;
    ASSERT_TRUE(fromXml.fromXML(&node));
    EXPECT_EQ(fromXml.count(), 2u);
    XMLNode emptyNode("files");
    FileList none;
    // A node without records is a valid empty list, not a failure.
    EXPECT_TRUE(none.fromXML(&emptyNode));
    EXPECT_EQ(none.count(), 0u);

    // A count beyond the bytes, and a record cut short.
    OwnedFileList bad;
    // Promises 1000 records and then ends, so the read must fail without adding one.
    ReadStream huge(Bytes().u32(1000).s);
    EXPECT_FALSE(bad.fromNetwork(&huge));
    // The cut falls in the second record. The first was read whole and stays in the list despite
    // the failure, so a caller can't take false to mean an empty list.
    ReadStream cut(bytes.substr(0, bytes.size() - 3));
    EXPECT_FALSE(bad.fromNetwork(&cut));
    EXPECT_EQ(bad.count(), 1u);  // the record before the damage
}

TEST(FileList, LoadReadsTheFileOrFallsBackToItsBackup) {
    TempDir dir;
    OwnedFileList list;
    // The index serves as name, hash seed and time, so checking the last record for time 49 and
    // name "f49" also checks the order.
    for (uint8_t i = 0; i < 50; ++i) list.add(file(("f" + std::to_string(i)).c_str(), 486'401, i, i));
    const std::string path = dir.file("known.met");
    ASSERT_TRUE(list.save(path.c_str(), true));
    const std::string saved = dir.read("known.met");
    EXPECT_EQ(saved[0], '\x0E');

    OwnedFileList loaded;
    ASSERT_TRUE(loaded.load(path.c_str()));
    ASSERT_EQ(loaded.count(), 50u);
    EXPECT_TRUE(loaded.at(49)->matchesFile(486'401, 49, "f49"));

    // A damaged file: the backup is read instead, nothing of the damaged one
    // stays.
    dir.write("known.met.bak", saved);
    // Half the file still holds readable records at its start. If load kept them before turning to
    // the backup, the count below would exceed 50.
    dir.write("known.met", saved.substr(0, saved.size() / 2));
    OwnedFileList fallback;
    ASSERT_TRUE(fallback.load(path.c_str()));
    EXPECT_EQ(fallback.count(), 50u);
    EXPECT_EQ(dir.read("known.met"), saved.substr(0, saved.size() / 2));  // never written

    OwnedFileList missing;
    EXPECT_FALSE(missing.load(dir.file("nothing.met").c_str()));
}

TEST(FileList, ServerFormReportsAFailingRecord) {
    RecordingUI ui;
    OwnedFileList list;
    list.add(file("a", 5, 1));
    WriteStream out;
    ASSERT_TRUE(list.toServer(&out));
    EXPECT_EQ(hexOf(out.bytes().substr(0, 4)), "01 00 00 00");

    i4_ram_file_class full(nullptr, 0, 0);  // takes no byte
    std::unique_ptr<unsigned char[]> small(new unsigned char[10]);
    // Ten bytes hold the four-byte count and leave six, too few for the record. The write thus
    // fails inside the record, which is what the logged message names.
    full.setBuffer(small.get(), 10, 0);
    full.seek(0);
    EXPECT_FALSE(list.toServer(&full));
    // Compares the whole log, so the successful write before must have reported nothing and the
    // failure must be reported just once.
    EXPECT_EQ(ui.andLog, "ERROR: FileMeta::toServer()\n");
}
