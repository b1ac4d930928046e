// The header of the file of bytes kept aside (AsideFile::readHeader): any
// input is refused or gives valid ranges whose bytes the input holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "i4min/file/i4_ram_file.h"
#include "transfer/partial/AsideFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    i4_ram_file_class stream(copy.data(), static_cast<int64_t>(copy.size()), 0);
    std::vector<Gap> ranges;
    if (!AsideFile::readHeader(stream, size, 1'000'000, ranges)) return 0;
    uint64_t previousEnd = 0, bytes = 0;
    for (const Gap& r : ranges) {
        if (r.end <= r.start || r.start < previousEnd || r.end > 1'000'000) std::abort();
        previousEnd = r.end;
        bytes += r.length();
    }
    if (bytes > size) std::abort();
    return 0;
}
