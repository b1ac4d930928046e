// A loaded known-file list holds its records compactly (tags packed, hash
// arrays beside them): what it saves is the file it read byte for byte, its
// records read and copy as they were written, and its lookups answer what a
// walk of the list answers while records are updated.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "StoreTestKit.h"
#include "TempDir.h"
#include "core/hash/FileHash.h"
#include "core/hash/MD4.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/TagIdTable.h"
#include "i4min/file/i4_ram_file.h"
#include "share/records/FileMeta.h"
#include "share/records/KnownFileList.h"
#include "share_test_util.h"

namespace {

// Serialises a record into a RAM file and returns the bytes, so two records can be compared by
// what they would put on disk instead of field by field.
std::string diskForm(FileMeta& record) {
    i4SelfCleaningRamFile out(0, 1 << 16);
    EXPECT_TRUE(record.toDisk(&out));
    std::string bytes(static_cast<size_t>(out.size()), '\0');
    // Writing leaves the position at the end of the data, so the read has to start again from 0.
    out.seek(0);
    out.read(bytes.data(), static_cast<int64_t>(bytes.size()));
    return bytes;
}

// A record of a file of `size` bytes with its full hash set, a few tags of
// several kinds, and now and then a tag kind that stays unpacked.
FileMeta* makeRecord(std::mt19937& gen, int n, const char* name) {
    auto* r = new FileMeta();
    const uint32_t sizes[] = {0, 1'000, 486'401, 9'728'000, 20'000'001};
    const uint32_t size = sizes[gen() % 5];
    r->setName(name);
    r->setSize(size);
    // Five sizes, seven times and four names make at most 140 different keys, so 300 records are
    // bound to repeat some and the key lookups have duplicates to choose among.
    r->setModTime(1'600'000'000 + n % 7);
    r->setOrAddTag("Artist", n % 3 ? "Someone" : "", TAG_STRING);
    int32_t bitrate = 128 + n;
    r->setOrAddTag("Bitrate", &bitrate, TAG_INT);
    float sent = 0.25f * static_cast<float>(n);
    r->setOrAddTag(MetaTag::makeFlaggedName(kTagFlagLocal, "# Sent").c_str(), &sent, TAG_FLOAT);
    // Numbers 0, 11, 22 and so on get the blob tag; the load test expects exactly these records to
    // stay unpacked.
    if (n % 11 == 0) r->addTag(MetaTag::makeTag(TAG_BLOB, "blob", nullptr));
    std::vector<Hash128> parts(partCount(size) > 1 ? partCount(size) : 0);
    for (Hash128& h : parts)
        for (size_t b = 0; b < Hash128::kSize; ++b) h[b] = static_cast<unsigned char>(gen());
    Hash128 file;
    // Without part hashes the file hash depends on n alone, cut to 8 bits: n = 0 and n = 256 pass
    // the same value, so hashes can repeat too.
    if (parts.empty()) file = patternHash(static_cast<uint8_t>(n));
    else md4HashBuffer(file, parts.data(), parts.size() * Hash128::kSize);
    r->setHash(file);
    i4SelfCleaningRamFile set(0, 1 << 16);
    // The set is built as a stream: a byte 1 and the part hashes, then a byte 1 and the crumb
    // hashes. A section with one hash or none is left out together with its byte, so a small file
    // gives an empty stream.
    if (parts.size() > 1) {
        set.write_8(1);
        for (const Hash128& h : parts) set.write(h.data(), Hash128::kSize);
    }
    if (crumbCount(size) > 1) {
        set.write_8(1);
        for (uint64_t c = 0; c < crumbCount(size); ++c) set.write_64(gen() | 1);
    }
    set.seek(0);
    r->readHashSet(&set);
    return r;
}

TEST(KnownFileListLoad, SavesWhatItReadAndAnswersAsAWalkThroughUpdates) {
    initSpecialTagTable();
    TempDir dir;
    const std::string path = dir.file("known.met");
    std::mt19937 gen(3);
    const char* names[] = {"a.mp3", "b.avi", "c.txt", "d"};
    std::vector<std::string> records;
    {
        // The inner scope destroys this list before the load, so the second list can get its
        // records from the file alone.
        KnownFileList known;
        for (int n = 0; n < 300; ++n) known.add(makeRecord(gen, n, names[n % 4]));
        for (uint32_t i = 0; i < known.count(); ++i) records.push_back(diskForm(*known.at(i)));
        ASSERT_TRUE(known.save(path.c_str()));
    }
    const std::string file = storekit::readBytes(path);

    KnownFileList known;
    ASSERT_TRUE(known.load(path.c_str()));
    ASSERT_EQ(known.count(), records.size());
    // Index i stands for the n given to makeRecord, which holds only while add, save and load all
    // keep the order.
    for (uint32_t i = 0; i < known.count(); ++i)
        EXPECT_EQ(known.at(i)->tagsPacked(), i % 11 != 0) << "records with a blob tag stay unpacked: " << i;
    ASSERT_TRUE(known.save(path.c_str()));
    EXPECT_EQ(storekit::readBytes(path), file) << "a loaded list saves the bytes it read";

    // Compares both lookups with a plain walk for each listed record. The walk keeps the first
    // match in list order, so among duplicates the lookups must return the earliest record, not
    // just an equal one.
    auto checkLookups = [&](int step) {
        for (uint32_t i = 0; i < known.count(); ++i) {
            FileMeta* r = known.at(i);
            FileMeta* walkHash = nullptr;
            FileMeta* walkKey = nullptr;
            const char* name = r->nameOrNull();
            for (uint32_t j = 0; j < known.count(); ++j) {
                if (!walkHash && known.at(j)->getHash() == r->getHash()) walkHash = known.at(j);
                if (!walkKey && known.at(j)->matchesFile(r->getSize(), r->getModTime(), name)) walkKey = known.at(j);
            }
            // A failed ASSERT returns from the lambda only; the test itself goes on with its next
            // step.
            ASSERT_EQ(known.findByHash(r->getHash()), walkHash) << step << " " << i;
            ASSERT_EQ(known.findBySizeTimeName(r->getSize(), r->getModTime(), name), walkKey) << step << " " << i;
        }
    };
    checkLookups(-1);

    // Copies read whole and leave the listed record packed.
    for (uint32_t i = 0; i < known.count(); i += 7) {
        FileMeta* r = known.at(i);
        const bool packed = r->tagsPacked();
        std::unique_ptr<FileMeta> copy(known.copyKnown(r->getSize(), r->getModTime(), r->nameOrNull()));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(r->tagsPacked(), packed);
        // copyKnown searches by key, and an earlier record may share that key. Only when the
        // hashes agree is the copy compared with the bytes of record i.
        if (copy->getHash() == r->getHash()) {
            EXPECT_EQ(diskForm(*copy), records[i]) << i;
        }
        EXPECT_EQ(diskForm(*r), records[i]) << i;
    }

    // Updates move records between keys: renamed, resized, re-timed.
    for (int step = 0; step < 120; ++step) {
        const uint32_t i = gen() % known.count();
        // The offer starts as a full copy, hash included, so it differs from the listed record in
        // just the one value changed below.
        FileMeta offer(*known.at(i));
        switch (step % 3) {
            case 0: offer.setName(names[gen() % 4]); break;
            case 1: offer.setModTime(1'600'000'000 + static_cast<int64_t>(gen() % 7)); break;
            // Bitrate is not part of the size, time and name key, so these rounds exercise an
            // update that leaves the key where it is.
            default: offer.setOrAddTag("Bitrate", &step, TAG_INT);
        }
        known.addOrUpdate(&offer);
        if (step % 10 == 0) checkLookups(step);
    }
    // The last check inside the loop runs at step 110; this one covers the updates of steps 111 to
    // 119.
    checkLookups(1000);
}

}  // namespace
