/*
 * Checks the hashing of files in chunks, of byte ranges, and of lists of chunk hashes. Known
 * digests of zero-filled files anchor the results, while smaller patterned data is compared with
 * hashes computed separately in memory. The rule running through the tests is that one chunk gives
 * its own MD4 as the file hash, and several chunks give the MD4 of their raw digests joined in
 * order. Failing calls are also checked for leaving the output hash alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/hash/FileHash.h"
#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"
#include "core/lists/LL.h"
#include "i4min/file/i4_file.h"
#include "TempDir.h"
#include "test_byte_stream.h"

namespace {

// An LL of heap Hash128s that deletes what it still holds.
struct HashList {
    // The list stores plain pointers, so reading and deleting the hashes needs the casts used
    // here. The destructor takes entries from the front until removeAt gives null, so it also
    // works on a list that a call has already emptied.
    LL list;
    ~HashList() {
        while (auto* h = static_cast<Hash128*>(list.removeAt(0))) delete h;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        LLIterator it(list);
        while (it.hasNext()) out.push_back(static_cast<Hash128*>(it.next())->toHexString());
        return out;
    }
};

// A zero-filled (sparse) file of the given size.
std::string zeroFile(const TempDir& dir, const std::string& name, off_t size) {
    // The file is created empty and then lengthened, and the added part reads as zero bytes. The
    // cases with many megabytes therefore need no data written.
    const std::string path = dir.file(name);
    dir.write(name, "");
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
}

std::string md4Of(const std::string& bytes) {
    Hash128 h;
    md4HashBuffer(h, bytes.data(), bytes.size());
    return h.toHexString();
}

const char kZeroPart[] = "d7def262a127cd79096a108e7a9fc138";  // MD4 of 9,728,000 zero bytes
const char kOneZero[] = "47c61a0fa8738ba77308a8a600f88e4b";   // MD4 of one zero byte
const char kNothing[] = "31d6cfe0d16ae931b73c59d7e0c089c0";   // MD4 of no bytes

}  // namespace

TEST(FileHash, ZeroFilesGiveTheKnownFileHashesAndPartLists) {
    struct Case {
        // 9,728,000 bytes is exactly one chunk of 9500 KiB and leaves the list empty. One byte
        // more makes two chunks, and twice the size makes exactly two, with no empty third one.
        off_t size;
        const char* fileHash;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {9'728'000, kZeroPart, {}},
        {9'728'001, "06329e9dba1373512c06386fe29e3c65", {kZeroPart, kOneZero}},
        {19'456'000, "194ee9e4fa79b2ee9f8829284c466051", {kZeroPart, kZeroPart}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = zeroFile(dir, "zeros", c.size);
        // A new list for each case keeps the hashes apart and frees them at the end of the turn.
        HashList parts;
        Hash128 fileHash;
        ASSERT_TRUE(hashFileChunks(fileHash, path.c_str(), kPartSizeKiB, parts.list)) << c.size;
        EXPECT_EQ(fileHash.toHexString(), c.fileHash) << c.size;
        EXPECT_EQ(parts.texts(), c.parts) << c.size;
        // partCount reports 1 for a single chunk although the list stays empty, so the expected
        // value is raised to at least 1.
        EXPECT_EQ(partCount(static_cast<uint64_t>(c.size)), std::max<size_t>(c.parts.size(), 1));
    }
}

TEST(FileHash, CrumbRangeOfAZeroFileGivesTheKnownCrumbHash) {
    TempDir dir;
    const std::string path = zeroFile(dir, "zeros", 1'000'000);
    std::unique_ptr<i4_file> file(i4_open(path.c_str(), I4_READ));
    ASSERT_TRUE(file);
    Hash128 crumb;
    // The end is exclusive, so this is the second stretch of kCrumbSize bytes. In a file of zeros
    // the digest depends on the length of the range and not on where it starts.
    ASSERT_TRUE(hashFileRange(crumb, file.get(), kCrumbSize, 2 * kCrumbSize));
    // Two hex digits stand for a byte, so the prefix compared is the first kCrumbHashSize bytes of
    // the digest.
    EXPECT_EQ(crumb.toHexString().substr(0, 2 * kCrumbHashSize), "4f0a29cf70a7a4bc");
}

// Small chunk sizes show the chunking rules without big files: the last chunk
// may be short, an exact multiple adds no empty chunk, one chunk leaves no list.
TEST(FileHash, ChunksSplitAtTheChunkSize) {
    std::string data;
    // i * 7 alone repeats every 256 bytes, which would make all full chunks equal. Adding i / 256
    // makes them differ, so swapped or repeated chunks are noticed.
    for (int i = 0; i < 2560; ++i) data += static_cast<char>(i * 7 + i / 256);
    struct Case {
        size_t size;
        size_t chunks;
    };
    // 2560 is two chunks of 1024 bytes and a last one of 512.
    const Case cases[] = {{1, 1}, {1023, 1}, {1024, 1}, {1025, 2}, {2048, 2}, {2560, 3}};
    TempDir dir;
    for (const Case& c : cases) {
        const std::string bytes = data.substr(0, c.size);
        dir.write("f", bytes);
        HashList parts;
        Hash128 fileHash;
        // This overload takes the path first and the file hash last. The chunk size is in KiB, so
        // 1 means 1024 bytes.
        ASSERT_TRUE(hashFileChunks(dir.file("f").c_str(), 1, parts.list, fileHash)) << c.size;

        std::vector<std::string> expected;
        std::string concatenated;
        for (size_t at = 0; at < c.size; at += 1024) {
            expected.push_back(md4Of(bytes.substr(at, 1024)));
            // The digest goes from text back to its 16 raw bytes, because the file hash is taken
            // over those and not over the hex digits.
            Hash128 h(expected.back().c_str());
            concatenated.append(reinterpret_cast<const char*>(h.data()), Hash128::kSize);
        }
        ASSERT_EQ(expected.size(), c.chunks) << c.size;
        if (c.chunks == 1) {
            EXPECT_EQ(fileHash.toHexString(), expected[0]) << c.size;
            EXPECT_TRUE(parts.texts().empty()) << c.size;
        } else {
            EXPECT_EQ(fileHash.toHexString(), md4Of(concatenated)) << c.size;
            EXPECT_EQ(parts.texts(), expected) << c.size;
        }
    }
}

TEST(FileHash, NothingToHashIsAFailure) {
    TempDir dir;
    dir.write("empty", "");
    HashList parts;
    // A recognisable value, so that a write to the output by a failing call would show.
    Hash128 out("000102030405060708090a0b0c0d0e0f");
    EXPECT_FALSE(hashFileChunks(out, dir.file("empty").c_str(), kPartSizeKiB, parts.list));
    EXPECT_FALSE(hashFileChunks(out, dir.file("missing").c_str(), kPartSizeKiB, parts.list));
    EXPECT_EQ(parts.list.count(), 0u);
    EXPECT_EQ(out.toHexString(), "000102030405060708090a0b0c0d0e0f");

    TestByteStream nothing;
    // Unlike the calls above, this one reports failure for an empty stream and still changes its
    // output.
    EXPECT_FALSE(hashNextChunk(out, &nothing, 1));
    EXPECT_EQ(out.toHexString(), kNothing);  // the digest is written anyway
}

TEST(FileHash, RootHashOfChunkLists) {
    Hash128 out("000102030405060708090a0b0c0d0e0f");
    HashList empty;
    EXPECT_FALSE(rootHashFromChunkHashes(out, 0, empty.list));
    EXPECT_EQ(out.toHexString(), "000102030405060708090a0b0c0d0e0f");

    HashList one;
    one.list.append(new Hash128(kZeroPart));
    // With a single entry the hash itself is the result and is taken out of the list, which ends
    // up empty. With two or more, as below, the entries stay.
    EXPECT_TRUE(rootHashFromChunkHashes(out, 1, one.list));
    EXPECT_EQ(out.toHexString(), kZeroPart);
    EXPECT_EQ(one.list.count(), 0u);

    HashList two;
    two.list.append(new Hash128(kZeroPart));
    two.list.append(new Hash128(kOneZero));
    EXPECT_TRUE(rootHashFromChunkHashes(out, 2, two.list));
    // The same digest as for the zero file of 9,728,001 bytes, which has these two chunks.
    EXPECT_EQ(out.toHexString(), "06329e9dba1373512c06386fe29e3c65");
    EXPECT_EQ(two.list.count(), 2u);
}

TEST(FileHash, RangesHashExactlyTheirBytes) {
    std::string data(200'000, '\0');
    // i * 31 repeats every 256 bytes; the shifted term changes the pattern every 512 bytes, so a
    // block read twice or left out alters the digest.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 9));
    struct Case {
        uint64_t start, end;
    };
    // The end is exclusive. 65,536 to 131,073 spans 65,537 bytes, one more than 64 KiB, and an
    // empty range is valid even at the very end of the data.
    const Case cases[] = {{0, 0}, {0, 1}, {5, 70'000}, {65'536, 131'073}, {0, 200'000}, {199'999, 200'000},
                          {200'000, 200'000}};
    // Whole reads, and reads of 1000 bytes at most: short reads fill each
    // piece in order.
    for (int64_t maxRead : {INT64_MAX, int64_t{1000}}) {
        for (const Case& c : cases) {
            TestByteStream file(data, maxRead);
            Hash128 h;
            ASSERT_TRUE(hashFileRange(h, &file, c.start, c.end)) << c.start << "-" << c.end;
            EXPECT_EQ(h.toHexString(), md4Of(data.substr(c.start, c.end - c.start)))
                << c.start << "-" << c.end << " reads of " << maxRead;

            // A fresh stream starts at position 0 again. The overload used with it takes a length
            // where the other takes an end: the range from 5 to 70,000 is passed as 5 and 69,995.
            TestByteStream again(data, maxRead);
            Hash128 counted;
            ASSERT_TRUE(hashFileRange(&again, c.start, c.end - c.start, counted));
            EXPECT_EQ(counted, h);
        }
    }
}

TEST(FileHash, RangesOutsideTheFileFail) {
    TempDir dir;
    dir.write("f", std::string(1000, 'x'));
    std::unique_ptr<i4_file> file(i4_open(dir.file("f").c_str(), I4_READ));
    ASSERT_TRUE(file);
    struct Case {
        uint64_t start, end;
    };
    // The file has 1000 bytes, so even an empty range at 1001 fails. In the reversed range, end
    // minus start would wrap to a huge unsigned length.
    const Case cases[] = {{1001, 1001}, {1001, 2000}, {0, 1001}, {999, 1500}, {500, 400},
                          {UINT64_MAX - 1, UINT64_MAX}};
    for (const Case& c : cases) {
        Hash128 h(kZeroPart);
        EXPECT_FALSE(hashFileRange(h, file.get(), c.start, c.end)) << c.start << "-" << c.end;
        EXPECT_EQ(h.toHexString(), kZeroPart);
    }
    Hash128 h;
    // 10 + UINT64_MAX wraps to 9, which looks like a position inside the file, so the length has
    // to be refused without relying on that sum.
    EXPECT_FALSE(hashFileRange(file.get(), 10, UINT64_MAX, h));
    EXPECT_TRUE(hashFileRange(h, file.get(), 1000, 1000));
    EXPECT_EQ(h.toHexString(), kNothing);
    // A null file fails even though the range is empty.
    EXPECT_FALSE(hashFileRange(h, nullptr, 0, 0));
}
