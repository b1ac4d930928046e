// Describes the input as a .flac file: native FLAC metadata blocks, stream information and Vorbis comments.
// The importer reads from a memory stream over a copy of exactly the input,
// so any read past it shows under the sanitizer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "i4min/file/i4_ram_file.h"
#include "share/FileMeta.h"
#include "share/import/FlacImporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    i4_ram_file_class in(bytes.data(), static_cast<int64_t>(size), 0);
    FileMeta record;
    FlacImporter importer;
    importer.import(&record, &in, "flac");
    // A second file through the same importer starts from nothing.
    in.seek(0);
    FileMeta again;
    importer.import(&again, &in, "flac");
    return 0;
}
