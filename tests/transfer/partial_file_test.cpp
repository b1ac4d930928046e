#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <functional>
#include <future>
#include <random>

#include "CapturingUI.h"
#include "PartialTestKit.h"
#include "WaitFor.h"
#include "core/hash/MD4.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/TagIdTable.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_path.h"
#include "i4min/file/i4_safe_file.h"
#include "core/bits/boolarray.h"
#include "transfer/download/DLProgress.h"
#include "transfer/partial/FilePart.h"

using namespace partialkit;

namespace {

const Kind kKinds[] = {Kind::Plain, Kind::Split};

// A download of random bytes just created in a sandbox of its own.
struct Started {
    Started(Kind kind, const char* name, uint64_t size, uint32_t seed, bool withCrumbs = true)
        : data(makeData(size, seed)), file(created(kind, owner, makeMeta(name, data, withCrumbs))) {}
    Sandbox box;
    TestOwner owner;
    std::vector<unsigned char> data;
    PartialPtr file;
};


}  // namespace

// Blocks of random sizes in random order complete to the same bytes in the
// incoming directory, and nothing is left behind in the temp directory.
TEST(PartialFile, RandomOrderWritesCompleteToTheSameBytes) {
    const uint64_t sizes[] = {1, 486'400, 486'401, 9'728'000, 9'728'001, 20'000'000};
    std::mt19937 rng(1412);
    for (Kind kind : kKinds) {
        for (uint64_t size : sizes) {
            SCOPED_TRACE(std::string(kindName(kind)) + " " + std::to_string(size));
            Sandbox box;
            TestOwner owner;
            const auto data = makeData(size, static_cast<uint32_t>(size));
            const FileMeta meta = makeMeta("movie.avi", data);
            PartialPtr file = created(kind, owner, meta);
            EXPECT_EQ(file->partCount(), partCount(size));
            EXPECT_EQ(file->crumbCount(), crumbCount(size));
            writeBlocks(*file, data, randomBlocks(size, rng));
            ASSERT_TRUE(file->isComplete());
            EXPECT_EQ(file->transferred(), static_cast<int64_t>(size));
            // Parts filled out of order are verified on the hasher's thread.
            file->finishBackgroundHashing();
            for (uint32_t p = 0; p < file->partCount(); ++p) EXPECT_TRUE(file->partVerified(p)) << p;
            EXPECT_EQ(owner.got.size(), file->crumbCount());
            EXPECT_TRUE(owner.resets.empty());
            ASSERT_TRUE(file->complete());
            EXPECT_EQ(file->state(), PartialFile::Completed);
            EXPECT_TRUE(sameBytes(box.incoming + "/movie.avi", data));
            EXPECT_EQ(listTree(box.temp), std::vector<std::string>{});
        }
    }
}

// A 4 GiB - 1 byte download: only the last crumb is written; it verifies and
// is read back past 2 GiB up to the last byte. The data stays sparse.
TEST(PartialFile, LargestSizeWorksPastTwoGiB) {
    const uint64_t size = 4'294'967'295ull;
    const uint64_t lastCrumb = crumbCount(size) - 1;
    const uint64_t cs = lastCrumb * kCrumbSize;
    const auto tail = makeData(size - cs, 77);
    std::vector<uint64_t> crumbs(crumbCount(size), 1);
    crumbs.back() = crumbHashOf(tail.data(), tail.size());
    std::vector<Hash128> parts(partCount(size));
    for (size_t i = 0; i < parts.size(); ++i) parts[i][0] = static_cast<unsigned char>(i + 1);
    const FileMeta meta = makeMetaFromHashes("big.iso", size, parts, crumbs);
    ASSERT_TRUE(meta.holdsCrumbHashes());
    AppUI console;
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        Sandbox box;
        TestOwner owner;
        PartialPtr file = created(kind, owner, meta);
        EXPECT_EQ(file->crumbCount(), 8'831u);
        // Written in two pieces that meet in the middle of the crumb.
        const uint64_t mid = cs + 20'000;
        file->write(tail.data(), cs, mid);
        file->write(tail.data() + (mid - cs), mid, size);
        EXPECT_TRUE(file->crumbVerified(static_cast<uint32_t>(lastCrumb)));
        EXPECT_EQ(owner.got, std::set<uint32_t>{static_cast<uint32_t>(lastCrumb)});
        std::vector<unsigned char> back(tail.size());
        ASSERT_EQ(file->readForUpload(back.data(), cs, size), PartialFile::ReadOk);
        EXPECT_EQ(back, tail);
        unsigned char last = 0;
        ASSERT_EQ(file->readForUpload(&last, size - 1, size), PartialFile::ReadOk);
        EXPECT_EQ(last, tail.back());
        EXPECT_EQ(file->readForUpload(back.data(), cs - 10, cs + 10), PartialFile::ReadNothing);
        EXPECT_EQ(file->readForUpload(back.data(), size - 1, size + 1), PartialFile::ReadNothing);
        ASSERT_TRUE(file->save());
        const std::string met = file->metPath();
        file.reset();
        PartialPtr loaded(PartialFileLoader::load(met.c_str(), &owner));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->size(), size);
        EXPECT_EQ(loaded->transferred(), static_cast<int64_t>(size - cs));
        EXPECT_EQ(loaded->gaps(), (std::vector<Gap>{{0, cs}}));
    }
}

TEST(PartialFile, RefusesEmptyFiles) {
    Sandbox box;
    TestOwner owner;
    FileMeta meta;
    meta.setName("empty");
    meta.setSize(0);
    for (Kind kind : kKinds) {
        PartialPtr file(makePartial(kind, &owner));
        EXPECT_FALSE(file->create(meta, nullptr, nullptr));
    }
}

