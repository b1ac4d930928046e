// Describes the input as a .avi file: RIFF AVI header list and its chunks.
#include <cstddef>
#include <cstdint>

#include "ShareFuzzKit.h"
#include "share/import/AVIImporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    importTwice<AVIImporter>(data, size, "avi");
    return 0;
}
