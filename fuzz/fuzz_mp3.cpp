// Describes the input as a .mp3 file: MPEG audio frame search, Xing header and ID3v1 record.
// The importer reads from a memory stream over a copy of exactly the input,
// so any read past it shows under the sanitizer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "i4min/file/i4_ram_file.h"
#include "share/FileMeta.h"
#include "share/import/MP3Importer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    i4_ram_file_class in(bytes.data(), static_cast<int64_t>(size), 0);
    FileMeta record;
    MP3Importer importer;
    importer.import(&record, &in, "mp3");
    // A second file through the same importer starts from nothing.
    in.seek(0);
    FileMeta again;
    importer.import(&again, &in, "mp3");
    return 0;
}
