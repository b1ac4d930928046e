/*
 * Checks lists of records in three areas: their byte forms, who owns the records, and saving to
 * and loading from a file that can have a .bak beside it. MetaList deletes no record, so most
 * tests use OwningList, which does so in its destructor. CountedMeta moves gLiveRecords up and
 * down, and TearDown expects it back at 0 once the test's own lists are gone. Reading and assign
 * create records through newElement(), which is how a list decides their class.
 */
#include "core/records/MetaList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "core/records/Meta.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/Service.h"
#include "core/records/TagIdTable.h"
#include "i4min/error/i4_error.h"
#include "record_test_util.h"

namespace {

int gLiveRecords = 0;

// A record that counts its instances, to see who deletes records; one whose
// write fails can be asked for.
class CountedMeta : public Meta {
public:
    // Only this constructor counts. A record made by the implicit copy constructor would lower the
    // counter on its way out without having raised it, so records here must be
    // default-constructed.
    CountedMeta() { ++gLiveRecords; }
    ~CountedMeta() override { --gLiveRecords; }
    bool toDisk(i4_file* file) override { return !failWrite && Meta::toDisk(file); }
    bool failWrite = false;
};

class CountedList : public MetaList {
public:
    Meta* newElement() override { return new CountedMeta(); }
};

// A list that owns its records, as the holders of the system do.
class OwningList : public CountedList {
public:
    ~OwningList() override { deleteAll(); }
    void deleteAll() {
        LLIterator it(list_);
        while (it.hasNext()) delete static_cast<Meta*>(it.next());
        // Drops the pointers, which dangle once the records are deleted.
        list_.clear();
    }
};

// The caller owns the result until it is added to an OwningList.
Meta* record(const char* name) {
    auto* meta = new CountedMeta();
    meta->setOrAddTagById(TAGID_NAME, name);
    return meta;
}

std::string namesOf(const MetaList& list) {
    std::string out;
    for (uint32_t i = 0; i < list.count(); ++i) {
        char buffer[64];
        if (!out.empty()) out += ",";
        out += list.getAt(i)->getTagTextById(TAGID_NAME, buffer, sizeof buffer);
    }
    return out;
}

// The disk bytes of a list of records with these names.
std::string listFile(const std::vector<const char*>& names) {
    OwningList list;
    for (const char* n : names) list.add(record(n));
    return diskBytes(list);
}

}  // namespace

class MetaListTest : public ::testing::Test {
protected:
    void SetUp() override {
        initSpecialTagTable();
        gLiveRecords = 0;
    }
    void TearDown() override { EXPECT_EQ(gLiveRecords, 0) << "records leaked or deleted twice"; }
    RecordingUI ui;
};

TEST_F(MetaListTest, DiskFormHasTheVersionByteNetworkFormNot) {
    OwningList list;
    list.add(record("a"));
    list.add(record("b"));
    const std::string element = "01000000 02 0100 01 0100 61";
    EXPECT_EQ(hexOf(diskBytes(list)),
              hexOf(unhex("0e 02000000" + element + "01000000 02 0100 01 0100 62")));
    EXPECT_EQ(hexOf(networkBytes(list)),
              hexOf(unhex("02000000" + element + "01000000 02 0100 01 0100 62")));
    // 26: 4 for the count and 11 for each record (its own count 4, type 1, name 2 + 1, text 2 +
    // 1). The version byte 0e is not included, so the disk form is one byte longer.
    EXPECT_EQ(list.byteSize(), 4 + 2 * unhex(element).size());
}

TEST_F(MetaListTest, ReadingAppendsRecordsMadeByNewElement) {
    std::string bytes = listFile({"a", "b"});
    OwningList list;
    list.add(record("first"));
    ReadFile file(bytes);
    ASSERT_TRUE(list.fromDisk(&file));
    EXPECT_EQ(namesOf(list), "first,a,b");
    EXPECT_NE(dynamic_cast<CountedMeta*>(list.getAt(2)), nullptr);
    EXPECT_EQ(list.getAt(3), nullptr);

    // Without its version byte the disk form is the network form.
    std::string network = bytes.substr(1);
    ReadFile net(network);
    ASSERT_TRUE(list.fromNetwork(&net));
    EXPECT_EQ(namesOf(list), "first,a,b,a,b");
}

TEST_F(MetaListTest, VersionAndCountDecideBeforeAnyRecord) {
    struct Case {
        const char* bytes;
        bool ok;
    } cases[] = {
        {"0d 01000000", false},        // version 13
        {"0e 00000000", true},         // nothing to read
        {"0e ffffffff 00", true},      // a negative count reads nothing
        {"0e ffffff7f 00000000", false},  // more records than bytes
    };
    for (const Case& c : cases) {
        std::string bytes = unhex(c.bytes);
        ReadFile file(bytes);
        OwningList list;
        EXPECT_EQ(list.fromDisk(&file), c.ok) << c.bytes;
        // The last case's 00000000 would be a valid empty record, yet none is added: the count
        // 7fffffff is held against the bytes left before the first record is read.
        EXPECT_EQ(list.count(), 0u) << c.bytes;
    }
}

