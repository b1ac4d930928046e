// Describes the input as a .flac file: native FLAC metadata blocks, stream information and Vorbis comments.
#include <cstddef>
#include <cstdint>

#include "ShareFuzzKit.h"
#include "share/import/FlacImporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    importTwice<FlacImporter>(data, size, "flac");
    return 0;
}
