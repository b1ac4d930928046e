// FileMeta: disk, network and part-hash forms, the three disk layouts,
// copying, names and sizes, media-tag compaction and stripping.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/hash/MD4.h"
#include "core/lists/LL.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/TagIdTable.h"
#include "core/xml/XMLNode.h"
#include "share/records/FileMeta.h"
#include "share_test_util.h"

namespace {

// Both tag names are a single non-zero byte, so c_str() can pass them on as ordinary C strings.
const std::string kNameTag(1, '\x01');
const std::string kSizeTag(1, '\x02');

// Digests the raw 16-byte hashes joined in list order, the way a file hash covers its part hashes.
// Order counts: swapping two parts gives another digest, which the network tests use to build a
// list that must be refused.
Hash128 md4Of(const std::vector<Hash128>& hashes) {
    std::string bytes;
    for (const Hash128& h : hashes) bytes.append(reinterpret_cast<const char*>(h.data()), 16);
    Hash128 out;
    md4HashBuffer(out, bytes.data(), bytes.size());
    return out;
}

// The tag block of a record named `name` of `size` bytes: u32 count, name
// tag, size tag.
Bytes tagBlock(const std::string& name, uint32_t size) {
    Bytes b;
    // The count of 2 is fixed, so it has to change with the tags that follow it. Name before size
    // matches the order in which named() sets them, and the byte comparisons depend on that.
    b.u32(2).stringTag(kNameTag, name).intTag(kSizeTag, size);
    return b;
}

// A failed write is reported through EXPECT, so the test goes on and the caller gets whatever
// bytes were written.
std::string diskBytes(FileMeta& record) {
    WriteStream out;
    EXPECT_TRUE(record.toDisk(&out));
    return out.bytes();
}

std::string networkBytes(FileMeta& record) {
    WriteStream out;
    EXPECT_TRUE(record.toNetwork(&out));
    return out.bytes();
}

// Leaves the hash, path and modification time at their defaults. Tests that need part hashes set
// the file hash afterwards, because the digest check compares against it.
FileMeta named(const char* name, uint32_t size) {
    FileMeta record;
    record.setName(name);
    record.setSize(size);
    return record;
}

}  // namespace

// --- disk form ----------------------------------------------------------------

