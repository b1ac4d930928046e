// Describes the input as a .ogg file: Ogg pages, codec headers, Vorbis comments and granule positions.
#include <cstddef>
#include <cstdint>

#include "ShareFuzzKit.h"
#include "share/import/OggImporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    importTwice<OggImporter>(data, size, "ogg");
    return 0;
}