// A crumb with a bad byte is disputed by the crumb hashes, not thrown away
// on their word: its part hash judges it. The first failure of the part
// sends back only the disputed crumb; good data fills it.
TEST(PartialFile, ADisputedCrumbGoesBackOnceItsPartFails) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        Started started(kind, "c.bin", 3'000'000, 5);
        auto& [box, owner, data, file] = started;
        auto bad = data;
        bad[kCrumbSize * 2 + 17] ^= 0xFF;
        const uint64_t lastCrumb = 6 * kCrumbSize;
        file->write(bad.data(), 0, lastCrumb);
        EXPECT_FALSE(file->crumbVerified(2)) << "disputed";
        EXPECT_EQ(file->crumbStanding(2), CrumbStanding::Disputed);
        EXPECT_TRUE(file->crumbVerified(3));
        EXPECT_TRUE(owner.resets.empty()) << "nothing goes before the part is judged";
        EXPECT_FALSE(file->corruptionSeen());
        file->write(bad.data() + lastCrumb, lastCrumb, bad.size());
        file->finishBackgroundHashing();
        EXPECT_EQ(file->gaps(), (std::vector<Gap>{{kCrumbSize * 2, kCrumbSize * 3}}));
        EXPECT_EQ(owner.resets, std::set<uint32_t>{2});
        EXPECT_TRUE(file->corruptionSeen());
        EXPECT_FALSE(file->crumbVerified(2));
        EXPECT_TRUE(file->crumbVerified(3));
        EXPECT_EQ(file->transferred(), static_cast<int64_t>(data.size() - kCrumbSize));
        // Refilled with good data, the part verifies and the file completes.
        file->write(data.data(), 0, data.size());
        EXPECT_TRUE(file->isComplete());
        ASSERT_TRUE(file->complete());
        EXPECT_TRUE(sameBytes(box.incoming + "/c.bin", data));
    }
}

// Without crumb hashes, a bad byte fails the whole part, which goes back as a
// gap and verifies once written again; the other part stays verified.
TEST(PartialFile, CorruptPartIsReopenedAndVerifiedAgain) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        Sandbox box;
        TestOwner owner;
        const auto data = makeData(kPartSize + 5000, 6);
        const FileMeta meta = makeMeta("p.bin", data, false);
        ASSERT_FALSE(meta.holdsCrumbHashes());
        PartialPtr file = created(kind, owner, meta);
        auto bad = data;
        bad[1234] ^= 1;
        file->write(bad.data(), 0, bad.size());
        EXPECT_EQ(file->gaps(), (std::vector<Gap>{{0, kPartSize}}));
        EXPECT_FALSE(file->partVerified(0));
        EXPECT_TRUE(file->partVerified(1));
        EXPECT_EQ(owner.resets.size(), kCrumbsPerPart);
        file->write(data.data(), 0, kPartSize);
        EXPECT_TRUE(file->partVerified(0));
        ASSERT_TRUE(file->complete());
        EXPECT_TRUE(sameBytes(box.incoming + "/p.bin", data));
    }
}

// Data changed on disk after verification is found at completion: only the
// bad part goes back as gaps, the others stay verified, and the download
// resumes to the right file.
TEST(PartialFile, CorruptPartAtCompletionGoesBackAsGaps) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        Started started(kind, "three.bin", 20'000'000, 7);
        auto& [box, owner, data, file] = started;
        file->write(data.data(), 0, data.size());
        ASSERT_TRUE(file->isComplete());
        file->close();
        const std::string victim =
            kind == Kind::Plain ? file->dataPath() : box.temp + "/three.bin/1.3.part";
        {
            std::fstream f(victim, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(kind == Kind::Plain ? 2 * kPartSize + 10 : 10);
            f.put(static_cast<char>(data[2 * kPartSize + 10] ^ 0x55));
        }
        EXPECT_FALSE(file->complete());
        EXPECT_EQ(file->lastFinish(), PartialFile::Finish::PartsReopened);
        EXPECT_EQ(file->state(), PartialFile::Active);
        EXPECT_EQ(file->gaps(), (std::vector<Gap>{{2 * kPartSize, 20'000'000}}));
        EXPECT_TRUE(file->partVerified(0));
        EXPECT_TRUE(file->partVerified(1));
        EXPECT_FALSE(file->partVerified(2));
        EXPECT_FALSE(exists(box.incoming + "/three.bin"));
        file->write(data.data() + 2 * kPartSize, 2 * kPartSize, data.size());
        ASSERT_TRUE(file->complete());
        EXPECT_TRUE(sameBytes(box.incoming + "/three.bin", data));
    }
}

// A part that fills out of order is verified off the writing thread: a bad
// one goes back as gaps, a good one is verified.
// A digest of bytes that were reopened since it was queued counts for
// nothing, whatever it says.
TEST(PartialFile, PartsFilledOutOfOrderAreVerifiedInTheBackground) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        const uint64_t size = kPartSize + 1'000'000;
        Started started(kind, "bg.bin", size, 12, false);
        auto& [box, owner, data, file] = started;
        auto bad = data;
        bad[kPartSize + 77] ^= 1;
        const uint64_t half = kPartSize + 500'000;
        // The last part from its back half first: nothing is digested as it
        // comes.
        file->write(bad.data() + half, half, size);
        file->write(bad.data() + kPartSize, kPartSize, half);
        file->finishBackgroundHashing();
        EXPECT_FALSE(file->partVerified(1));
        EXPECT_EQ(file->gaps(), (std::vector<Gap>{{0, size}}));
        EXPECT_EQ(owner.resets.size(), crumbCount(size) - kCrumbsPerPart);

        // Bad bytes, reopened before their digest is taken, then the right
        // ones: only the digest of the right bytes counts.
        file->write(bad.data() + half, half, size);
        file->write(bad.data() + kPartSize, kPartSize, half);
        file->reopenRange(kPartSize, size);
        file->write(data.data() + half, half, size);
        file->write(data.data() + kPartSize, kPartSize, half);
        file->finishBackgroundHashing();
        EXPECT_TRUE(file->partVerified(1));
        EXPECT_EQ(file->gaps(), (std::vector<Gap>{{0, kPartSize}}));

        file->write(data.data(), 0, kPartSize);
        ASSERT_TRUE(file->complete());
        EXPECT_TRUE(sameBytes(box.incoming + "/bg.bin", data));
    }
}

