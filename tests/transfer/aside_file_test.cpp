// The trial's two records: who wrote which bytes (WrittenRanges, merged per
// writer, bytes handed over when another writes them), and the bytes kept
// aside (AsideFile), which appear whole or not at all, are refused when their
// header does not hold or names another file, and go on every way their
// download ends, also when that races the copy's commit.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "PartialTestKit.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_path.h"
#include "i4min/file/i4_ram_file.h"
#include "transfer/download/WrittenRanges.h"
#include "transfer/partial/AsideFile.h"
#include "transfer/partial/PartialPaths.h"

using namespace partialkit;

namespace {

AsideFile::Owner ownerOf(uint64_t size, uint8_t hashByte = 7) {
    AsideFile::Owner owner;
    for (size_t i = 0; i < Hash128::kSize; ++i) owner.fileHash[i] = static_cast<unsigned char>(hashByte + i);
    owner.fileSize = size;
    return owner;
}

// Keeps bytes [0, n) of data aside through aside: true when committed.
bool keepAside(AsideFile& aside, const std::vector<unsigned char>& data, uint64_t n) {
    return aside.begin({{0, n}}) && aside.append(data.data(), n) && aside.commit();
}

// A download of random bytes in a sandbox of its own, every byte written
// and verified, with bytes kept aside beside it.
struct Written {
    Written(Kind kind, uint64_t size) : data(makeData(size, 5)), file(makePartial(kind, &owner)) {
        EXPECT_TRUE(file->create(makeMeta("kept.bin", data), nullptr, nullptr));
        file->write(data.data(), 0, size);
        file->finishBackgroundHashing();
        aside = file->makeAsideFile();
        EXPECT_TRUE(keepAside(*aside, data, 1000));
        EXPECT_TRUE(exists(file->asidePath()));
    }
    Sandbox box;
    TestOwner owner;
    std::vector<unsigned char> data;
    PartialPtr file;
    std::unique_ptr<AsideFile> aside;
};

const Kind kKinds[] = {Kind::Plain, Kind::Split};

}  // namespace

TEST(WrittenRanges, BytesBelongToTheirLastWriterAndEachWritersRangesStayMerged) {
    WrittenRanges w;
    w.wrote(1, 0, 100);
    w.wrote(2, 100, 200);
    w.wrote(2, 50, 120);  // 2 takes [50, 100) from 1
    w.wrote(WrittenRanges::kUnknown, 180, 190);
    EXPECT_EQ(w.bytesOf(1), 50u);
    EXPECT_EQ(w.bytesOf(2), 140u);
    EXPECT_EQ(w.notWrittenBy(1, 250), (std::vector<Gap>{{50, 250}}));
    EXPECT_EQ(w.notWrittenBy(2, 250), (std::vector<Gap>{{0, 50}, {180, 190}, {200, 250}}));
    EXPECT_EQ(w.notWrittenBy(3, 250), (std::vector<Gap>{{0, 250}})) << "a writer of nothing";
    // Taken out and put back: the same owners.
    const auto pieces = w.take({{40, 60}, {150, 185}});
    EXPECT_EQ(pieces, (std::vector<WrittenRanges::Piece>{{1, {40, 50}}, {2, {50, 60}}, {2, {150, 180}}}));
    EXPECT_EQ(w.bytesOf(2), 100u);
    w.put(pieces);
    EXPECT_EQ(w.bytesOf(1), 50u);
    EXPECT_EQ(w.bytesOf(2), 140u);
    EXPECT_EQ(w.writers(), (std::vector<uint64_t>{1, 2}));
}

