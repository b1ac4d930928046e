// Describes the input as a .mp3 file: MPEG audio frame search, Xing header and ID3v1 record.
#include <cstddef>
#include <cstdint>

#include "ShareFuzzKit.h"
#include "share/import/MP3Importer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    importTwice<MP3Importer>(data, size, "mp3");
    return 0;
}