// The last bytes complete a bad part whose check may not have come back
// yet: completion reopens that part (and joins nothing), the download goes
// on and completes once the part is right.
TEST(PartialFile, CompletionWaitsForThePartsStillBeingChecked) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        const uint64_t size = kPartSize + 600'000;
        Started started(kind, "late.bin", size, 13, false);
        auto& [box, owner, data, file] = started;
        auto bad = data;
        bad[kPartSize + 5] ^= 0x40;
        file->write(data.data(), 0, kPartSize);
        file->write(bad.data() + kPartSize + 1, kPartSize + 1, size);
        file->write(bad.data() + kPartSize, kPartSize, kPartSize + 1);
        EXPECT_FALSE(file->complete());
        EXPECT_EQ(file->lastFinish(), PartialFile::Finish::PartsReopened);
        EXPECT_EQ(file->state(), PartialFile::Active);
        EXPECT_EQ(file->gaps(), (std::vector<Gap>{{kPartSize, size}}));
        EXPECT_FALSE(exists(box.incoming + "/late.bin"));
        file->write(data.data() + kPartSize, kPartSize, size);
        ASSERT_TRUE(file->complete());
        EXPECT_TRUE(sameBytes(box.incoming + "/late.bin", data));
    }
}

// A write covers only gaps: verified bytes are never overwritten, a payload
// past the end is ignored, and a write across a part boundary lands in both.
TEST(PartialFile, WritesFillOnlyGaps) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        Started started(kind, "w.bin", kPartSize + 100'000, 8);
        auto& [box, owner, data, file] = started;
        file->write(data.data() + 9'700'000, 9'700'000, 9'800'000);
        EXPECT_EQ(file->missingBytesInRange(0, data.size()), data.size() - 100'000);
        if (kind == Kind::Split) {
            const std::string dir = box.temp + "/w.bin/";
            EXPECT_EQ(i4_fileSize((dir + "1.1.part").c_str()), 9'728'000);  // sparse up to the part's end
            EXPECT_EQ(i4_fileSize((dir + "1.2.part").c_str()), 72'000);
        }
        const auto junk = makeData(data.size(), 99);
        file->write(junk.data() + 9'750'000, 9'750'000, 9'760'000);  // already present
        file->write(junk.data(), 0, data.size() + 1);                 // past the end: ignored
        EXPECT_EQ(file->missingBytesInRange(0, data.size()), data.size() - 100'000);
        file->write(data.data(), 0, data.size());
        ASSERT_TRUE(file->complete());
        EXPECT_TRUE(sameBytes(box.incoming + "/w.bin", data));
    }
}

// Save, load, verify what was there and resume.
TEST(PartialFile, SavedDownloadLoadsAndResumes) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        Sandbox box;
        TestOwner owner;
        owner.prio = 3;
        owner.stopped = true;
        const auto data = makeData(12'000'000, 9);
        PartialPtr file = created(kind, owner, makeMeta("r.bin", data), (box.incoming + "/sub/dir").c_str());
        EXPECT_EQ(file->subDirectory(), "sub/dir");
        file->write(data.data() + 1'000'000, 1'000'000, 11'000'000);
        ASSERT_TRUE(file->save());
        const std::string met = file->metPath();
        const std::vector<Gap> before = file->gaps();
        file.reset();

        TestOwner second;
        PartialPtr loaded(PartialFileLoader::load(met.c_str(), &second));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->version(), kind == Kind::Plain ? 0xE0 : 0xE1);
        EXPECT_EQ(loaded->gaps(), before);
        EXPECT_EQ(loaded->transferred(), 10'000'000);
        EXPECT_EQ(loaded->subDirectory(), "sub/dir");
        uint32_t value = 0;
        EXPECT_TRUE(loaded->meta().getTagU32(std::string(1, char(TAGID_PRIORITY2)).c_str(), value));
        EXPECT_EQ(value, 3u);
        EXPECT_TRUE(loaded->meta().getTagU32(std::string(1, char(TAGID_STATE)).c_str(), value));
        EXPECT_EQ(value, 1u);
        EXPECT_EQ(second.progressInits, 1);
        EXPECT_EQ(loaded->checkAllParts(), 1);
        // Crumbs 3..21 lie wholly inside the written range; part 0 is not
        // whole, so its crumbs verify one by one.
        for (uint32_t c = 3; c <= 21; ++c) EXPECT_TRUE(loaded->crumbVerified(c)) << c;
        EXPECT_FALSE(loaded->crumbVerified(2));
        loaded->write(data.data(), 0, data.size());
        ASSERT_TRUE(loaded->complete());
        EXPECT_TRUE(sameBytes(box.incoming + "/sub/dir/r.bin", data));
    }
}

