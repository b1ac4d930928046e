// The header of the file of bytes kept aside (AsideFile::readHeader): any
// input is refused (as damaged or as another file's) or gives valid ranges
// of the expected file whose bytes the input holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "i4min/file/i4_ram_file.h"
#include "transfer/partial/AsideFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    i4_ram_file_class stream(copy.data(), static_cast<int64_t>(copy.size()), 0);
    // The owner the seeds were written for: hash bytes 0x10..0x1F, 1,000,000
    // bytes.
    AsideFile::Owner owner;
    for (size_t i = 0; i < Hash128::kSize; ++i) owner.fileHash[i] = static_cast<unsigned char>(0x10 + i);
    owner.fileSize = 1'000'000;
    std::vector<Gap> ranges;
    const AsideFile::Header header = AsideFile::readHeader(stream, size, owner, ranges);
    if (header != AsideFile::Header::Valid) {
        if (!ranges.empty()) std::abort();
        return 0;
    }
    uint64_t previousEnd = 0, bytes = 0;
    for (const Gap& r : ranges) {
        if (r.end <= r.start || r.start < previousEnd || r.end > owner.fileSize) std::abort();
        previousEnd = r.end;
        bytes += r.length();
    }
    if (bytes > size) std::abort();
    return 0;
}
