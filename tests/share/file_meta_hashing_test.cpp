// Hashing a local file crumb by crumb (FileMeta::fromFile and hashCrumb),
// checked against file, part and crumb hashes computed here with the plain
// one-digest MD4, and the paired digest that feeds crumb and part at once.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "TempDir.h"
#include "core/hash/MD4.h"
#include "i4min/error/i4_error.h"
#include "share/records/FileHashState.h"
#include "share/records/FileMeta.h"
#include "core/hash/MD4Pair.h"
#include "share_test_util.h"

namespace {

constexpr size_t kPart = 9'728'000;
// A part is exactly 20 crumbs, so each part boundary is also a crumb boundary.
constexpr size_t kCrumb = 486'400;

// The generator's output is fixed by the C++ standard, so a seed gives the same bytes on each run
// and a failure can be repeated.
std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(gen() & 0xFF);
    return s;
}

// substr cuts the length at the end of the string, so callers can ask for a full part or crumb at
// the last offset and get the hash of the shorter rest.
Hash128 md4(const std::string& bytes, size_t offset = 0, size_t n = std::string::npos) {
    const std::string piece = bytes.substr(offset, n);
    Hash128 out;
    md4HashBuffer(out, piece.data(), piece.size());
    return out;
}

// Reads the first eight digest bytes as a number with the lowest byte first: a digest starting 01
// 02 and then six zero bytes gives 0x0201. The other eight bytes are not used.
uint64_t crumbValue(const Hash128& digest) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | digest[static_cast<size_t>(i)];
    return v;
}

// Runs the hasher's loop over the file; the number of hashCrumb calls.
int hashWhole(FileMeta& record, const std::string& path) {
    FileHashState state;
    state.reset();
    record.fromFile(path.c_str(), state);
    // Starts at 1 because the last call, which returns false and ends the loop, has done work too.
    // Three crumbs give true, true, false, which is counted as 3.
    int calls = 1;
    while (record.hashCrumb(state)) ++calls;
    state.release();
    return calls;
}

}  // namespace

TEST(FileMetaHashing, HashesMatchAnIndependentDigestAtEveryBoundary) {
    TempDir dir;
    // Sizes at and just past a crumb and a part, where rounding errors would show, plus a long
    // one: 30,000,000 bytes make 4 parts and 62 crumbs, the last of each incomplete.
    const size_t sizes[] = {0, 1, kCrumb, kCrumb + 1, kPart, kPart + 1, 30'000'000};
    for (size_t size : sizes) {
        const std::string content = randomBytes(size, static_cast<uint32_t>(size));
        const std::string name = "file" + std::to_string(size) + ".bin";
        dir.write(name, content);

        FileMeta record;
        const int calls = hashWhole(record, dir.file(name));
        SCOPED_TRACE(size);
        // One call per crumb, rounded up, so kCrumb + 1 bytes take two. An empty file has no
        // crumbs but still needs one call to finish.
        EXPECT_EQ(calls, size == 0 ? 1 : static_cast<int>((size + kCrumb - 1) / kCrumb));
        EXPECT_STREQ(record.getName(), name.c_str());
        EXPECT_EQ(record.getSize(), size);
        EXPECT_STREQ(record.getPath().c_str(), dir.file(name).c_str());

        const size_t parts = (size + kPart - 1) / kPart;
        const size_t crumbs = (size + kCrumb - 1) / kCrumb;
        std::vector<Hash128> partHashes;
        for (size_t p = 0; p < parts; ++p) partHashes.push_back(md4(content, p * kPart, kPart));
        Hash128 fileHash;
        // Up to one full part, the file hash is the plain MD4 of the content. Beyond that it is
        // the MD4 of the 16-byte part hashes joined in order, so kPart + 1 bytes hash a string of
        // 32 bytes.
        if (parts <= 1) {
            fileHash = md4(content);
        } else {
            std::string joined;
            for (const Hash128& h : partHashes) joined.append(reinterpret_cast<const char*>(h.data()), 16);
            fileHash = md4(joined);
        }
        EXPECT_EQ(record.getHash(), fileHash);
        EXPECT_EQ(record.holdsPartHashes(), parts > 1);
        // This also runs for a file of a single part, where the record holds no part hashes:
        // getPartHash(0) must then still answer, with the same value as the file hash.
        for (size_t p = 0; p < parts; ++p) EXPECT_EQ(*record.getPartHash(static_cast<uint32_t>(p)), partHashes[p]);
        EXPECT_EQ(record.holdsCrumbHashes(), crumbs > 1);
        if (crumbs > 1) {
            for (size_t c = 0; c < crumbs; ++c)
                EXPECT_EQ(record.getCrumbHash(static_cast<uint32_t>(c)), crumbValue(md4(content, c * kCrumb, kCrumb)))
                    << "crumb " << c;
        }
    }
}