TEST(WrittenRanges, TheRecordGrowsWithAlternationsNotWithBlocks) {
    WrittenRanges w;
    // Ten thousand small blocks in order from one writer: one range.
    for (uint64_t i = 0; i < 10'000; ++i) w.wrote(1, i * 100, (i + 1) * 100);
    EXPECT_EQ(w.rangeCount(), 1u);
    // Two writers taking turns every block, then one writes it all again.
    for (uint64_t i = 0; i < 10'000; ++i) w.wrote(1 + i % 2, i * 100, (i + 1) * 100);
    EXPECT_EQ(w.rangeCount(), 10'000u);
    w.wrote(3, 0, 1'000'000);
    EXPECT_EQ(w.rangeCount(), 1u);
    EXPECT_TRUE(w.notWrittenBy(3, 1'000'000).empty());
}

TEST(AsideFile, WrittenInStepsItReadsBackWholeAndAHalfWrittenOneLeavesNothing) {
    Sandbox box;
    const std::string path = box.temp + "/3.part.aside";
    const auto bytes = makeData(3000, 1);
    const AsideFile::Owner owner = ownerOf(10'000);
    {
        AsideFile out(path, owner);
        ASSERT_TRUE(out.begin({{10, 1010}, {5000, 7000}}));
        for (size_t at = 0; at < bytes.size(); at += 700)
            ASSERT_TRUE(out.append(bytes.data() + at, std::min<size_t>(700, bytes.size() - at)));
        EXPECT_EQ(AsideFile(path, owner).open(), AsideFile::Found::None) << "not there before the commit";
        ASSERT_TRUE(out.commit());
    }
    AsideFile in(path, owner);
    ASSERT_EQ(in.open(), AsideFile::Found::Whole);
    EXPECT_EQ(in.ranges(), (std::vector<Gap>{{10, 1010}, {5000, 7000}}));
    std::vector<unsigned char> back(bytes.size());
    ASSERT_TRUE(in.read(back.data(), 1000));
    ASSERT_TRUE(in.read(back.data() + 1000, 2000));
    EXPECT_EQ(back, bytes);
    {
        const std::string shortPath = box.temp + "/4.part.aside";
        AsideFile past(shortPath, ownerOf(6000));
        ASSERT_TRUE(past.begin({{10, 1010}, {5000, 7000}}));
        ASSERT_TRUE(past.append(bytes.data(), bytes.size()));
        ASSERT_TRUE(past.commit());
        EXPECT_EQ(AsideFile(shortPath, ownerOf(6000)).open(), AsideFile::Found::Damaged)
            << "a range past the file's end";
    }
    // A run killed while writing the next copy: the old one stays whole.
    {
        AsideFile again(path, owner);
        ASSERT_TRUE(again.begin({{0, 10}}));
        ASSERT_TRUE(again.append(bytes.data(), 5));
    }
    EXPECT_EQ(AsideFile(path, owner).open(), AsideFile::Found::Whole);
    in.remove();
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(path + ".tmp"));
}

TEST(AsideFile, AHeaderThatDoesNotHoldIsRefused) {
    const AsideFile::Owner owner = ownerOf(100);
    const auto header = [&owner](uint32_t count, std::vector<uint64_t> bounds, size_t dataBytes,
                                 const char* magic = "wasd", uint8_t version = AsideFile::kVersion,
                                 const AsideFile::Owner* of = nullptr) {
        if (of == nullptr) of = &owner;
        std::string out(magic, 4);
        out += static_cast<char>(version);
        if (version != AsideFile::kVersionWithoutOwner) {
            out.append(reinterpret_cast<const char*>(of->fileHash.data()), Hash128::kSize);
            for (int i = 0; i < 8; ++i) out += static_cast<char>(of->fileSize >> (8 * i));
        }
        for (int i = 0; i < 4; ++i) out += static_cast<char>(count >> (8 * i));
        for (uint64_t v : bounds)
            for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
        out += std::string(dataBytes, 'x');
        return out;
    };
    const AsideFile::Owner otherHash = ownerOf(100, 8);
    const AsideFile::Owner otherSize = ownerOf(101);
    using H = AsideFile::Header;
    struct Case {
        const char* what;
        std::string bytes;
        H expected;
    };
    const Case cases[] = {
        {"two ranges and their bytes", header(2, {0, 10, 20, 25}, 15), H::Valid},
        {"a byte short", header(2, {0, 10, 20, 25}, 14), H::Damaged},
        {"a byte too many", header(2, {0, 10, 20, 25}, 16), H::Damaged},
        {"overlapping ranges", header(2, {0, 10, 5, 25}, 30), H::Damaged},
        {"ranges out of order", header(2, {20, 25, 0, 10}, 15), H::Damaged},
        {"an empty range", header(1, {7, 7}, 0), H::Damaged},
        {"past the file's end", header(1, {90, 101}, 11), H::Damaged},
        {"no range", header(0, {}, 0), H::Damaged},
        {"a count the file cannot hold", header(0xFFFFFFFF, {0, 10}, 10), H::Damaged},
        {"another magic", header(1, {0, 1}, 1, "wasx"), H::Damaged},
        {"another version", header(1, {0, 1}, 1, "wasd", 3), H::Damaged},
        {"cut in the header", header(1, {0, 1}, 0).substr(0, 12), H::Damaged},
        {"cut in the owner", header(1, {0, 1}, 1).substr(0, 20), H::Damaged},
        {"another file's hash", header(1, {0, 1}, 1, "wasd", AsideFile::kVersion, &otherHash), H::Foreign},
        {"another file's size", header(1, {0, 1}, 1, "wasd", AsideFile::kVersion, &otherSize), H::Foreign},
        {"the first form, naming no file", header(1, {0, 1}, 1, "wasd", AsideFile::kVersionWithoutOwner),
         H::Foreign},
    };
    for (const Case& c : cases) {
        std::string copy = c.bytes;
        i4_ram_file_class stream(copy.data(), static_cast<int64_t>(copy.size()), 0);
        std::vector<Gap> ranges;
        EXPECT_EQ(AsideFile::readHeader(stream, copy.size(), owner, ranges), c.expected) << c.what;
        EXPECT_EQ(ranges.empty(), c.expected != H::Valid) << c.what;
    }
}

// Bytes another download left under a path are never read as this one's:
// open() says whose they are not, and only the owner's open whole.
TEST(AsideFile, AFileLeftForAnotherFileOpensAsForeign) {
    Sandbox box;
    const std::string path = box.temp + "/9.part.aside";
    const auto bytes = makeData(500, 3);
    {
        AsideFile left(path, ownerOf(4000, 1));
        ASSERT_TRUE(keepAside(left, bytes, bytes.size()));
    }
    EXPECT_EQ(AsideFile(path, ownerOf(4000, 2)).open(), AsideFile::Found::Foreign);
    EXPECT_EQ(AsideFile(path, ownerOf(4001, 1)).open(), AsideFile::Found::Foreign);
    AsideFile mine(path, ownerOf(4000, 1));
    EXPECT_EQ(mine.open(), AsideFile::Found::Whole);
}

// A download's number is never one whose bytes kept aside are still there.
TEST(AsideFile, NumberingSkipsANumberWhoseBytesKeptAsideRemain) {
    Sandbox box;
    i4_make_path(box.temp.c_str());
    uint32_t first = 0, next = 0;
    makeUniquePartName(box.temp, first);
    std::ofstream(box.temp + "/" + std::to_string(first + 1) + ".part.aside") << "x";
    makeUniquePartName(box.temp, next);
    EXPECT_EQ(next, first + 2);
}

// Completion (moved or its parts reopened), the drop of a finished state
// whose data is gone, and a cancel each remove the bytes kept aside: for both
// kinds the temp directory is left empty.
TEST(AsideFile, EveryWayADownloadEndsRemovesItsBytesKeptAside) {
    for (const Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        {
            Written w(kind, 2 * kPartSize + 1000);
            ASSERT_TRUE(w.file->complete());
            EXPECT_FALSE(exists(w.file->asidePath()));
            EXPECT_EQ(listTree(w.box.temp), std::vector<std::string>{}) << "completed";
        }
        {
            Written w(kind, 3000);
            w.file->cancel();
            EXPECT_FALSE(exists(w.file->asidePath()));
            EXPECT_EQ(listTree(w.box.temp), std::vector<std::string>{}) << "cancelled";
        }
        {
            // Saved whole, then the data went (moved out by a completion
            // the process did not live to clean up after).
            Written w(kind, 3000);
            ASSERT_TRUE(w.file->save());
            const std::string met = w.file->metPath();
            const std::string aside = w.file->asidePath();
            const std::string data = kind == Kind::Plain ? w.file->dataPath()
                                                         : w.file->tempDirectory() + "1.1.part";
            w.file.reset();
            ASSERT_TRUE(exists(data));
            i4_unlink(data.c_str());
            TestOwner again;
            PartialPtr loaded(PartialFileLoader::load(met.c_str(), &again));
            EXPECT_FALSE(exists(met));
            EXPECT_FALSE(exists(aside)) << "finished state dropped";
        }
    }
}

// The copy is committed on a thread of its own; a cancel that comes before
// the commit ends (or that races it) leaves nothing behind, whichever wins.
TEST(AsideFile, ACancelRacingTheCommitLeavesNothingBehind) {
    for (const Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        {
            // The cancel first, the commit's last step after it.
            Written w(kind, 3000);
            std::unique_ptr<AsideFile> copy = w.file->makeAsideFile();
            ASSERT_TRUE(copy->begin({{0, 2000}}));
            ASSERT_TRUE(copy->append(w.data.data(), 2000));
            w.file->cancel();
            EXPECT_FALSE(copy->commit());
            EXPECT_FALSE(copy->begin({{0, 10}})) << "nothing new for an ended download";
            EXPECT_EQ(listTree(w.box.temp), std::vector<std::string>{});
        }
        for (int round = 0; round < 20; ++round) {
            Written w(kind, 3000);
            std::unique_ptr<AsideFile> copy = w.file->makeAsideFile();
            ASSERT_TRUE(copy->begin({{0, 2000}}));
            ASSERT_TRUE(copy->append(w.data.data(), 2000));
            auto committing = std::async(std::launch::async, [&copy] { return copy->commit(); });
            w.file->cancel();
            committing.get();
            ASSERT_EQ(listTree(w.box.temp), std::vector<std::string>{}) << "round " << round;
        }
    }
}

TEST(AsideFile, OneCopyIsWrittenAtAPathAtATimeAndAnOlderCopyNeverRemovesALaterOnesFile) {
    // Two copies for one path, as a download let go while its copy is
    // committed and the same download loaded again make them.
    Sandbox box;
    const std::string path = box.temp + "/5.part.aside";
    const auto bytes = makeData(2000, 3);
    const AsideFile::Owner owner = ownerOf(10'000);
    AsideFile old(path, owner);
    ASSERT_TRUE(old.begin({{0, 2000}}));
    ASSERT_TRUE(old.append(bytes.data(), bytes.size()));
    AsideFile later(path, owner);
    EXPECT_TRUE(AsideFile::beingWritten(path));
    EXPECT_FALSE(later.begin({{0, 1000}})) << "the older copy's .tmp is still written";
    // Dropped before its commit ends: the commit gives it up.
    old.drop();
    EXPECT_FALSE(old.commit());
    EXPECT_FALSE(AsideFile::beingWritten(path));
    EXPECT_EQ(listTree(box.temp), std::vector<std::string>{});
    ASSERT_TRUE(later.begin({{0, 1000}}));
    ASSERT_TRUE(later.append(bytes.data(), 1000));
    ASSERT_TRUE(later.commit());
    old.drop();
    old.remove();
    EXPECT_EQ(AsideFile(path, owner).open(), AsideFile::Found::Whole) << "the later copy was removed";
    later.drop();
    EXPECT_FALSE(exists(path));
}