// Part files unchanged since the state file was written are trusted at load
// without hashing; a touched part file is not.
TEST(PartialFile, UnchangedPartFilesAreTrusted) {
    Sandbox box;
    TestOwner owner;
    const auto data = makeData(20'000'000, 10);
    PartialPtr file = created(Kind::Split, owner, makeMeta("t.bin", data));
    file->write(data.data(), 0, 10'000'000);
    file->write(data.data() + 10'100'000, 10'100'000, data.size());
    ASSERT_TRUE(file->save());
    const std::string met = file->metPath();
    file.reset();
    // Part 2's file gets another byte and another time.
    const std::string part2 = box.temp + "/t.bin/1.2.part";
    {
        std::fstream f(part2, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(2 * kCrumbSize + 5);
        f.put(static_cast<char>(data[kPartSize + 2 * kCrumbSize + 5] ^ 1));
    }
    struct timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
    ::utimensat(AT_FDCWD, part2.c_str(), times, 0);
    TestOwner second;
    PartialPtr loaded(PartialFileLoader::load(met.c_str(), &second));
    ASSERT_TRUE(loaded);
    // Parts 1 and 3 are taken as they were saved; part 2 is not.
    EXPECT_TRUE(loaded->partVerified(0));
    EXPECT_TRUE(loaded->partVerified(2));
    EXPECT_FALSE(loaded->crumbVerified(21));
    EXPECT_EQ(loaded->checkAllParts(), 1);
    EXPECT_TRUE(loaded->crumbVerified(21));
    // The changed crumb does not match its crumb hash: it is not verified,
    // and its part hash judges it once the part is whole; the first failure
    // fetches that crumb alone again.
    EXPECT_FALSE(loaded->crumbVerified(22));
    EXPECT_EQ(loaded->crumbStanding(22), CrumbStanding::Disputed);
    loaded->write(data.data() + 10'000'000, 10'000'000, 10'100'000);
    loaded->finishBackgroundHashing();
    EXPECT_EQ(loaded->gaps(), (std::vector<Gap>{{kPartSize + 2 * kCrumbSize, kPartSize + 3 * kCrumbSize}}));
    EXPECT_EQ(second.resets, std::set<uint32_t>{22});
}

namespace {

// Counts the crumb-hash sets proven poisoned.
class ProvingOwner : public TestOwner {
public:
    void crumbHashesWrong(const std::vector<uint64_t>&, bool poisoned) override { proofs += poisoned ? 1 : 0; }
    int proofs = 0;
};

// A file of three parts, its bytes with every 5th crumb inverted, and a
// poisoned set: the right part hashes, the crumb hashes of the wrong bytes.
struct PoisonedSet {
    explicit PoisonedSet(uint8_t seed) : data(makeData(20'000'000, seed)), bad(data.size()) {
        for (size_t i = 0; i < data.size(); ++i)
            bad[i] = (i / kCrumbSize) % 5 == 0 ? static_cast<unsigned char>(~data[i]) : data[i];
        const FileMeta good = makeMeta("m.bin", data);
        const FileMeta wrong = makeMeta("m.bin", bad);
        parts.assign(good.partHashes().begin(), good.partHashes().end());
        crumbs.assign(wrong.crumbHashes().begin(), wrong.crumbHashes().end());
    }
    FileMeta meta() const { return makeMetaFromHashes("m.bin", data.size(), parts, crumbs); }

    std::vector<unsigned char> data;
    std::vector<unsigned char> bad;
    std::vector<Hash128> parts;
    std::vector<uint64_t> crumbs;
};

// The state file's record, changed by edit and written back.
void rewriteRecord(const std::string& met, const std::function<void(FileMeta&)>& edit) {
    FileMeta record;
    std::unique_ptr<i4_file> in(i4_open(met.c_str(), I4_READ));
    ASSERT_TRUE(in);
    const uint8_t version = in->read_8();
    ASSERT_TRUE(record.fromDisk(in.get()));
    in.reset();
    edit(record);
    std::unique_ptr<i4_file> out(i4_open(met.c_str(), I4_WRITE | I4_TRUNCATE));
    ASSERT_TRUE(out);
    out->write_8(version);
    ASSERT_TRUE(record.toDisk(out.get()));
}

}  // namespace

// A poisoned crumb-hash set (the right part hashes, crumb hashes of wrong
// bytes) held across a restart: the crumbs trusted at load matched it
// before, so the first part that fails with all its crumbs matched proves
// it wrong, as it would have without the restart. A set other than the one
// they were checked with proves nothing through them.
TEST(PartialFile, CrumbsTrustedAtLoadCountAsMatchedWithTheSetTheyWereCheckedWith) {
    const PoisonedSet set(14);
    const uint64_t lastStart = kPartSize - kCrumbSize;
    for (const bool sameSet : {true, false}) {
        SCOPED_TRACE(sameSet ? "the set they were checked with" : "another set");
        Sandbox box;
        ProvingOwner owner;
        PartialPtr file = created(Kind::Split, owner, set.meta());
        file->write(set.bad.data(), 0, lastStart);
        ASSERT_TRUE(file->crumbVerified(5));
        ASSERT_TRUE(file->save());
        const std::string met = file->metPath();
        file.reset();
        if (!sameSet) {
            // The state file says they were checked with another set.
            rewriteRecord(met, [](FileMeta& record) {
                MetaTag* tag = record.findTag(PartialFile::kStandingTag);
                ASSERT_NE(tag, nullptr);
                ASSERT_EQ(tag->getType(), static_cast<uint32_t>(TAG_BLOB));
                std::vector<uint8_t> other = static_cast<MetaTagBlob*>(tag)->bytes();
                other[0] ^= 1;
                const MetaBlob blob{static_cast<uint32_t>(other.size()), other.data()};
                record.setOrAddTag(PartialFile::kStandingTag, &blob, TAG_BLOB);
            });
        }
        ProvingOwner second;
        PartialPtr loaded(PartialFileLoader::load(met.c_str(), &second));
        ASSERT_TRUE(loaded);
        // What the state file says a set said stands only for that set.
        ASSERT_EQ(loaded->crumbVerified(5), sameSet) << "trusted at load";
        loaded->write(set.bad.data() + lastStart, lastStart, kPartSize);
        loaded->checkAllParts();
        EXPECT_FALSE(loaded->partVerified(0));
        EXPECT_EQ(second.proofs, sameSet ? 1 : 0);
    }
}

// A state file without the crumbs' standings (an earlier version's, or one
// whose record lost them) vouches for nothing: an unchanged whole part is
// hashed again before it counts as verified, not taken on the file's word.
TEST(PartialFile, AStateFileWithoutStandingsVerifiesNoPartAtLoad) {
    Sandbox box;
    TestOwner owner;
    const auto data = makeData(2 * kPartSize, 16);
    PartialPtr file = created(Kind::Split, owner, makeMeta("n.bin", data));
    file->write(data.data(), 0, kPartSize);
    file->finishBackgroundHashing();
    ASSERT_TRUE(file->partVerified(0));
    ASSERT_TRUE(file->save());
    const std::string met = file->metPath();
    file.reset();
    for (const bool withStandings : {true, false}) {
        SCOPED_TRACE(withStandings ? "standings kept" : "standings gone");
        if (!withStandings) rewriteRecord(met, [](FileMeta& record) { record.removeTag(PartialFile::kStandingTag); });
        TestOwner second;
        PartialPtr loaded(PartialFileLoader::load(met.c_str(), &second));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->partVerified(0), withStandings) << "taken at load only on the file's word";
        loaded->checkAllParts();
        EXPECT_TRUE(loaded->partVerified(0)) << "its bytes verify when hashed";
    }
}