TEST(FileMetaHashing, ARecordHashedHereWritesAKnownMetRecordByteForByte) {
    TempDir dir;
    // Just over one crumb gives the smallest record with crumb hashes, two of them, and still
    // without part hashes.
    const std::string content = randomBytes(kCrumb + 5, 77);
    dir.write("two.bin", content);
    FileMeta record;
    hashWhole(record, dir.file("two.bin"));
    // Replaces the time taken from the new file, which differs on each run and would spoil the
    // byte comparison.
    record.setModTime(0x61000000);

    Bytes expected;
    expected.u8(2).u32(0x61000000).hash(md4(content));
    // Two tags follow, with the one-byte names 1 for the file name and 2 for the size.
    expected.u32(2).stringTag(std::string(1, '\x01'), "two.bin").intTag(std::string(1, '\x02'), kCrumb + 5);
    expected.u8(1).u64(crumbValue(md4(content, 0, kCrumb))).u64(crumbValue(md4(content, kCrumb)));
    WriteStream out;
    ASSERT_TRUE(record.toDisk(&out));
    EXPECT_EQ(hexOf(out.bytes()), hexOf(expected.s));

    FileMeta back;
    // Reads the bytes built by hand, not those just written, so the reader is checked apart from
    // the writer.
    ReadStream in(expected.s);
    ASSERT_TRUE(back.fromDisk(&in));
    EXPECT_TRUE(back.matchesFile(kCrumb + 5, 0x61000000, "two.bin"));
    EXPECT_EQ(back.getCrumbHash(1), record.getCrumbHash(1));
}

TEST(FileMetaHashing, TheNameIsEverythingAfterTheLastSlash) {
    TempDir dir;
    // On this platform a backslash is an ordinary character in a name, and the byte 0xff is not
    // valid UTF-8; both must come through unchanged. The space also ends the hex escape.
    const std::string name = "back\\slash \xff name.bin";
    dir.write(name, "abc");
    FileMeta record;
    hashWhole(record, dir.file(name));
    EXPECT_EQ(std::string(record.getName()), name);
    EXPECT_EQ(record.getHash(), md4("abc"));
}

TEST(FileMetaHashing, UnopenableAndSpecialFilesAreRefusedWithoutBlocking) {
    TempDir dir;
    // Nobody writes to this pipe, so a plain blocking open for reading would hang the test instead
    // of failing it.
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    dir.write("secret", "data");
    ::chmod(dir.file("secret").c_str(), 0);
    const bool root = ::geteuid() == 0;

    for (const std::string& path : {fifo, dir.file("missing"), dir.path(), dir.file("secret")}) {
        if (root && path == dir.file("secret")) continue;  // root reads anything
        FileMeta record;
        FileHashState state;
        try {
            record.fromFile(path.c_str(), state);
            ADD_FAILURE() << path << " was opened";
        } catch (const i4_err& e) {
            EXPECT_STREQ(e.message(), "couldn't open") << path;
        }
    }
}

TEST(FileMetaHashing, AFileCutShortWhileHashedRaisesNotAllRead) {
    TempDir dir;
    dir.write("shrinks", randomBytes(3 * kCrumb, 5));
    FileMeta record;
    FileHashState state;
    record.fromFile(dir.file("shrinks").c_str(), state);
    ASSERT_TRUE(record.hashCrumb(state));
    // The first crumb has been read, and ten bytes of the second remain where the record still
    // expects two full crumbs. The next read comes up short and must raise an error, not hash what
    // it got.
    ASSERT_EQ(::truncate(dir.file("shrinks").c_str(), kCrumb + 10), 0);
    try {
        while (record.hashCrumb(state)) {
        }
        // Reached only if hashing ended normally, which would give a hash for content that was
        // never all there.
        ADD_FAILURE() << "no error";
    } catch (const i4_err& e) {
        EXPECT_STREQ(e.message(), "not all read");
    }
}

TEST(MD4Pair, BothDigestsEqualSeparateOnesWhateverThePieces) {
    const std::string data = randomBytes(100'000, 3);
    struct Case {
        size_t firstLead;   // bytes only the first digest took before
        size_t secondLead;  // the same for the second
        std::vector<size_t> pieces;
    } cases[] = {
        {0, 0, {100'000}},
        {0, 0, {1, 63, 64, 65, 4096, 30'000}},
        {10, 10, {54, 7, 1000}},
        {10, 3, {500, 64, 128}},  // different offsets in the block
    };
    for (const Case& c : cases) {
        MD4Context first, second;
        md4Begin(first);
        md4Begin(second);
        // The leads use different letters, so mixing up the two digests would change the results.
        // They also set the position in MD4's 64-byte block: leads of 10 and a piece of 54 fill a
        // block exactly, while leads of 10 and 3 never reach a block end together.
        const std::string leadFirst(c.firstLead, 'a'), leadSecond(c.secondLead, 'b');
        md4Update(first, leadFirst.data(), leadFirst.size());
        md4Update(second, leadSecond.data(), leadSecond.size());
        size_t at = 0;
        for (size_t n : c.pieces) {
            md4UpdatePair(first, second, data.data() + at, n);
            at += n;
        }
        Hash128 a, b;
        md4Final(first, a);
        md4Final(second, b);
        // The pieces need not use up the data: those of the second case add up to 34,289 bytes, so
        // the comparison covers only what was fed in.
        EXPECT_EQ(a, md4(leadFirst + data.substr(0, at)));
        EXPECT_EQ(b, md4(leadSecond + data.substr(0, at)));
    }
}
