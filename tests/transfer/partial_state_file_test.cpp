// Loading download state files that were damaged or written by someone else.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "PartialTestKit.h"
#include "core/records/MetaTag.h"
#include "core/records/TagIdTable.h"
#include "i4min/file/i4_file.h"

using namespace partialkit;

namespace {

std::string special(uint32_t id) { return std::string(1, static_cast<char>(id)); }

void setU32(FileMeta& meta, const std::string& name, uint32_t value) {
    const auto v = static_cast<int32_t>(value);
    meta.setOrAddTag(name.c_str(), &v, TAG_INT);
}

void setGap(FileMeta& meta, uint32_t index, uint32_t start, uint32_t end) {
    setU32(meta, special(TAGID_GAP_START) + std::to_string(index), start);
    setU32(meta, special(TAGID_GAP_END) + std::to_string(index), end);
}

// Sets a file's modification time a minute back, as for data that went to
// disk well before the state file beside it was saved.
void backdate(const std::string& path) {
    namespace fs = std::filesystem;
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::minutes(1));
}

void writeState(const std::string& path, uint8_t version, FileMeta meta) {
    std::unique_ptr<i4_file> f(i4_open(path.c_str(), I4_WRITE | I4_TRUNCATE));
    ASSERT_TRUE(f);
    f->write_8(version);
    ASSERT_TRUE(meta.toDisk(f.get()));
}

struct Case {
    const char* name;
    void (*edit)(FileMeta&);
    std::vector<Gap> gaps;   // expected after load
    const char* subDir;      // expected "dd"
    const char* printed;     // expected message, or null
};

}  // namespace