// A crumb-hash set in the state file judges after a restart only when the
// record marks it proven (with its digest); one an older client saved
// unproven is dropped at load, and none of the bytes it passed is lost.
TEST(PartialFile, OnlyACrumbHashSetMarkedProvenJudgesAfterALoad) {
    const PoisonedSet set(15);
    const uint64_t lastStart = kPartSize - kCrumbSize;
    enum class Mark { Kept, Removed, OtherDigest };
    for (const Mark mark : {Mark::Kept, Mark::Removed, Mark::OtherDigest}) {
        SCOPED_TRACE(mark == Mark::Kept ? "marked proven" : mark == Mark::Removed ? "no mark" : "another set's mark");
        Sandbox box;
        CapturingUI ui;
        ProvingOwner owner;
        PartialPtr file = created(Kind::Split, owner, set.meta());
        file->write(set.bad.data(), 0, lastStart);
        ASSERT_TRUE(file->save());
        const std::string met = file->metPath();
        file.reset();
        rewriteRecord(met, [&](FileMeta& record) {
            char text[64] = "";
            ASSERT_NE(record.getTagText(PartialFile::kAgreedTag, text, sizeof text), nullptr) << "a held set is marked";
            Hash128 digest;
            md4HashBuffer(digest, set.crumbs.data(), set.crumbs.size() * sizeof(uint64_t));
            EXPECT_EQ(std::string(text), digest.toHexString());
            if (mark == Mark::Removed) record.removeTag(PartialFile::kAgreedTag);
            if (mark == Mark::OtherDigest)
                record.setOrAddTag(PartialFile::kAgreedTag, std::string(32, '0').c_str(), TAG_STRING);
        });
        ProvingOwner second;
        PartialPtr loaded(PartialFileLoader::load(met.c_str(), &second));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->meta().holdsCrumbHashes(), mark == Mark::Kept);
        EXPECT_EQ(loaded->missingBytesInRange(0, lastStart), 0u) << "no byte is lost";
        EXPECT_EQ(ui.printed().find("crumb hashes no verified part proved are not kept") != std::string::npos,
                  mark != Mark::Kept)
            << ui.printed();
        // Part 0 fails with every crumb matched: only a set held judges.
        loaded->write(set.bad.data() + lastStart, lastStart, kPartSize);
        loaded->checkAllParts();
        EXPECT_FALSE(loaded->partVerified(0));
        EXPECT_EQ(second.proofs, mark == Mark::Kept ? 1 : 0);
    }
}

// A part-split download whose part 1 holds the joined file is split again
// into its parts at load.
TEST(PartialFile, JoinedPartOneIsSplitAgainAtLoad) {
    Sandbox box;
    TestOwner owner;
    const auto data = makeData(20'000'000, 11);
    PartialPtr file = created(Kind::Split, owner, makeMeta("j.bin", data));
    file->write(data.data(), 0, data.size());
    ASSERT_TRUE(file->save());
    const std::string met = file->metPath();
    auto* split = static_cast<CompPartialFile*>(file.get());
    ASSERT_TRUE(split->assemble());
    const std::string dir = box.temp + "/j.bin/";
    EXPECT_EQ(i4_fileSize((dir + "1.1.part").c_str()), 20'000'000);
    EXPECT_FALSE(exists(dir + "1.2.part"));
    file.reset();
    PartialPtr loaded(PartialFileLoader::load(met.c_str(), &owner));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(i4_fileSize((dir + "1.1.part").c_str()), 9'728'000);
    EXPECT_EQ(i4_fileSize((dir + "1.2.part").c_str()), 9'728'000);
    EXPECT_EQ(i4_fileSize((dir + "1.3.part").c_str()), 544'000);
    EXPECT_EQ(loaded->checkAllParts(), 1);
    for (uint32_t p = 0; p < 3; ++p) EXPECT_TRUE(loaded->partVerified(p));
    ASSERT_TRUE(loaded->complete());
    EXPECT_TRUE(sameBytes(box.incoming + "/j.bin", data));
}

TEST(PartialFile, OwnDirectoriesNeverReuseOne) {
    Sandbox box;
    EXPECT_EQ(CompPartialFile::makeTempDir(box.temp, "same"), box.temp + "/same/");
    EXPECT_EQ(CompPartialFile::makeTempDir(box.temp, "same"), box.temp + "/same.1/");
    for (int k = 2; k <= 999; ++k) ASSERT_TRUE(i4_mkdir((box.temp + "/same." + std::to_string(k)).c_str()));
    RecordingUI ui;
    EXPECT_EQ(CompPartialFile::makeTempDir(box.temp, "same"), "");
    EXPECT_TRUE(ui.printed("Couldn't make temp dir"));
}

// Names from outside never leave the temp and incoming directories.
TEST(PartialFile, HostileNamesStayInsideTheirDirectories) {
    const std::string longName(300, 'n');
    const std::string withNul("a\0b", 3);
    const char* names[] = {"../../x", "a/b", "..", ".", longName.c_str(), "\x01\x1f\x7f", withNul.c_str(), "..\\x"};
    for (Kind kind : kKinds) {
        Sandbox box;
        const auto data = makeData(1000, 12);
        for (const char* name : names) {
            SCOPED_TRACE(std::string(kindName(kind)) + " " + name);
            TestOwner owner;
            PartialPtr file = created(kind, owner, makeMeta(name, data));
            file->write(data.data(), 0, data.size());
            ASSERT_TRUE(file->complete());
        }
        // Only "w/temp" and "w/incoming" with plain files directly inside.
        std::set<std::string> top;
        for (const std::string& p : listTree(box.dir.path())) {
            if (p == "w" || p == "w/temp" || p == "w/incoming") continue;
            const bool inIncoming = p.rfind("w/incoming/", 0) == 0 && p.find('/', 11) == std::string::npos;
            EXPECT_TRUE(inIncoming) << p;
            EXPECT_LE(p.size() - 11, kMaxFileNameBytes) << p;
            top.insert(p.substr(11));
        }
        EXPECT_TRUE(top.count("__"));
        EXPECT_TRUE(top.count("_"));
        EXPECT_TRUE(top.count(".._.._x"));
        EXPECT_TRUE(top.count(".._x"));
        EXPECT_TRUE(top.count("a_b"));
        EXPECT_TRUE(top.count(std::string(kMaxSafeNameBytes, 'n')));
        EXPECT_TRUE(top.count("___"));
    }
}

// Every candidate name is taken: nothing is replaced, the download stays.
TEST(PartialFile, NinetyNineTakenNamesReplaceNothing) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        Sandbox box;
        i4_make_path(box.incoming.c_str());
        TempDir& root = box.dir;
        (void)root;
        for (int k = 1; k <= 99; ++k) {
            const std::string name = k == 1 ? "taken.txt" : std::to_string(k) + "_taken.txt";
            std::ofstream(box.incoming + "/" + name) << "old " << k;
        }
        RecordingUI ui;
        TestOwner owner;
        const auto data = makeData(50'000, 13);
        PartialPtr file = created(kind, owner, makeMeta("taken.txt", data));
        file->write(data.data(), 0, data.size());
        ASSERT_TRUE(file->save());
        EXPECT_FALSE(file->complete());
        EXPECT_EQ(file->lastFinish(), PartialFile::Finish::MoveFailed);
        EXPECT_EQ(file->state(), PartialFile::Active);
        EXPECT_TRUE(ui.printed("could not be moved to"));
        for (int k = 1; k <= 99; ++k) {
            const std::string name = k == 1 ? "taken.txt" : std::to_string(k) + "_taken.txt";
            EXPECT_EQ(readWhole(box.incoming + "/" + name), "old " + std::to_string(k));
        }
        EXPECT_TRUE(exists(file->metPath()));
        // Once a name is free the same download completes.
        i4_unlink((box.incoming + "/42_taken.txt").c_str());
        ASSERT_TRUE(file->complete());
        EXPECT_TRUE(sameBytes(box.incoming + "/42_taken.txt", data));
    }
}

