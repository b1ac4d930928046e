// Describes the input as a .ogg file: Ogg pages, codec headers, Vorbis comments and granule positions.
// The importer reads from a memory stream over a copy of exactly the input,
// so any read past it shows under the sanitizer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "i4min/file/i4_ram_file.h"
#include "share/FileMeta.h"
#include "share/import/OggImporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    i4_ram_file_class in(bytes.data(), static_cast<int64_t>(size), 0);
    FileMeta record;
    OggImporter importer;
    importer.import(&record, &in, "ogg");
    // A second file through the same importer starts from nothing.
    in.seek(0);
    FileMeta again;
    importer.import(&again, &in, "ogg");
    return 0;
}
