#pragma once
// Shared by the file-record and media fuzz targets: a record's written form
// as bytes, the size and file hash an input starts with, and a media
// importer run over the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/hash/FileHash.h"
#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"
#include "i4min/file/i4_ram_file.h"
#include "share/records/FileMeta.h"

// The bytes a writer (FileMeta::toDisk or FileMeta::toNetwork) gives; empty
// when it fails.
template <bool (FileMeta::*Write)(i4_file*)>
std::vector<uint8_t> writtenForm(FileMeta& record) {
    i4SelfCleaningRamFile out(0, 1024);
    if (!(record.*Write)(&out)) return {};
    const uint8_t* p = out.memoryAt(0);
    return std::vector<uint8_t>(p, p + out.size());
}

// An input that starts with a record's size (u32) and file hash (16 bytes);
// the rest is the body the target reads.
struct SizedHashInput {
    static constexpr size_t kHeader = 4 + Hash128::kSize;

    uint32_t fileSize = 0;
    Hash128 hash;
    std::vector<uint8_t> body;

    // False when the input is too short for the header.
    bool take(const uint8_t* data, size_t size) {
        if (size < kHeader) return false;
        std::memcpy(&fileSize, data, 4);
        std::memcpy(hash.data(), data + 4, Hash128::kSize);
        body.assign(data + kHeader, data + size);
        return true;
    }
    // Half the inputs (those whose file hash starts with an odd byte) come
    // from a peer that tells the truth: the file hash becomes the one the
    // part-hash list at byte `listAt` of the body gives, the MD4 of the part
    // hashes (a one-part file's hash is its one part hash). A list the body
    // holds only in part leaves the hash as it is. True when the hash was
    // taken from the list.
    bool hashFromList(size_t listAt) {
        if ((hash[0] & 1) == 0) return false;
        const uint64_t bytes = parts() * Hash128::kSize;
        if (parts() == 0 || body.size() < listAt || body.size() - listAt < bytes) return false;
        if (parts() == 1) std::memcpy(hash.data(), &body[listAt], Hash128::kSize);
        else md4HashBuffer(hash, &body[listAt], bytes);
        return true;
    }
    uint64_t parts() const { return partCount(fileSize); }
    // Gives the record the input's size and hash.
    void stamp(FileMeta& record) const {
        record.setSize(fileSize);
        record.setHash(hash);
    }
};

// Describes the input as a file with the given extension, then describes it
// again through the same importer, which must start from nothing. The
// importer reads from a memory stream over a copy of exactly the input, so
// any read past it shows under the sanitizer.
template <class MediaImporter>
void importTwice(const uint8_t* data, size_t size, const char* extension) {
    std::vector<uint8_t> bytes(data, data + size);
    i4_ram_file_class in(bytes.data(), static_cast<int64_t>(size), 0);
    MediaImporter importer;
    FileMeta record;
    importer.import(&record, &in, extension);
    in.seek(0);
    FileMeta again;
    importer.import(&again, &in, extension);
}
