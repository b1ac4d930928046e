#pragma once
// Shared by the file-record and media fuzz targets: a record's written form
// as bytes, the size and file hash an input starts with, and a media
// importer run over the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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