TEST_F(MetaListTest, ABadRecordIsDiscardedAndTheOnesBeforeItStay) {
    // Three records claimed; the third has a tag of unknown type.
    std::string bytes = listFile({"a", "b"});
    // Byte 0 is the version, so byte 1 is the low byte of the count: 2 becomes 3.
    bytes[1] = 3;
    bytes += unhex("01000000 0c 0100 6e");
    {
        ReadFile file(bytes);
        OwningList list;
        ui.setVerbose(true);
        EXPECT_FALSE(list.fromDisk(&file));
        EXPECT_EQ(namesOf(list), "a,b");
        // 3 records claimed, 2 read. TearDown shows that the record made for the failed third read
        // was deleted again.
        EXPECT_EQ(ui.verbose, "meta #:3, n=2\n");
        EXPECT_NE(ui.andLog.find("ERROR: MetaList::fromDisk()\n"), std::string::npos);
    }
    ui.reset();
    {
        std::string network = bytes.substr(1);
        ReadFile file(network);
        OwningList list;
        EXPECT_FALSE(list.fromNetwork(&file));
        EXPECT_EQ(namesOf(list), "a,b");
        // Errors come from the inside out: the record, then the count line, then the list. The
        // disk read above put the first and last of these in the log instead.
        EXPECT_EQ(ui.verbose, "ERROR: Meta::fromNetwork()\nmeta #:3, n=2\nERROR: MetaList::fromNetwork()\n");
    }
}

TEST_F(MetaListTest, AShortStreamPassesItsErrorAndLeaksNothing) {
    std::string bytes = listFile({"a", "b"});
    bytes.resize(bytes.size() - 3);  // the second record's name is cut
    ReadFile file(bytes);
    OwningList list;
    // The record reader turns the short read into a failed record.
    EXPECT_FALSE(list.fromDisk(&file));
    EXPECT_EQ(namesOf(list), "a");

    std::string empty;
    ReadFile none(empty);
    // With no version byte to read, the failure lies outside a record and is not turned into a
    // false result: i4_err reaches the caller, and the list is unchanged.
    EXPECT_THROW(list.fromDisk(&none), i4_err);
    EXPECT_EQ(namesOf(list), "a");
}

TEST_F(MetaListTest, TheListOwnsNoRecords) {
    // Stack objects: a delete by the list would be an error, and the list still holds a when it
    // goes out of scope below.
    CountedMeta a, b;
    {
        CountedList list;
        list.add(&a);
        list.add(&b);
        list.add(nullptr);
        EXPECT_EQ(list.count(), 2u);
        CountedList other;
        other.add(&a);
        list.removeAll(&other);
        EXPECT_EQ(list.count(), 1u);
        EXPECT_EQ(list.getAt(0), &b);
        list.addAll(&other);
        EXPECT_EQ(list.count(), 2u);
        list.detachAll();
        EXPECT_EQ(list.count(), 0u);
        list.add(&a);
    }
    EXPECT_EQ(gLiveRecords, 2);  // nothing was deleted
}

TEST_F(MetaListTest, AssignMakesCopiesWithNewElement) {
    OwningList source;
    source.add(record("a"));
    source.add(record("b"));
    OwningList copy;
    copy.assign(&source);
    EXPECT_EQ(namesOf(copy), "a,b");
    EXPECT_NE(copy.getAt(0), source.getAt(0));
    EXPECT_EQ(gLiveRecords, 4);

    LL plain;
    Meta* extra = record("c");
    plain.append(extra);
    // Unlike assign, this takes the pointer itself, so copy now owns extra and plain must not
    // delete it.
    copy.addAllFromList(&plain);
    EXPECT_EQ(namesOf(copy), "a,b,c");

    int32_t small = 5;
    source.getAt(0)->setOrAddTag("n", &small, TAG_INT);
    source.compactAll();
    EXPECT_EQ(source.getAt(0)->findTag("n")->getType(), uint32_t(TAG_U8));
    source.uncompactAll();
    EXPECT_EQ(source.getAt(0)->findTag("n")->getType(), uint32_t(TAG_INT));

    copy.dump();
    EXPECT_EQ(ui.lines, "\nMeta (0)Name: a\n\nMeta (1)Name: b\n\nMeta (2)Name: c\n");
}

class MetaListFiles : public MetaListTest {
protected:
    // Has to come before path and bak, which are initialised from it in order of declaration.
    TempDir dir;
    std::string path = dir.file("list.met");
    std::string bak = dir.file("list.met.bak");
};