TEST(PartialFile, UploadReadsAnswerByState) {
    Sandbox box;
    TestOwner owner;
    const auto data = makeData(100'000, 14);
    PartialPtr file = created(Kind::Plain, owner, makeMeta("u.bin", data));
    std::vector<unsigned char> buffer(100);
    EXPECT_EQ(file->readForUpload(buffer.data(), 0, 100), PartialFile::ReadNothing);
    EXPECT_EQ(file->readForUpload(buffer.data(), 10, 10), PartialFile::ReadNothing);
    file->write(data.data(), 0, 50'000);
    EXPECT_EQ(file->readForUpload(buffer.data(), 0, 100), PartialFile::ReadOk);
    EXPECT_EQ(file->readForUpload(buffer.data(), 49'950, 50'050), PartialFile::ReadNothing);
    file->cancel();
    EXPECT_EQ(file->readForUpload(buffer.data(), 0, 100), PartialFile::ReadCancelled);
    EXPECT_FALSE(exists(file->dataPath()));
    EXPECT_FALSE(exists(file->metPath()));
}

namespace {

// A download double that keeps a real crumb table, as the download will.
class ProgressOwner : public TestOwner, public DLProgressOwner {
public:
    ProgressOwner() : table(this) {}
    void countChange() override { TestOwner::countChange(); }
    void pause() override { paused = true; }
    void initProgress(PartialFile& file) override { table.init(file); }
    void gotCrumb(uint32_t crumb) override {
        TestOwner::gotCrumb(crumb);
        table.gotCrumb(crumb);
    }
    void resetCrumb(uint32_t crumb) override {
        TestOwner::resetCrumb(crumb);
        table.resetCrumb(crumb);
    }
    DLProgress table;
    bool paused = false;
};

}  // namespace

// The crumb table follows the partial file: built from its gaps, crumbs
// complete as they verify, a corrupt crumb is wanted again whole.
TEST(PartialFile, CrumbTableFollowsVerification) {
    Sandbox box;
    ProgressOwner owner;
    const auto data = makeData(3'000'000, 15);
    PartialPtr file = created(Kind::Split, owner, makeMeta("dl.bin", data));
    ASSERT_EQ(owner.table.numCrumbs(), 7u);
    EXPECT_EQ(owner.table.crumbMissingBytes(6), 3'000'000 - 6 * kCrumbSize);
    auto bad = data;
    bad[3 * kCrumbSize + 1] ^= 0x10;
    file->write(bad.data(), 0, bad.size());
    file->finishBackgroundHashing();
    for (uint32_t c = 0; c < 7; ++c) EXPECT_EQ(owner.table.getWeight(c) == DLProgress::kComplete, c != 3) << c;
    EXPECT_EQ(owner.table.missingRanges(3), (std::vector<Gap>{{3 * kCrumbSize, 4 * kCrumbSize}}));
    boolarray all(7);
    all.fill(true);
    uint64_t start = 0, end = 0;
    ASSERT_TRUE(owner.table.getNextRange(&all, start, end, 0));
    EXPECT_EQ(start, 3 * kCrumbSize);
    EXPECT_EQ(end, 4 * kCrumbSize);
    file->write(data.data() + start, start, end);
    EXPECT_EQ(owner.table.getWeight(3), DLProgress::kComplete);
    EXPECT_FALSE(owner.paused);
}

// Hashes that arrive after the data verify what is there.
TEST(PartialFile, HashesArrivingLaterVerifyTheData) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        Sandbox box;
        TestOwner owner;
        const auto data = makeData(kPartSize + 500'000, 16);
        const FileMeta full = makeMeta("late.bin", data);
        FileMeta bare;
        bare.setName("late.bin");
        bare.setSize(static_cast<uint32_t>(data.size()));
        bare.setHash(full.getHash());
        PartialPtr file = created(kind, owner, bare);
        EXPECT_FALSE(file->hashesKnown());
        file->write(data.data(), 0, kPartSize);
        EXPECT_FALSE(file->partVerified(0));
        // Part hashes of the wrong count are refused.
        i4SelfCleaningRamFile wrong(0, 256);
        wrong.write_16(3);
        wrong.seek(0);
        EXPECT_FALSE(file->setPartHashes(&wrong));
        i4SelfCleaningRamFile hashes(0, 256);
        hashes.write_16(2);
        for (const Hash128& h : full.partHashes()) hashes.write(h.data(), 16);
        hashes.seek(0);
        ASSERT_TRUE(file->setPartHashes(&hashes));
        EXPECT_TRUE(file->hashesKnown());
        EXPECT_TRUE(file->partVerified(0));
        EXPECT_EQ(owner.got.size(), kCrumbsPerPart);
        // The peer maps: a peer with part 2 has what we need; one with
        // nothing lacks what we have; a map of the wrong size says nothing.
        boolarray theirs(file->crumbCount());
        EXPECT_FALSE(file->peerHasNeededPart(theirs));
        EXPECT_TRUE(file->weHavePartPeerLacks(theirs));
        theirs.set(21, true);
        EXPECT_TRUE(file->peerHasNeededPart(theirs));
        boolarray odd(5);
        odd.fill(true);
        EXPECT_FALSE(file->peerHasNeededPart(odd));
        EXPECT_FALSE(file->weHavePartPeerLacks(odd));
        file->write(data.data(), 0, data.size());
        ASSERT_TRUE(file->complete());
        EXPECT_TRUE(sameBytes(box.incoming + "/late.bin", data));
    }
}

// With buffered files every write and read goes through a buffer; the
// result is the same.
TEST(PartialFile, BufferedFilesGiveTheSameResult) {
    std::mt19937 rng(17);
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        Sandbox box;
        theTransferSettings().bufferFiles = true;
        TestOwner owner;
        const auto data = makeData(kPartSize + 1, 18);
        PartialPtr file = created(kind, owner, makeMeta("buf.bin", data));
        const auto blocks = randomBlocks(data.size(), rng);
        writeBlocks(*file, data, std::vector<Block>(blocks.begin(), blocks.begin() + blocks.size() / 2));
        ASSERT_TRUE(file->save());
        const std::string met = file->metPath();
        file.reset();
        PartialPtr loaded(PartialFileLoader::load(met.c_str(), &owner));
        ASSERT_TRUE(loaded);
        loaded->checkAllParts();
        writeBlocks(*loaded, data, blocks);
        ASSERT_TRUE(loaded->complete());
        theTransferSettings().bufferFiles = false;
        EXPECT_TRUE(sameBytes(box.incoming + "/buf.bin", data));
    }
}