TEST(PartialStateFile, HostileTagsLoadSanely) {
    const Case cases[] = {
        {"gaps clipped and merged",
         [](FileMeta& m) {
             setGap(m, 0, 900'000, 5'000'000);
             setGap(m, 1, 10, 100);
             setGap(m, 2, 50, 200);
             setGap(m, 3, 2'000'000, 3'000'000);
             setGap(m, 4, 300, 300);
         },
         {{10, 200}, {900'000, 1'000'000}}, "", nullptr},
        {"gap indices stop at the first hole",
         [](FileMeta& m) {
             setGap(m, 0, 0, 10);
             setGap(m, 1, 20, 30);
             setGap(m, 3, 40, 50);
         },
         {{0, 10}, {20, 30}}, "", nullptr},
        {"temp name with a path is refused",
         [](FileMeta& m) {
             m.setOrAddTagById(TAGID_TEMP_FILE_NAME, "../x");
             setGap(m, 0, 0, 10);
         },
         {{0, 10}}, "", nullptr},
        {"no temp name tag and an unusable name",
         [](FileMeta& m) {
             m.removeTag(special(TAGID_TEMP_FILE_NAME).c_str());
             setGap(m, 0, 0, 10);
         },
         {{0, 10}}, "", nullptr},
        {"sub-directory climbing out is dropped",
         [](FileMeta& m) {
             m.setOrAddTag("dd", "a/../../etc", TAG_STRING);
             setGap(m, 0, 0, 10);
         },
         {{0, 10}}, "", "refused sub-directory"},
        {"absolute sub-directory is dropped",
         [](FileMeta& m) { m.setOrAddTag("dd", "/etc", TAG_STRING); }, {}, "", "refused sub-directory"},
        {"plain sub-directory is kept", [](FileMeta& m) { m.setOrAddTag("dd", "music/new", TAG_STRING); }, {},
         "music/new", nullptr},
        {"transferred with the high bit",
         [](FileMeta& m) {
             setU32(m, special(TAGID_PART_TRANS), 0xFFFFFF00u);
             setGap(m, 0, 0, 400'000);
         },
         {{0, 400'000}}, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        RecordingUI ui;
        const auto data = makeData(1'000'000, 3);
        FileMeta meta = makeMeta("song.mp3", data);
        meta.setOrAddTagById(TAGID_TEMP_FILE_NAME, "5.part");
        c.edit(meta);
        TempDir& d = box.dir;
        (void)d;
        std::ofstream(box.temp + "/5.part", std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // The data went to disk before this state file was saved: the load
        // takes the gaps as they stand instead of checking the bytes again.
        backdate(box.temp + "/5.part");
        writeState(box.temp + "/5.part.met", 0xE0, meta);
        TestOwner owner;
        std::unique_ptr<PartialFile> file(PartialFileLoader::load((box.temp + "/5.part.met").c_str(), &owner));
        ASSERT_TRUE(file) << ui.all;
        EXPECT_EQ(file->gaps(), c.gaps);
        EXPECT_EQ(file->tempFileName(), "5.part");
        EXPECT_EQ(file->dataPath(), box.temp + "/5.part");
        EXPECT_EQ(file->subDirectory(), c.subDir);
        uint64_t missing = 0;
        for (const Gap& g : c.gaps) missing += g.length();
        EXPECT_EQ(file->transferred(), static_cast<int64_t>(1'000'000 - missing));
        if (c.printed) {
            EXPECT_TRUE(ui.printed(c.printed)) << ui.all;
        }
        // Whatever was refused, completing stays inside the sandbox.
        file->write(data.data(), 0, data.size());
        ASSERT_TRUE(file->complete());
        for (const std::string& p : listTree(box.dir.path()))
            EXPECT_TRUE(p == "w" || p.rfind("w/temp", 0) == 0 || p.rfind("w/incoming", 0) == 0) << p;
    }
}

// A damaged state file falls back to its ".bak"; without a usable one the
// load is refused with a message.
TEST(PartialStateFile, DamagedFilesFallBackOrAreRefused) {
    for (Kind kind : {Kind::Plain, Kind::Split}) {
        SCOPED_TRACE(kindName(kind));
        Sandbox box;
        TestOwner owner;
        const auto data = makeData(2'000'000, 4);
        std::unique_ptr<PartialFile> file(makePartial(kind, &owner));
        ASSERT_TRUE(file->create(makeMeta("d.bin", data), nullptr, nullptr));
        file->write(data.data(), 0, 500'000);
        ASSERT_TRUE(file->save());
        file->write(data.data() + 500'000, 500'000, 1'000'000);
        ASSERT_TRUE(file->save());  // the first state is now the ".bak"
        const std::string met = file->metPath();
        file.reset();
        const std::string good = readWhole(met);
        const std::string bak = readWhole(met + ".bak");
        ASSERT_FALSE(good.empty());

        // The ".bak" misses [500,000, 1,000,000), which is on disk: the
        // whole crumbs of it (crumb 1, to 972,800) are checked and kept.
        const uint64_t fromBak = 2'000'000 - 2 * kCrumbSize;
        const struct {
            const char* name;
            std::string content;
            bool bakToo;
            bool loads;
            uint64_t missing;
        } damages[] = {
            {"intact", good, false, true, 1'000'000},
            {"cut short", good.substr(0, good.size() / 2), false, true, fromBak},
            {"empty", "", false, true, fromBak},
            {"wrong version", "\x07" + good.substr(1), false, true, fromBak},
            {"garbage", std::string(300, '\xAB'), false, true, fromBak},
            {"garbage, no bak", std::string(300, '\xAB'), true, false, 0},
        };
        for (const auto& d : damages) {
            SCOPED_TRACE(d.name);
            RecordingUI ui;
            std::ofstream(met, std::ios::binary | std::ios::trunc) << d.content;
            std::ofstream(met + ".bak", std::ios::binary | std::ios::trunc) << (d.bakToo ? d.content : bak);
            std::unique_ptr<PartialFile> loaded(PartialFileLoader::load(met.c_str(), &owner));
            ASSERT_EQ(loaded != nullptr, d.loads) << ui.all;
            if (!loaded) {
                EXPECT_FALSE(ui.all.empty());
                continue;
            }
            EXPECT_EQ(loaded->missingBytesInRange(0, data.size()), d.missing);
            EXPECT_EQ(loaded->checkAllParts(), 1);
        }
    }
}

TEST(PartialStateFile, NamesThatAreNotStateFilesAreRefused) {
    Sandbox box;
    RecordingUI ui;
    TestOwner owner;
    for (const char* name : {"x.met", "../1.part.met", "1.part", "part.met", "1.part.met.bak"}) {
        std::unique_ptr<PartialFile> file(PartialFileLoader::load((box.temp + "/" + name).c_str(), &owner));
        EXPECT_FALSE(file) << name;
    }
}

// A state file that cannot be written leaves the previous one as it was and
// says so; the download goes on and the next save succeeds.
TEST(PartialStateFile, AFailedSaveKeepsThePreviousStateFile) {
    for (Kind kind : {Kind::Plain, Kind::Split}) {
        SCOPED_TRACE(kindName(kind));
        Sandbox box;
        RecordingUI ui;
        TestOwner owner;
        const auto data = makeData(1'000'000, 5);
        std::unique_ptr<PartialFile> file(makePartial(kind, &owner));
        ASSERT_TRUE(file->create(makeMeta("s.bin", data), nullptr, nullptr));
        file->write(data.data(), 0, 300'000);
        ASSERT_TRUE(file->save());
        const std::string met = file->metPath();
        const std::string before = readWhole(met);
        // The temporary file's name is taken by a directory.
        ASSERT_TRUE(std::filesystem::create_directory(met + ".tmp"));
        file->write(data.data() + 300'000, 300'000, 600'000);
        EXPECT_FALSE(file->save());
        EXPECT_TRUE(ui.printed("ERROR: partial info not saved")) << ui.all;
        EXPECT_EQ(readWhole(met), before);
        std::filesystem::remove(met + ".tmp");
        ASSERT_TRUE(file->save());
        file.reset();
        std::unique_ptr<PartialFile> loaded(PartialFileLoader::load(met.c_str(), &owner));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->missingBytesInRange(0, data.size()), 400'000u);
    }
}

// Tens of thousands of gap tags, listed backwards, load in one walk.
TEST(PartialStateFile, ManyGapTagsLoad) {
    Sandbox box;
    const auto data = makeData(1'000'000, 6);
    FileMeta meta = makeMeta("many.bin", data);
    meta.setOrAddTagById(TAGID_TEMP_FILE_NAME, "8.part");
    constexpr uint32_t kGaps = 30'000;
    for (uint32_t i = kGaps; i-- > 0;) {
        const auto start = static_cast<int32_t>(i * 30), end = static_cast<int32_t>(i * 30 + 10);
        meta.addTag(MetaTag::makeTag(TAG_INT, (special(TAGID_GAP_START) + std::to_string(i)).c_str(), &start));
        meta.addTag(MetaTag::makeTag(TAG_INT, (special(TAGID_GAP_END) + std::to_string(i)).c_str(), &end));
    }
    std::ofstream(box.temp + "/8.part", std::ios::binary) << "x";
    writeState(box.temp + "/8.part.met", 0xE0, meta);
    TestOwner owner;
    std::unique_ptr<PartialFile> file(PartialFileLoader::load((box.temp + "/8.part.met").c_str(), &owner));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->gapList().gapCount(), kGaps);
    EXPECT_EQ(file->missingBytesInRange(0, 1'000'000), kGaps * 10ull);
    EXPECT_EQ(file->meta().findTag((special(TAGID_GAP_START) + "5").c_str()), nullptr);
}

namespace {

// Where the byte at offset lies on disk, for either kind.
std::string dataFileOf(Kind kind, PartialFile& file, uint64_t offset, uint64_t& at) {
    if (kind == Kind::Plain) {
        at = offset;
        return file.dataPath();
    }
    const auto part = static_cast<uint32_t>(offset / kPartSize);
    at = offset - part * kPartSize;
    return static_cast<CompPartialFile&>(file).ownDirectory() + "1." + std::to_string(part + 1) + ".part";
}

// The hash set as a peer sends it: part hashes, then crumb hashes.
std::string hashSetOf(const FileMeta& meta) {
    std::string set(1, '\1');
    for (const Hash128& h : meta.partHashes()) set.append(reinterpret_cast<const char*>(h.data()), 16);
    set += '\1';
    for (uint64_t c : meta.crumbHashes())
        for (int i = 0; i < 8; ++i) set += static_cast<char>((c >> (8 * i)) & 0xFF);
    return set;
}

}  // namespace

// A state file older than the data (its save failed, or the client was
// killed): the bytes written after it are checked against the hashes at load,
// or once the hashes arrive; what matches counts as received and verified,
// what does not (a damaged byte, a crumb cut short) is fetched again.
TEST(PartialStateFile, BytesWrittenAfterAStaleStateFileAreCheckedAgainNotForgotten) {
    constexpr uint64_t kSize = 2 * kPartSize + 3 * kCrumbSize;
    const auto data = makeData(kSize, 17);
    // Part 0 whole; in part 1 crumbs 20 to 23 whole (crumb 22 damaged on
    // disk) and half of crumb 24; part 2 nothing.
    const uint64_t crumbsStart = kPartSize, crumbsEnd = kPartSize + 4 * kCrumbSize;
    const uint64_t halfEnd = crumbsEnd + kCrumbSize / 2;
    const uint64_t damaged = kPartSize + 2 * kCrumbSize + 1000;
    const uint64_t expectedMissing = kSize - kPartSize - 3 * kCrumbSize;

    struct Case {
        const char* what;
        bool hashesInStateFile;
    };
    for (const Case& c : {Case{"hashes in the state file", true}, Case{"hashes arrive later", false}}) {
        for (Kind kind : {Kind::Plain, Kind::Split}) {
            SCOPED_TRACE(std::string(c.what) + ", " + kindName(kind));
            Sandbox box;
            RecordingUI ui;
            TestOwner owner;
            const FileMeta full = makeMeta("s.bin", data);
            FileMeta start(full);
            if (!c.hashesInStateFile) {
                start.dropPartHashes();
                start.dropCrumbHashes();
            }
            std::unique_ptr<PartialFile> file(makePartial(kind, &owner));
            ASSERT_TRUE(file->create(start, nullptr, nullptr));
            ASSERT_TRUE(file->save());
            const std::string met = file->metPath();
            file->write(data.data(), 0, kPartSize);
            file->write(data.data() + crumbsStart, crumbsStart, halfEnd);
            {
                uint64_t at = 0;
                const std::string path = dataFileOf(kind, *file, damaged, at);
                file->close();
                std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
                f.seekp(static_cast<std::streamoff>(at));
                f.put(static_cast<char>(data[damaged] ^ 0x5A));
            }
            file.reset();  // no save: the state file says nothing was received

            TestOwner after;
            std::unique_ptr<PartialFile> loaded(PartialFileLoader::load(met.c_str(), &after));
            ASSERT_TRUE(loaded);
            if (!c.hashesInStateFile) {
                EXPECT_EQ(loaded->missingBytesInRange(0, kSize), kSize);
                const std::string set = hashSetOf(full);
                i4SelfCleaningRamFile stream(0, 4096);
                stream.write(set.data(), static_cast<int64_t>(set.size()));
                stream.seek(0);
                ASSERT_TRUE(loaded->setCrumbHashes(&stream));
            }
            EXPECT_EQ(loaded->missingBytesInRange(0, kSize), expectedMissing);
            EXPECT_EQ(loaded->transferred(), static_cast<int64_t>(kSize - expectedMissing));
            EXPECT_TRUE(loaded->partVerified(0));
            EXPECT_FALSE(loaded->partVerified(1));
            for (uint32_t crumb : {20u, 21u, 23u}) EXPECT_TRUE(loaded->crumbVerified(crumb)) << crumb;
            for (uint32_t crumb : {22u, 24u}) EXPECT_FALSE(loaded->crumbVerified(crumb)) << crumb;
            EXPECT_TRUE(loaded->overlaps(damaged, damaged + 1));
            EXPECT_TRUE(after.got.count(0) && after.got.count(21) && !after.got.count(22));
            // The gaps that remain are saved as such.
            ASSERT_TRUE(loaded->save());
            loaded.reset();
            std::unique_ptr<PartialFile> again(PartialFileLoader::load(met.c_str(), &after));
            ASSERT_TRUE(again);
            EXPECT_EQ(again->missingBytesInRange(0, kSize), expectedMissing);
        }
    }
}
