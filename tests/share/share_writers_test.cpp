// The peer messages answered from the shared files: file status, hash sets
// and the browsing of shared folders, as exact frames.

#include <sys/stat.h>

#include "FakePeerConnection.h"
#include "StoreTestKit.h"
#include "core/bits/boolarray.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/TagIdTable.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/PeerPacketSink.h"
#include "share/store/BrowseAnswers.h"
#include "share/store/ShareMessages.h"
#include "share/store/SharePacketWriters.h"

using namespace storekit;

namespace {

using peerfake::RecordingSink;

// Expected bodies are joined from these pieces, each made by a fresh Bytes, so a case reads field
// by field in wire order. A text field carries a two-byte length ahead of its characters, which is
// why the browse tests skip 1 + 2 + size bytes to reach a list.
std::string raw(const Hash128& h) { return Bytes().hash(h).s; }
std::string u16(uint16_t v) { return Bytes().u16(v).s; }
std::string u32(uint32_t v) { return Bytes().u32(v).s; }
std::string u64(uint64_t v) { return Bytes().u64(v).s; }
std::string text(const std::string& s) { return Bytes().str(s).s; }

// Stands in for the transfer side. Only downloadMap gives an answer; the other hooks do nothing,
// as the status answers need just the map.
struct Maps : TransferHooks {
    void flushAllFiles() override {}
    void setDownloadPriority(const Hash128&, int32_t) override {}
    void setUploadQueuePriority(const Hash128&, int32_t) override {}
    // Knows one download, the fixture's patternHash(50), and refuses any other hash. With crumbs
    // it sets bits 0 and 20 of 21: bit 20 is bit 4 of the third byte, so the map travels as 01 00
    // 10. Without crumbs, bit 0 of 2 gives the single byte 01.
    bool downloadMap(const Hash128& hash, bool crumbs, boolarray& out) override {
        if (!(hash == patternHash(50))) return false;
        out.resize(crumbs ? 21 : 2);
        out.set(0, true);
        if (crumbs) out.set(20, true);
        return true;
    }
    void setIncomingDir(const char*) override {}
};

class ShareWriters : public StoreFixture {
protected:
    // Leaves three records shared: two hashed files and one download. Hashing has to finish before
    // the count is checked, and the count has to be 2 before the download is added. The expected
    // hashes come from the reference functions over the same contents, not from the store. The
    // empty directory is shared too, so that tests can show it is left out.
    void SetUp() override {
        twoParts = contentOf(9'728'001, 1);
        writeBytes(dataFile("two.dat"), twoParts);
        writeBytes(dataFile("one.txt"), "one");
        ASSERT_EQ(::mkdir(emptyDir().c_str(), 0755), 0);
        store->shareDirectory(data.path().c_str(), nullptr, false);
        store->shareDirectory(emptyDir().c_str(), nullptr, false);
        finishHashing();
        ASSERT_EQ(store->sharedFiles().count(), 2u);
        twoHash = referenceHashes(twoParts).file;
        oneHash = referenceMD4("one");

        // A download in progress: shared without a local path.
        auto* download = new FileMeta();
        // No path is set on this record. It is what puts "!Incomplete Files" into the directory
        // list, and it comes first when the size limit test fills that same listing.
        download->setName("coming.avi");
        download->setSize(10'000'000);
        download->setHash(patternHash(50));
        AddFileMQM(download, store.get()).execute();
    }

    std::string emptyDir() { return settings.path() + "/empty"; }

    std::string twoParts;
    Hash128 twoHash, oneHash;
};

}  // namespace