namespace {

PartialFile* gCompleting = nullptr;
int gReadDuringCompletion = -1;

// From another thread, in the middle of completion: an upload read must be
// answered at once.
void readFromAnotherThread(const char* step) {
    if (std::strcmp(step, "complete.hashed") != 0 || gCompleting == nullptr) return;
    auto answer = std::async(std::launch::async, [] {
        unsigned char byte = 0;
        return gCompleting->readForUpload(&byte, 0, 1);
    });
    if (answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready) gReadDuringCompletion = answer.get();
}

}  // namespace

TEST(PartialFile, UploadReadsAreRefusedNotBlockedWhileCompleting) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        Started started(kind, "busy.bin", 700'000, 19);
        auto& [box, owner, data, file] = started;
        file->write(data.data(), 0, data.size());
        gCompleting = file.get();
        gReadDuringCompletion = -1;
        PartialFile::setStepHook(readFromAnotherThread);
        const bool done = file->complete();
        PartialFile::setStepHook(nullptr);
        gCompleting = nullptr;
        EXPECT_TRUE(done);
        EXPECT_EQ(gReadDuringCompletion, PartialFile::ReadReserved);
        unsigned char byte = 0;
        EXPECT_EQ(file->readForUpload(&byte, 0, 1), PartialFile::ReadCompleted);
    }
}

// A file of several parts whose part hashes are not known is not finished
// when its last byte arrives: nothing could tell a bad part from a good one.
// It is ready once the hash set came and every part verified; a bad part
// found then goes back as gaps and nothing else is lost.
TEST(PartialFile, WithoutPartHashesAWholeFileWaitsForThem) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        Sandbox box;
        RecordingUI ui;
        TestOwner owner;
        const uint64_t size = 2 * kPartSize + 300'000;
        const auto data = makeData(size, 31);
        FileMeta good = makeMeta("wait.bin", data);
        FileMeta bare = makeMetaFromHashes("wait.bin", size, {}, {});
        bare.setHash(good.getHash());
        PartialPtr file = created(kind, owner, bare);
        auto bad = data;
        for (uint64_t i = 7 * kCrumbSize; i < 8 * kCrumbSize; ++i) bad[i] = static_cast<unsigned char>(~bad[i]);
        EXPECT_FALSE(file->write(bad.data(), 0, size));
        file->finishBackgroundHashing();
        EXPECT_TRUE(file->isComplete());
        // Its own part digests do not make the file hash: said once, and
        // nothing is taken or thrown away.
        EXPECT_TRUE(waitFor([&] {
            EXPECT_FALSE(file->checkPartsAgainstFileHash());
            return ui.printed("wait.bin: its parts do not make its file hash");
        }));
        EXPECT_FALSE(file->hashesKnown());
        EXPECT_TRUE(file->isComplete());
        EXPECT_FALSE(file->readyToComplete());
        EXPECT_FALSE(file->complete());
        EXPECT_EQ(file->lastFinish(), PartialFile::Finish::HashesMissing);
        EXPECT_EQ(file->state(), PartialFile::Active);
        EXPECT_FALSE(ui.printed("Corrupted Download"));
        EXPECT_FALSE(exists(box.incoming + "/wait.bin"));

        i4SelfCleaningRamFile set(0, 4096);
        ASSERT_TRUE(good.writeHashSet(&set));
        set.seek(0);
        ASSERT_TRUE(file->setCrumbHashes(&set));
        EXPECT_TRUE(ui.printed("Corruption found in wait.bin at 0-9728000"));
        EXPECT_EQ(file->gaps(), (std::vector<Gap>{{0, kPartSize}}));
        EXPECT_TRUE(file->partVerified(1));
        EXPECT_TRUE(file->partVerified(2));
        EXPECT_FALSE(file->readyToComplete());
        file->write(data.data(), 0, kPartSize);
        file->finishBackgroundHashing();
        EXPECT_TRUE(file->readyToComplete());
        ASSERT_TRUE(file->complete());
        EXPECT_TRUE(sameBytes(box.incoming + "/wait.bin", data));
        EXPECT_FALSE(ui.printed("Corrupted Download"));
    }
}