TEST(FileMetaDisk, CurrentLayoutReadsAndWritesBackTheSameBytes) {
    // 486,401 bytes: one part, two crumbs, so a crumb presence byte and no
    // part presence byte.
    const Hash128 hash = patternHash(0x10);
    Bytes b;
    // Current layout: a version byte of 2, u32 time, 16-byte hash, then the tags. The hash arrays
    // come last because the size tag decides which of them exist.
    b.u8(2).u32(0x5F5E1000).hash(hash).raw(tagBlock("song.ogg", 486'401).s);
    b.u8(1).u64(0x1122334455667788ull).u64(0x0102030405060708ull);

    FileMeta record;
    ReadStream in(b.s);
    ASSERT_TRUE(record.fromDisk(&in));
    // Ending exactly at the stream's size shows that the presence byte and both crumbs were
    // consumed, not just the header and tags.
    EXPECT_EQ(in.tell(), in.size());
    EXPECT_EQ(record.getModTime(), 0x5F5E1000);
    EXPECT_EQ(record.getHash(), hash);
    EXPECT_STREQ(record.getName(), "song.ogg");
    EXPECT_EQ(record.getSize(), 486'401u);
    EXPECT_EQ(record.numParts(), 1u);
    EXPECT_EQ(record.numCrumbs(), 2u);
    EXPECT_TRUE(record.holdsCrumbHashes());
    EXPECT_EQ(record.getCrumbHash(0), 0x1122334455667788ull);
    EXPECT_EQ(record.getCrumbHash(1), 0x0102030405060708ull);
    EXPECT_EQ(*record.getPartHash(0), hash);  // one part: the file hash

    EXPECT_EQ(hexOf(diskBytes(record)), hexOf(b.s));
    // One presence byte plus two 8-byte crumbs: 1 + 2 * 8 = 17.
    EXPECT_EQ(record.hashSetByteSize(), 17u);
}

TEST(FileMetaDisk, Version2LayoutIsRecognisedByItsMarkerAndGetsTimeZero) {
    const Hash128 hash = patternHash(0x40);
    Bytes b;
    // The three bytes after the version and the u16 after the hash hold arbitrary values here.
    // None of them may reach the record, whose time must read as 0.
    b.u8(2).u8(0xAA).u8(0xBB).u8(0xCC).hash(hash).u16(0x7777);
    b.raw(tagBlock("old.bin", 1000).s);
    // The fields before the tag count take 1 + 3 + 16 + 2 = 22 bytes, so offsets 24 and 25 are the
    // high half of the count and 26 and 27 start the name tag. In the current layout the count
    // starts at 21 and the tag at 25, so the same four offsets hold different bytes.
    ASSERT_EQ(hexOf(b.s.substr(24, 4)), "00 00 02 01");

    FileMeta record;
    ReadStream in(b.s);
    ASSERT_TRUE(record.fromDisk(&in));
    EXPECT_EQ(in.tell(), in.size());
    EXPECT_EQ(record.getModTime(), 0);
    EXPECT_EQ(record.getHash(), hash);
    EXPECT_STREQ(record.getName(), "old.bin");
    EXPECT_EQ(record.getSize(), 1000u);
}

TEST(FileMetaDisk, OldestLayoutKeepsPartHashesOnlyWhenTheyGiveTheFileHash) {
    // Two parts go with the size 9,728,001 used below, which is one byte more than a single part
    // of 9,728,000.
    const std::vector<Hash128> parts = {patternHash(1), patternHash(2)};
    struct Case {
        const char* what;
        Hash128 fileHash;
        bool kept;
    } cases[] = {
        {"good", md4Of(parts), true},
        {"bad", patternHash(9), false},
    };
    for (const Case& c : cases) {
        Bytes b;
        // Written little-endian, this time puts 01 first in the stream, not the 2 that opens the
        // other two layouts. The u16 count and the part hashes stand before the tags, so they are
        // read before the size is known.
        b.u32(0x12345601).hash(c.fileHash).u16(2).hash(parts[0]).hash(parts[1]);
        b.raw(tagBlock("big.iso", 9'728'001).s);
        FileMeta record;
        ReadStream in(b.s);
        ASSERT_TRUE(record.fromDisk(&in)) << c.what;
        EXPECT_EQ(in.tell(), in.size()) << c.what;
        EXPECT_EQ(record.getModTime(), 0x12345601) << c.what;
        // In the "bad" case the read still succeeds and reaches the end. The mismatch costs the
        // record its part hashes and nothing else.
        EXPECT_EQ(record.holdsPartHashes(), c.kept) << c.what;
        EXPECT_FALSE(record.holdsCrumbHashes()) << c.what;
        if (c.kept) EXPECT_EQ(*record.getPartHash(1), parts[1]);
        else EXPECT_EQ(record.getPartHash(1), nullptr);
    }
}

TEST(FileMetaDisk, TrailingZeroCrumbDropsEveryCrumbButNotTheRecord) {
    Bytes b;
    b.u8(2).u32(7).hash(patternHash(3)).raw(tagBlock("half.bin", 486'401).s);
    // The first crumb is non-zero on purpose: when getCrumbHash(0) gives 0 below, the whole array
    // is gone, not just its zero entry.
    b.u8(1).u64(0xABCDEFull).u64(0);
    FileMeta record;
    ReadStream in(b.s);
    ASSERT_TRUE(record.fromDisk(&in));
    EXPECT_FALSE(record.holdsCrumbHashes());
    EXPECT_FALSE(record.hasCrumbHashes());
    EXPECT_EQ(record.getCrumbHash(0), 0u);
}

TEST(FileMetaDisk, MismatchedPartHashesAreRefusedWhileTheRecordStillReads) {
    const std::vector<Hash128> parts = {patternHash(1), patternHash(2)};
    Bytes b;
    b.u8(2).u32(7).hash(patternHash(0x55)).raw(tagBlock("x", 9'728'001).s);
    b.u8(1).hash(parts[0]).hash(parts[1]);  // do not hash to the file hash
    b.u8(0);                                // no crumbs
    FileMeta record;
    ReadStream in(b.s);
    EXPECT_TRUE(record.fromDisk(&in));
    // The crumbs' presence byte is read even after the part hashes are refused, so a record
    // following in the same stream would start at the right place.
    EXPECT_EQ(in.tell(), in.size());
    EXPECT_FALSE(record.hasPartHashes());
}

TEST(FileMetaDisk, ShortOrDamagedRecordsAreRefused) {
    Bytes good;
    good.u8(2).u32(7).hash(patternHash(3)).raw(tagBlock("x", 9'728'001).s);
    const std::vector<Hash128> parts = {patternHash(1), patternHash(2)};
    // The size gives two parts and 21 crumbs, so both presence bytes are needed, and the final 0
    // says that no crumbs are held.
    good.u8(1).hash(parts[0]).hash(parts[1]).u8(0);
    // Cut inside the header, the tags, and the part hashes.
    for (size_t cut : {size_t{3}, size_t{30}, good.s.size() - 10}) {
        // The last cut removes the crumb byte and 9 bytes of the second part hash, leaving 7 of
        // its 16. Part hashes that are cut short fail the whole record, unlike complete ones with
        // the wrong digest.
        std::string bytes = good.s.substr(0, cut);
        FileMeta record;
        ReadStream in(bytes);
        EXPECT_FALSE(record.fromDisk(&in)) << "cut at " << cut;
    }
    // A tag of an unknown type.
    Bytes bad;
    // The header is complete and the count is one, so it is the tag itself that stops the read.
    bad.u8(2).u32(7).hash(patternHash(3)).u32(1).u8(0x77).str("n").u32(0);
    FileMeta record;
    ReadStream in(bad.s);
    EXPECT_FALSE(record.fromDisk(&in));
}

TEST(FileMetaDisk, ShortCurrentRecordAtTheEndOfAStreamStillReads) {
    // 25 bytes with no tags: the marker test must not seek past the end.
    Bytes b;
    // 1 + 4 + 16 + 4 = 25 bytes, while the marker test looks at offsets 24 to 27 and would need
    // 28. With no tags there is no size, so no presence byte is expected after the count.
    b.u8(2).u32(99).hash(patternHash(4)).u32(0);
    FileMeta record;
    ReadStream in(b.s);
    ASSERT_TRUE(record.fromDisk(&in));
    EXPECT_EQ(record.getModTime(), 99);
    EXPECT_EQ(in.size(), 25);
}

TEST(FileMetaDisk, HashSetLayoutFollowsPartAndCrumbCounts) {
    struct Case {
        // The sizes sit on both sides of the limits of 486,400 bytes a crumb and 9,728,000 a part.
        // An array that would have one entry is left out along with its presence byte, so 486,400
        // bytes need nothing. At 9,728,001 there are two parts and 21 crumbs: 33 + 169 = 202
        // bytes.
        uint32_t size;
        uint64_t expectedSetBytes;  // with every array held
    } cases[] = {
        {0, 0},
        {1, 0},
        {486'400, 0},
        {486'401, 1 + 2 * 8},
        {9'728'000, 1 + 20 * 8},
        {9'728'001, (1 + 2 * 16) + (1 + 21 * 8)},
    };
    for (const Case& c : cases) {
        FileMeta record = named("f", c.size);
        std::vector<Hash128> parts;
        for (uint32_t i = 0; i < record.numParts() && record.numParts() > 1; ++i)
            parts.push_back(patternHash(static_cast<uint8_t>(i)));
        // readHashSet checks the parts against the file hash, so with several parts it has to be
        // their digest. With a single part nothing is checked and any hash will do.
        record.setHash(record.numParts() > 1 ? md4Of(parts) : patternHash(7));
        // Held arrays come from the wire form (readHashSet).
        Bytes set;
        // Parts come before crumbs, and each array has its own presence byte.
        if (record.numParts() > 1) {
            set.u8(1);
            for (const Hash128& h : parts) set.hash(h);
        }
        if (record.numCrumbs() > 1) {
            set.u8(1);
            // Counting from 1 keeps every crumb non-zero, since a zero at the end would drop the
            // whole array.
            for (uint32_t i = 0; i < record.numCrumbs(); ++i) set.u64(i + 1);
        }
        ReadStream in(set.s);
        // For the first three sizes the stream is empty, and reading nothing counts as success
        // because nothing was due.
        EXPECT_TRUE(record.readHashSet(&in)) << c.size;
        EXPECT_EQ(record.hashSetByteSize(), c.expectedSetBytes) << c.size;
        WriteStream out;
        ASSERT_TRUE(record.writeHashSet(&out));
        EXPECT_EQ(hexOf(out.bytes()), hexOf(set.s)) << c.size;
    }
}

TEST(FileMetaDisk, HashSetPresenceByteZeroAndCutCrumbs) {
    FileMeta record = named("f", 9'728'001);
    record.setHash(patternHash(1));
    Bytes noneHeld;
    // This size calls for both arrays, so there are two presence bytes, each saying that its array
    // is absent.
    noneHeld.u8(0).u8(0);
    ReadStream in1(noneHeld.s);
    EXPECT_FALSE(record.readHashSet(&in1));  // parts absent makes it false
    EXPECT_EQ(in1.tell(), 2);

    // Crumbs cut short: dropped, false; a written record says "none held".
    FileMeta other = named("g", 486'401);
    Bytes cut;
    // The second crumb has 4 of its 8 bytes.
    cut.u8(1).u64(5).u32(1);
    ReadStream in2(cut.s);
    EXPECT_FALSE(other.readHashSet(&in2));
    EXPECT_FALSE(other.holdsCrumbHashes());
    WriteStream out;
    ASSERT_TRUE(other.writeHashSet(&out));
    // The size still calls for crumbs, so a presence byte goes out even though none are held.
    // There is no byte for parts because the file has one.
    EXPECT_EQ(hexOf(out.bytes()), "00");
    EXPECT_EQ(other.hashSetByteSize(), 1u);
}

TEST(FileMetaDisk, PartsReadBeforeAStreamEndsInTheCrumbsAreKept) {
    // Two parts, then the stream ends where the crumbs' presence byte
    // belongs (a peer's part list read as a hash set).
    std::vector<Hash128> parts = {patternHash(3), patternHash(4)};
    // 12,000,000 bytes make two parts and 25 crumbs, so a crumb presence byte is due after the
    // part hashes.
    FileMeta record = named("p", 12'000'000);
    record.setHash(md4Of(parts));
    Bytes set;
    set.u8(1);
    for (const Hash128& h : parts) set.hash(h);
    ReadStream in(set.s);
    // A false result does not mean that nothing was kept. Callers have to ask holdsPartHashes() to
    // learn whether the parts got in.
    EXPECT_FALSE(record.readHashSet(&in));
    ASSERT_TRUE(record.holdsPartHashes());
    EXPECT_EQ(record.partHashes(), parts);
    EXPECT_FALSE(record.holdsCrumbHashes());
}

// --- network and part-hash forms ---------------------------------------------

TEST(FileMetaNetwork, FormIsHashZeroFieldsAndTags) {
    FileMeta record = named("a.txt", 5);
    record.setHash(patternHash(0x20));
    // The path and time are set to show that they stay behind: the expected bytes have zeros after
    // the hash and no trace of the path.
    record.setPath("/home/x/a.txt");
    record.setModTime(1234);
    Bytes expected;
    expected.hash(patternHash(0x20)).u32(0).u16(0).raw(tagBlock("a.txt", 5).s);
    EXPECT_EQ(hexOf(networkBytes(record)), hexOf(expected.s));
    EXPECT_EQ(record.byteSize(), expected.s.size());

    // The ignored fields may hold anything when read.
    std::string received = expected.s;
    // The hash takes offsets 0 to 15, so 16 is the first byte of the ignored u32 and 21 the last
    // byte of the ignored u16.
    received[16] = '\x55';
    received[21] = '\x66';
    FileMeta back;
    ReadStream in(received);
    ASSERT_TRUE(back.fromNetwork(&in));
    EXPECT_EQ(back.getHash(), patternHash(0x20));
    EXPECT_STREQ(back.getName(), "a.txt");
    EXPECT_EQ(back.getSize(), 5u);
    EXPECT_TRUE(back.getPath().isEmpty());

    ReadStream shortIn(expected.s.substr(0, 10));
    EXPECT_FALSE(back.fromNetwork(&shortIn));
}

TEST(FileMetaNetwork, PartHashListAcceptsOnlyTheRightCountAndDigest) {
    const std::vector<Hash128> parts = {patternHash(1), patternHash(2)};
    FileMeta record = named("big", 9'728'001);
    record.setHash(md4Of(parts));

    Bytes wrongCount;
    // The list is complete for its count of three, but the size allows two parts, so it is refused
    // on the count alone.
    wrongCount.u16(3).hash(parts[0]).hash(parts[1]).hash(parts[1]);
    ReadStream in1(wrongCount.s);
    EXPECT_FALSE(record.readPartHashes(&in1));
    EXPECT_EQ(in1.tell(), 2);  // nothing read past the count

    Bytes wrongDigest;
    // The right hashes in the wrong order: the count passes and all 34 bytes are read before the
    // digest fails.
    wrongDigest.u16(2).hash(parts[1]).hash(parts[0]);
    ReadStream in2(wrongDigest.s);
    EXPECT_FALSE(record.readPartHashes(&in2));
    EXPECT_EQ(in2.tell(), in2.size());
    EXPECT_FALSE(record.hasPartHashes());

    WriteStream none;
    ASSERT_TRUE(record.writePartHashes(&none));
    // With no part hashes held, the list is written as a count of zero, not left out.
    EXPECT_EQ(hexOf(none.bytes()), "00 00");
    EXPECT_EQ(record.partHashesWireSize(), 2u);

    Bytes right;
    right.u16(2).hash(parts[0]).hash(parts[1]);
    ReadStream in3(right.s);
    EXPECT_TRUE(record.readPartHashes(&in3));
    EXPECT_TRUE(record.hasPartHashes());
    WriteStream out;
    ASSERT_TRUE(record.writePartHashes(&out));
    EXPECT_EQ(hexOf(out.bytes()), hexOf(right.s));
    EXPECT_EQ(record.partHashesWireSize(), 34u);

    // 20 bytes hold the count, the first hash and 2 bytes of the second.
    ReadStream cut(right.s.substr(0, 20));
    FileMeta fresh = named("big", 9'728'001);
    fresh.setHash(md4Of(parts));
    EXPECT_FALSE(fresh.readPartHashes(&cut));
}

TEST(FileMetaNetwork, AdoptPartHashesNeedsTheRightCountOnly) {
    // The file hash is left unset, so the two-entry list below could not be accepted if its digest
    // were compared.
    FileMeta record = named("big", 9'728'001);
    Hash128 a = patternHash(1), b = patternHash(2);
    LL one, two;
    one.append(&a);
    two.append(&a);
    two.append(&b);
    record.adoptPartHashes(one);
    EXPECT_FALSE(record.holdsPartHashes());
    record.adoptPartHashes(two);  // no digest check
    ASSERT_TRUE(record.holdsPartHashes());
    EXPECT_EQ(*record.getPartHash(1), b);
}

TEST(FileMetaNetwork, XmlFormRoundTrips) {
    FileMeta record = named("x.avi", 77);
    record.setHash(patternHash(0x31));
    XMLNode node("file");
    ASSERT_TRUE(record.toXML(&node));
    FileMeta back;
    ASSERT_TRUE(back.fromXML(&node));
    EXPECT_EQ(back.getHash(), record.getHash());
    EXPECT_STREQ(back.getName(), "x.avi");
}

// --- copying, names, sizes ------------------------------------------------------

TEST(FileMetaFields, CopyTakesTagsFieldsAndHashArrays) {
    const std::vector<Hash128> parts = {patternHash(1), patternHash(2)};
    FileMeta record = named("big", 9'728'001);
    record.setHash(md4Of(parts));
    record.setPath("/d/big");
    record.setModTime(42);
    Bytes set;
    // A full set for 9,728,001 bytes: both presence bytes, two part hashes and 21 crumbs valued
    // 100 to 120, so crumb 20 is the last and holds 120.
    set.u8(1).hash(parts[0]).hash(parts[1]).u8(1);
    for (int i = 0; i < 21; ++i) set.u64(100 + i);
    ReadStream in(set.s);
    ASSERT_TRUE(record.readHashSet(&in));

    FileMeta copy(record);
    EXPECT_STREQ(copy.getPath().c_str(), "/d/big");
    EXPECT_EQ(copy.getModTime(), 42);
    EXPECT_EQ(copy.getHash(), record.getHash());
    EXPECT_EQ(copy.getCrumbHash(20), 120u);
    EXPECT_EQ(*copy.getPartHash(0), parts[0]);
    EXPECT_EQ(hexOf(diskBytes(copy)), hexOf(diskBytes(record)));

    // Going through a base reference selects construction from a Meta, which must still carry the
    // hash over.
    const Meta& asMeta = record;
    FileMeta fromMeta(asMeta);
    EXPECT_EQ(fromMeta.getHash(), record.getHash());

    copy.assign(&copy);  // self: nothing
    // The crumbs must survive self-assignment; an assign that cleared its own arrays before
    // copying would lose them.
    EXPECT_EQ(copy.getCrumbHash(0), 100u);
}

TEST(FileMetaFields, GetNameGivesUnknownNameAndKeepsTheTag) {
    FileMeta record;
    // Asking for the name of a nameless record adds a name tag, so this call changes the record
    // and what it later writes. nameOrNull() then finds the added tag.
    EXPECT_STREQ(record.getName(), "????");
    EXPECT_EQ(record.tagCount(), 1u);
    EXPECT_STREQ(record.nameOrNull(), "????");
}

TEST(FileMetaFields, SizeChangesAreSeenAtOnceAndNarrowedSizeTagsAreReplaced) {
    FileMeta record = named("f", 100);
    EXPECT_EQ(record.numCrumbs(), 1u);
    record.setSize(486'401);
    EXPECT_EQ(record.numCrumbs(), 2u);
    record.compact();  // the size tag becomes an 8/16-bit tag or stays
    record.setSize(9'728'001);
    EXPECT_EQ(record.getSize(), 9'728'001u);
    EXPECT_EQ(record.numParts(), 2u);
    record.setSize(0xFFFFFFFFu);
    EXPECT_EQ(record.getSize(), 0xFFFFFFFFull);
    // Both counts round up: 4,294,967,295 / 9,728,000 is about 441.5, giving 442 parts, and
    // divided by 486,400 it is about 8830.1, giving 8831 crumbs.
    EXPECT_EQ(record.numParts(), 442u);
    EXPECT_EQ(record.numCrumbs(), 8831u);
}

TEST(FileMetaFields, MatchesFileNeedsTimeSizeAndExactName) {
    FileMeta record = named("Song.mp3", 500);
    record.setModTime(1000);
    EXPECT_TRUE(record.matchesFile(500, 1000, "Song.mp3"));
    EXPECT_FALSE(record.matchesFile(500, 1000, "song.mp3"));
    EXPECT_FALSE(record.matchesFile(501, 1000, "Song.mp3"));
    EXPECT_FALSE(record.matchesFile(500, 1001, "Song.mp3"));
    // The low 32 bits of this size are exactly 500, so a comparison narrowed to 32 bits would
    // wrongly match.
    EXPECT_FALSE(record.matchesFile(500 + (1ull << 32), 1000, "Song.mp3"));
    record.setModTime(0);
    EXPECT_FALSE(record.matchesFile(500, 1000, "Song.mp3"));
}

TEST(FileMetaFields, ASixtyFourBitSizeIsNeverCutToItsLowHalf) {
    struct Case {
        int64_t size;
        bool fits;
    } cases[] = {{100, true}, {0xFFFFFFFFll, true}, {(1ll << 32) + 100, false}, {-1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        FileMeta record;
        record.setName("big.iso");
        record.setModTime(1000);
        // The tag is built directly as a 64-bit one so that it can hold sizes beyond 32 bits. The
        // value is passed by address and has to be eight bytes wide.
        record.addTag(MetaTag::makeTag(TAG_64, kSizeTag.c_str(), &c.size));
        EXPECT_EQ(record.getSize(), static_cast<uint64_t>(c.size));
        EXPECT_TRUE(record.matchesFile(static_cast<uint64_t>(c.size), 1000, "big.iso"));
        // For 2^32 + 100 the mask leaves 100, which must not match. For the sizes that fit, the
        // mask changes nothing and the match holds.
        EXPECT_EQ(record.matchesFile(static_cast<uint64_t>(c.size) & 0xFFFFFFFFu, 1000, "big.iso"), c.fits);
        // Read back from its disk and network forms only while it fits.
        ReadStream disk(diskBytes(record));
        FileMeta fromDisk;
        // Writing succeeds for every size, as diskBytes() expects. It is the reader that refuses a
        // record whose size needs more than 32 bits.
        EXPECT_EQ(fromDisk.fromDisk(&disk), c.fits);
        ReadStream network(networkBytes(record));
        FileMeta fromNetwork;
        EXPECT_EQ(fromNetwork.fromNetwork(&network), c.fits);
        if (c.fits) {
            EXPECT_EQ(fromNetwork.getSize(), static_cast<uint64_t>(c.size));
        }
    }
}

// --- media tags and stripping ------------------------------------------------------

TEST(FileMetaTags, LengthTextCompactsToSeconds) {
    struct Case {
        const char* text;
        int32_t seconds;
    } cases[] = {{"1:02:03", 3723}, {"45", 45}, {"", 0}, {"2:30", 150}, {"9:1:02:03", 3723}};
    for (const Case& c : cases) {
        FileMeta record;
        record.addTag(MetaTag::makeTag(TAG_STRING, "length", c.text));
        record.compact();
        record.uncompact();  // compact integers come back as 32-bit ones
        EXPECT_EQ(record.findTag(FileMeta::kCompactLengthName), nullptr) << c.text;
        char text[64];
        record.getTagText("length", text, sizeof text);
        char expected[64];
        // The original text is not kept, only its seconds, so "45" comes back as "00:00:45".
        std::snprintf(expected, sizeof expected, "%02d:%02d:%02d", c.seconds / 3600,
                      (c.seconds / 60) % 60, c.seconds % 60);
        EXPECT_STREQ(text, expected) << c.text;
    }
    // The loop above sees the tag after it has been expanded again. This record stays compacted,
    // to show the integer stored under the compact name.
    FileMeta record;
    record.addTag(MetaTag::makeTag(TAG_STRING, "length", "1:02:03"));
    record.compact();
    EXPECT_EQ(record.findTag("length"), nullptr);
    EXPECT_EQ(record.getTagInt(FileMeta::kCompactLengthName), 3723);
}

TEST(FileMetaTags, CodecAndBitrateCompactAndComeBack) {
    FileMeta record;
    record.addTag(MetaTag::makeTag(TAG_STRING, "codec", "vorbis"));
    record.addTag(MetaTag::makeTag(TAG_STRING, "Bitrate", "192"));
    // A second bitrate tag differing in case and value. Compaction removes both spellings and
    // leaves one compact tag holding 192, the value added first.
    record.addTag(MetaTag::makeTag(TAG_STRING, "bitrate", "1"));
    record.compact();
    EXPECT_EQ(record.findTag("codec"), nullptr);
    EXPECT_EQ(record.findTag("Bitrate"), nullptr);
    EXPECT_EQ(record.findTag("bitrate"), nullptr);
    EXPECT_EQ(record.getTagInt(FileMeta::kCompactBitrateName), 192);
    char text[32];
    EXPECT_STREQ(record.getTagText(FileMeta::kCompactCodecName, text, sizeof text), "vorbis");

    // The compact names travel as one byte each.
    WriteStream out;
    ASSERT_TRUE(record.toNetwork(&out));
    FileMeta back;
    ReadStream in(out.bytes());
    ASSERT_TRUE(back.fromNetwork(&in));
    back.uncompact();
    EXPECT_STREQ(back.getTagText("codec", text, sizeof text), "vorbis");
    MetaTag* bitrate = back.findTag("bitrate");
    ASSERT_NE(bitrate, nullptr);
    // The bitrate began as text but returns as a 32-bit integer, so code reading it after a round
    // trip cannot count on a string tag.
    EXPECT_EQ(bitrate->getType(), TAG_INT);
    EXPECT_EQ(back.getTagInt("bitrate"), 192);
}

TEST(FileMetaTags, RemoveTransientTagsKeepsOnlyWhatMayBePublished) {
    FileMeta record = named("a.mp3", 10);
    const int32_t zero = 0;
    const float sent = 1.5f;
    record.setOrAddTagById(TAGID_PRIORITY, &zero);
    record.setOrAddTagById(TAGID_PART_TRANS, &zero);
    record.setOrAddTagById(TAGID_TEMP_FILE_NAME, "tmp");
    // The same name is added as a float and as an integer, and both must go, whatever the tag's
    // type.
    record.addTag(MetaTag::makeTag(TAG_FLOAT, "# Sent", &sent));
    record.addTag(MetaTag::makeTag(TAG_INT, "# Sent", &zero));
    record.addTag(MetaTag::makeTag(TAG_STRING, "dd", "sub"));
    record.addTag(MetaTag::makeTag(TAG_STRING, "ain", "x"));
    record.addTag(MetaTag::makeTag(TAG_TIME, MetaTag::makeFlaggedName(kTagFlagLocal, "Last Seen Complete").c_str(), nullptr));
    record.addTag(MetaTag::makeTag(TAG_STRING, MetaTag::makeFlaggedName(kTagFlagSecondOnly, "gorb").c_str(), "g"));
    // Artist and Title go because their text is empty or null, not because of their names: Album,
    // which has text, stays. The rule is for strings, since the Bitrate of integer zero below is
    // kept.
    record.addTag(MetaTag::makeTag(TAG_STRING, "Artist", ""));
    record.addTag(MetaTag::makeTag(TAG_STRING, "Title", nullptr));
    record.addTag(MetaTag::makeTag(TAG_STRING, "Album", "Abbey Road"));
    record.addTag(MetaTag::makeTag(TAG_INT, "Bitrate", &zero));
    record.addTag(MetaTag::makeTag(TAG_STRING, MetaTag::makeFlaggedName(kTagFlagPublished, "pkey").c_str(), "k"));

    record.removeTransientTags();
    std::vector<std::string> left;
    LLIterator it(record.tags());
    while (it.hasNext()) left.emplace_back(static_cast<MetaTag*>(it.next())->getName());
    // The survivors keep their original order. The 0xFD byte is the published flag in front of the
    // name, and that tag stays while the local and second-only ones go.
    const std::vector<std::string> expected = {kNameTag, kSizeTag, "Album", "Bitrate", "\xFDpkey"};
    EXPECT_EQ(left, expected);
}

TEST(FileMetaTags, ServerFormMarksLocalRecords) {
    FileMeta record = named("s", 300);
    record.setHash(patternHash(2));
    WriteStream plain;
    ASSERT_TRUE(record.toServer(&plain));
    // Offsets 16 to 21 are the six bytes after the hash, which the plain network form fills with
    // zeros. Setting a path turns all six into fb in the server form.
    EXPECT_EQ(hexOf(plain.bytes().substr(16, 6)), "00 00 00 00 00 00");
    record.setPath("/x/s");
    WriteStream local;
    // toServer() compacts the record itself, not a copy, so tag types can differ after the call.
    // This second call works on a record that is already compacted.
    ASSERT_TRUE(record.toServer(&local));
    EXPECT_EQ(hexOf(local.bytes().substr(16, 6)), "fb fb fb fb fb fb");
    // Compacted: the size 300 went out as a 16-bit tag with a one-byte name.
    EXPECT_EQ(record.findTag(kSizeTag.c_str())->getType(), TAG_U16);
}