TEST_F(MetaListFiles, SaveKeepsThePreviousFileAsBak) {
    OwningList list;
    list.add(record("a"));
    ASSERT_TRUE(list.save(path.c_str(), true));
    EXPECT_EQ(dir.read("list.met"), listFile({"a"}));
    EXPECT_FALSE(dir.exists("list.met.bak"));

    list.add(record("b"));
    ASSERT_TRUE(list.save(path.c_str(), true));
    EXPECT_EQ(dir.read("list.met"), listFile({"a", "b"}));
    // The second save moves the earlier content aside, so .bak is one save behind: the main file
    // has a and b, .bak has a alone.
    EXPECT_EQ(dir.read("list.met.bak"), listFile({"a"}));
    EXPECT_FALSE(dir.exists("list.met.tmp"));

    ASSERT_TRUE(list.save(dir.file("plain.met").c_str(), false));
    EXPECT_EQ(dir.read("plain.met"), listFile({"a", "b"}));
    EXPECT_FALSE(dir.exists("plain.met.bak"));

    OwningList loaded;
    ASSERT_TRUE(loaded.load(path.c_str()));
    EXPECT_EQ(namesOf(loaded), "a,b");
}

TEST_F(MetaListFiles, AFailedSaveChangesNeitherFile) {
    dir.write("list.met", listFile({"old"}));
    dir.write("list.met.bak", listFile({"older"}));
    OwningList list;
    list.add(record("a"));
    auto* bad = static_cast<CountedMeta*>(record("bad"));
    // The first record is written before this one fails, so the failure comes in the middle of the
    // data. Both old files must still be whole afterwards, so the target cannot be replaced until
    // the full list is written.
    bad->failWrite = true;
    list.add(bad);
    EXPECT_FALSE(list.save(path.c_str(), true));
    EXPECT_EQ(dir.read("list.met"), listFile({"old"}));
    EXPECT_EQ(dir.read("list.met.bak"), listFile({"older"}));
    EXPECT_FALSE(dir.exists("list.met.tmp"));
    EXPECT_FALSE(list.save(dir.file("no/such/dir/x.met").c_str(), true));
    EXPECT_FALSE(list.save(dir.file("no/such/dir/x.met").c_str(), false));
}

TEST_F(MetaListFiles, AWrongVersionFallsBackToTheBak) {
    std::string main = listFile({"new"});
    main[0] = 13;
    dir.write("list.met", main);
    dir.write("list.met.bak", listFile({"a", "b"}));
    OwningList list;
    // The result is true although the main file was refused, and loading rewrites or renames
    // neither file.
    EXPECT_TRUE(list.load(path.c_str()));
    EXPECT_EQ(namesOf(list), "a,b");
    EXPECT_EQ(dir.read("list.met"), main);
    EXPECT_EQ(dir.read("list.met.bak"), listFile({"a", "b"}));
}

TEST_F(MetaListFiles, ADamagedFileGivesTheBaksRecordsOnlyAndBothFilesStay) {
    // The main file's first record is good, its second is cut short.
    std::string main = listFile({"x", "y"});
    main.resize(main.size() - 2);
    std::string good = listFile({"a", "b"});
    dir.write("list.met", main);
    dir.write("list.met.bak", good);

    OwningList list;
    EXPECT_TRUE(list.load(path.c_str()));
    // The good record "x" must not appear. fromDisk alone would keep it, so load has to throw away
    // what the main file gave when it turns to the .bak.
    EXPECT_EQ(namesOf(list), "a,b");
    EXPECT_EQ(dir.read("list.met"), main);
    EXPECT_EQ(dir.read("list.met.bak"), good);
    EXPECT_FALSE(dir.exists("list.met.tmp"));
}

TEST_F(MetaListFiles, MissingFiles) {
    OwningList list;
    list.add(record("kept"));
    EXPECT_FALSE(list.load(path.c_str()));  // neither file
    EXPECT_EQ(namesOf(list), "kept");

    dir.write("list.met.bak", listFile({"b"}));
    EXPECT_TRUE(list.load(path.c_str()));  // the main file is missing
    // Loading appends: the failed load left "kept" alone, and later loads add behind it.
    EXPECT_EQ(namesOf(list), "kept,b");

    dir.write("list.met", "");  // empty: its version cannot be read
    EXPECT_TRUE(list.load(path.c_str()));
    EXPECT_EQ(namesOf(list), "kept,b,b");
    EXPECT_FALSE(list.load(nullptr));
}

TEST_F(MetaListFiles, ServiceListsReadServices) {
    // Deletes its records itself, as MetaList does not. It needs no clear(), since the list ends
    // right after. Service records do not move gLiveRecords, so TearDown says nothing about them.
    struct ServiceList : public MetaList {
        ~ServiceList() override {
            LLIterator it(list_);
            while (it.hasNext()) delete static_cast<Meta*>(it.next());
        }
        Meta* newElement() override { return new Service(); }
    };
    ServiceList list;
    auto* s = new Service();
    s->setOrAddTag("loc", "here", TAG_STRING);
    list.add(s);
    ASSERT_TRUE(list.save(path.c_str(), true));
    ServiceList back;
    ASSERT_TRUE(back.load(path.c_str()));
    ASSERT_EQ(back.count(), 1u);
    EXPECT_NE(dynamic_cast<Service*>(back.getAt(0)), nullptr);
    char buffer[16];
    EXPECT_STREQ(back.getAt(0)->getTagText("loc", buffer, sizeof buffer), "here");
}