// Right bytes without part hashes: once whole, the file hashes its parts
// (on the hasher's thread) and, since their MD4 is the file hash, takes them
// as its part hashes, every part verified, and completes. So it does when
// written in order (digests taken as the bytes came), out of order (hashed
// from the disk), and after a restart (nothing hashed yet); the part hashes
// go into the state file.
TEST(PartialFile, AWholeFileWithoutPartHashesTakesItsOwnWhenTheyMakeTheFileHash) {
    enum class Way { InOrder, Backwards, Restarted };
    for (Kind kind : kKinds) {
        for (Way way : {Way::InOrder, Way::Backwards, Way::Restarted}) {
            SCOPED_TRACE(testing::Message() << kindName(kind) << " way " << static_cast<int>(way));
            Sandbox box;
            RecordingUI ui;
            TestOwner owner;
            const uint64_t size = 2 * kPartSize + 123'457;
            const auto data = makeData(size, 41);
            FileMeta bare = makeMetaFromHashes("own.bin", size, {}, {});
            bare.setHash(makeMeta("own.bin", data).getHash());
            PartialPtr file = created(kind, owner, bare);
            if (way == Way::Backwards) {
                for (uint64_t end = size; end > 0;) {
                    const uint64_t start = end > kCrumbSize ? end - kCrumbSize : 0;
                    file->write(data.data() + start, start, end);
                    end = start;
                }
            } else {
                file->write(data.data(), 0, size - 1);
                EXPECT_FALSE(file->checkPartsAgainstFileHash()) << "a gap is left";
                file->write(data.data() + size - 1, size - 1, size);
            }
            if (way == Way::Restarted) {
                file->finishBackgroundHashing();
                ASSERT_TRUE(file->save());
                const std::string met = file->metPath();
                file.reset();
                file.reset(PartialFileLoader::load(met.c_str(), &owner));
                ASSERT_TRUE(file);
                ASSERT_TRUE(file->isComplete());
            }
            EXPECT_FALSE(file->hashesKnown());
            EXPECT_FALSE(file->readyToComplete());
            EXPECT_TRUE(waitFor([&] { return file->checkPartsAgainstFileHash(); }));
            EXPECT_TRUE(file->hashesKnown());
            EXPECT_TRUE(file->meta().holdsPartHashes());
            for (uint32_t p = 0; p < file->partCount(); ++p) EXPECT_TRUE(file->partVerified(p)) << p;
            EXPECT_EQ(owner.got.size(), file->crumbCount());
            EXPECT_FALSE(file->checkPartsAgainstFileHash()) << "taken once";
            EXPECT_FALSE(ui.printed("do not make"));
            ASSERT_TRUE(file->save());
            uint8_t version = 0;
            FileMeta record;
            ASSERT_TRUE(PartialFileLoader::readStateRecord(file->metPath(), version, record, false));
            EXPECT_TRUE(record.holdsPartHashes());
            ASSERT_TRUE(file->readyToComplete());
            ASSERT_TRUE(file->complete());
            EXPECT_TRUE(sameBytes(box.incoming + "/own.bin", data));
        }
    }
}

// A part-split state file found in the temp directory itself names it as its
// own directory: cancelling that download never removes the temp directory.
TEST(PartialFile, CancelNeverRemovesTheTempDirectory) {
    Sandbox box;
    TestOwner owner;
    const auto data = makeData(600'000, 32);
    std::string own;
    {
        PartialPtr file = created(Kind::Split, owner, makeMeta("loose.bin", data));
        file->write(data.data(), 0, 100'000);
        ASSERT_TRUE(file->save());
        file->close();
        own = file->tempDirectory();
    }
    for (const std::string& name : listTree(own))
        ASSERT_EQ(std::rename((own + name).c_str(), (box.temp + "/" + name).c_str()), 0);
    ASSERT_TRUE(i4_rmdir(own.c_str()));
    PartialPtr loaded(PartialFileLoader::load((box.temp + "/1.part.met").c_str(), &owner));
    ASSERT_TRUE(loaded);
    loaded->cancel();
    EXPECT_TRUE(exists(box.temp));
    EXPECT_TRUE(listTree(box.temp).empty());
}

namespace {

// A partial file whose lock the test can hold.
struct LockablePartial : PartialFile {
    using PartialFile::PartialFile;
    using PartialFile::fileMutex;
};

const char kRefusedTag[] = "\xFE" "Refused Crumb Hashes";

}  // namespace

// Tags set on a live download's record wait for the file's lock: the
// completion thread copies the record under it.
TEST(PartialFile, RecordTagsAreSetUnderTheFileLock) {
    Sandbox box;
    TestOwner owner;
    const auto data = makeData(3000, 8);
    PartialPtr file(new LockablePartial(&owner));
    ASSERT_TRUE(file->create(makeMeta("tags.bin", data), nullptr, nullptr));
    auto& lockable = static_cast<LockablePartial&>(*file);
    std::unique_lock<std::recursive_mutex> held(lockable.fileMutex());
    auto setting = std::async(std::launch::async, [&] { return file->setRecordTag(kRefusedTag, "ab", TAG_STRING); });
    EXPECT_EQ(setting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the tag was set without the file's lock";
    held.unlock();
    EXPECT_TRUE(setting.get());
    char text[16] = "";
    FileMeta record = file->recordCopy();
    EXPECT_STREQ(record.getTagText(kRefusedTag, text, sizeof text), "ab");
}