TEST_F(ShareWriters, FileStatusOfCompleteUnknownAndDownloadingFiles) {
    Maps maps;
    setTransferHooks(&maps);
    struct Case {
        const char* name;
        Hash128 hash;
        int32_t revision;
        std::string body;
    };
    // A known file is answered with 0x50, its hash, a 16-bit count and the map; an unknown one
    // with 0x48 and the hash alone. A complete file has count 0 and no map bytes. Revision 0 gets
    // the part map and revision 1 the crumb map. The last string states its length of 3 because it
    // holds a zero byte, where a C string would end.
    const std::vector<Case> cases = {
        {"complete", twoHash, 0, "\x50" + raw(twoHash) + u16(0)},
        {"unknown", patternHash(9), 0, "\x48" + raw(patternHash(9))},
        {"download, part map", patternHash(50), 0, "\x50" + raw(patternHash(50)) + u16(2) + "\x01"},
        {"download, crumb map", patternHash(50), 1,
         "\x50" + raw(patternHash(50)) + u16(21) + std::string("\x01\x00\x10", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        sink.revision = c.revision;
        ASSERT_TRUE(sendFileStatus(&sink, c.hash));
        EXPECT_EQ(sink.body(), c.body);
    }
    // Without hooks the download is still shared but has no map, so it now gets the same 0x48
    // answer as an unknown file.
    setTransferHooks(nullptr);
    RecordingSink sink;  // a download whose map nobody gives
    ASSERT_TRUE(sendFileStatus(&sink, patternHash(50)));
    EXPECT_EQ(sink.body(), "\x48" + raw(patternHash(50)));
}

TEST_F(ShareWriters, HashSetAnswersCarryThePartsAndTheCrumbs) {
    const ReferenceHashes ref = referenceHashes(twoParts);
    ASSERT_EQ(ref.parts.size(), 2u);
    ASSERT_EQ(ref.crumbs.size(), 21u);
    // Crumb hashes go out as 64-bit values, one after the other in file order.
    std::string crumbs;
    for (uint64_t c : ref.crumbs) crumbs += u64(c);

    struct Case {
        const char* name;
        bool withCrumbs;
        Hash128 hash;
        std::string body;
    };
    // The plain answer gives a 16-bit count before the part hashes, and the file of one part sends
    // count 0 with no part hash. The answer with crumbs has no counts: a byte of 1 stands before
    // the part hashes and another before the crumb hashes. For the three-byte file both sections
    // are absent and the body ends after the file hash.
    const std::vector<Case> cases = {
        {"R two parts", false, twoHash, "\x52" + raw(twoHash) + u16(2) + raw(ref.parts[0]) + raw(ref.parts[1])},
        {"R one part", false, oneHash, "\x52" + raw(oneHash) + u16(0)},
        {"R unknown", false, patternHash(9), "\x48" + raw(patternHash(9))},
        {"h two parts", true, twoHash,
         "\x68" + raw(twoHash) + "\x01" + raw(ref.parts[0]) + raw(ref.parts[1]) + "\x01" + crumbs},
        {"h one crumb", true, oneHash, "\x68" + raw(oneHash)},
        {"h unknown", true, patternHash(9), "\x48" + raw(patternHash(9))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        ASSERT_TRUE(c.withCrumbs ? sendHashSetAnswerWithCrumbs(&sink, c.hash) : sendHashSetAnswer(&sink, c.hash));
        EXPECT_EQ(sink.body(), c.body);
    }
}

TEST_F(ShareWriters, SharedDirListNamesOnlyDirectoriesWithFiles) {
    RecordingSink sink;
    ASSERT_TRUE(sendSharedDirList(&sink));
    // The count is 2 although the fixture shared two directories and has a download: the empty
    // directory is missing, and the download brings in the "!Incomplete Files" entry.
    EXPECT_EQ(sink.body(), "\x5f" + u32(2) + text("!Incomplete Files") + text(data.path()));
}

TEST_F(ShareWriters, SharedFilesInDirSendsTheListWithoutLocalTags) {
    RecordingSink sink;
    ASSERT_TRUE(sendSharedFilesInDir(&sink, data.path().c_str()));
    const std::string body = sink.body();
    ASSERT_EQ(body.substr(0, 1 + 2 + data.path().size()), "\x60" + text(data.path()));

    const std::string list = body.substr(1 + 2 + data.path().size());
    // The list is parsed back instead of compared byte by byte, and ending exactly at the stream's
    // size shows that nothing trails the last record.
    ReadStream in(list);
    FileList received;
    ASSERT_TRUE(received.fromNetwork(&in));
    EXPECT_EQ(in.tell(), in.size());
    ASSERT_EQ(received.count(), 2u);
    // Each record must still be recognisable by hash and name, while the sent tag and the priority
    // stay at home.
    for (uint32_t i = 0; i < received.count(); ++i) {
        FileMeta* record = received.at(i);
        EXPECT_NE(store->findSharedByHash(record->getHash()), nullptr);
        EXPECT_EQ(record->findTag(BCPAccessGateway::kSentTag), nullptr);
        EXPECT_EQ(record->findTagById(TAGID_PRIORITY), nullptr);
        EXPECT_NE(record->nameOrNull(), nullptr);
    }
    received.deleteAll();
    // The shared records keep theirs.
    EXPECT_NE(store->findSharedByHash(twoHash)->findTag(BCPAccessGateway::kSentTag), nullptr);

    // One sink serves all three refusals: a shared but empty directory, a path that is not shared,
    // and null. The answer is false with no frame at all, not a frame with an empty list.
    RecordingSink nothing;
    EXPECT_FALSE(sendSharedFilesInDir(&nothing, emptyDir().c_str()));
    EXPECT_FALSE(sendSharedFilesInDir(&nothing, "/not/shared"));
    EXPECT_FALSE(sendSharedFilesInDir(&nothing, nullptr));
    EXPECT_TRUE(nothing.frames.empty());
}

TEST_F(ShareWriters, ABrowseAnswerNeverOutgrowsTheFrameLimit) {
    // Downloads carrying a blob tag of 3 MiB each: six of them take 18 MiB
    // in network form, more than one frame may hold.
    constexpr uint32_t kRecords = 6;
    const std::vector<uint8_t> bytes(3u << 20, 0xB1);
    const MetaBlob blob{static_cast<uint32_t>(bytes.size()), bytes.data()};
    // Each record gets a hash of its own, 100 to 105, clear of the fixture's 50. Having no path,
    // they are listed under the incomplete name together with the fixture's download, which makes
    // seven candidates.
    for (uint32_t i = 0; i < kRecords; ++i) {
        auto* record = new FileMeta();
        record->setName(("file " + std::to_string(i)).c_str());
        record->addTag(MetaTag::makeTag(TAG_BLOB, "Data", &blob));
        record->setSize(1000 + i);
        record->setHash(patternHash(static_cast<uint8_t>(100 + i)));
        AddFileMQM(record, store.get()).execute();
    }
    const std::string name = ShareList::kIncompleteName;
    RecordingSink sink;
    ASSERT_TRUE(sendSharedFilesInDir(&sink, name.c_str()));
    const std::string body = sink.body();
    EXPECT_LE(body.size(), frame::kMaxBodyLength);
    ReadStream in(body.substr(1 + 2 + name.size()));
    FileList received;
    ASSERT_TRUE(received.fromNetwork(&in));
    EXPECT_EQ(in.tell(), in.size());
    // The first records in order, as many as fit: one more would not.
    const uint32_t n = received.count();
    // Five blobs take 15 MiB and fit; the sixth does not, so exactly one of the seven candidates
    // stays out.
    EXPECT_EQ(n, 6u);  // the download of the fixture and five of these
    // The store's own listing gives the order to compare with, and its entry at index n is the
    // first record left out.
    OwnedFileList all;
    store->getFilesInDir(name.c_str(), kShareListKind, all);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(received.at(i)->getHash(), all.at(i)->getHash()) << i;
    // The record left out is measured without its transient tags, to compare what it would have
    // added to the frame. Together with the body it must pass the limit, which shows that the
    // answer did not stop too early.
    all.at(n)->removeTransientTags();
    EXPECT_GT(body.size() + all.at(n)->byteSize(), frame::kMaxBodyLength);
    received.deleteAll();
    all.deleteAll();
}

// Every writer must accept a null sink and report false, even for a hash and a directory that are
// shared.
TEST_F(ShareWriters, NothingIsSentWithoutAConnection) {
    EXPECT_FALSE(sendFileStatus(nullptr, twoHash));
    EXPECT_FALSE(sendHashSetAnswer(nullptr, twoHash));
    EXPECT_FALSE(sendHashSetAnswerWithCrumbs(nullptr, twoHash));
    EXPECT_FALSE(sendSharedDirList(nullptr));
    EXPECT_FALSE(sendSharedFilesInDir(nullptr, data.path().c_str()));
}

TEST_F(ShareWriters, ABrowseAnswerIsBuiltOnceASecondWhileTheSharedFilesStayTheSame) {
    int64_t nowMs = 0;
    BrowseAnswers& answers = BrowseAnswers::shared();
    // The clock reads a local of this test while the answers object is shared by the whole
    // process. Restore takes the clock out again on every way out, a failed ASSERT included, and
    // runs before nowMs goes out of scope.
    answers.setClock([&] { return nowMs; });
    struct Restore {
        ~Restore() { BrowseAnswers::shared().setClock({}); }
    } restore;
    // Counts the records in a browse body after skipping the opcode and the directory name.
    const auto filesIn = [](const std::string& body, size_t nameSize) {
        ReadStream in(body.substr(1 + 2 + nameSize));
        FileList received;
        EXPECT_TRUE(received.fromNetwork(&in));
        const uint32_t n = received.count();
        received.deleteAll();
        return n;
    };

    // Asked again and again within the second: one build, the same bytes.
    RecordingSink first, again, list;
    // Builds are compared with this starting value, since the shared object may have built answers
    // before.
    const uint64_t builds = answers.builds();
    ASSERT_TRUE(sendSharedFilesInDir(&first, data.path().c_str()));
    // 999 is the last millisecond at which the answer built at 0 still holds. The 51 file requests
    // and the two directory list requests make two builds in all, one for each kind.
    nowMs = 999;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(sendSharedFilesInDir(&again, data.path().c_str()));
    ASSERT_TRUE(sendSharedDirList(&list));
    ASSERT_TRUE(sendSharedDirList(&list));
    EXPECT_EQ(builds + 2, answers.builds());
    ASSERT_EQ(50u, again.frames.size());
    for (const std::string& frame : again.frames) EXPECT_EQ(first.onlyFrame(), frame);
    EXPECT_EQ(list.frames[0], list.frames[1]);

    // A second later it is built anew.
    nowMs = 1000;
    // At exactly 1000 the age is a full second and the answer no longer holds, hence the third
    // build.
    ASSERT_TRUE(sendSharedFilesInDir(&again, data.path().c_str()));
    EXPECT_EQ(builds + 3, answers.builds());

    // A file shared since shows at once, within the second too.
    writeBytes(dataFile("three.txt"), "three");
    // The clock stays at 1000, where an answer was just built, so only the change in the shared
    // files can make the next one differ. The size and hash match the five bytes written.
    auto* added = new FileMeta();
    added->setName("three.txt");
    added->setPath(dataFile("three.txt").c_str());
    added->setSize(5);
    added->setHash(referenceMD4("three"));
    AddFileMQM(added, store.get()).execute();
    RecordingSink after;
    ASSERT_TRUE(sendSharedFilesInDir(&after, data.path().c_str()));
    EXPECT_EQ(2u, filesIn(first.body(), data.path().size()));
    EXPECT_EQ(3u, filesIn(after.body(), data.path().size()));
}
