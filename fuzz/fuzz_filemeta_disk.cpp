// Reads a file record in its disk form (FileMeta::fromDisk: the current and
// the two older layouts, tags and hash set) from a memory stream over the
// input. A record that reads is written back; that form must read again and
// write the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ShareFuzzKit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    i4_ram_file_class in(bytes.data(), static_cast<int64_t>(size), 0);
    FileMeta record;
    if (!record.fromDisk(&in)) return 0;
    if (in.tell() > in.size()) std::abort();
    (void)record.hasPartHashes();
    (void)record.getCrumbHash(record.numCrumbs());
    (void)record.getPartHash(record.numParts());

    std::vector<uint8_t> first = writtenForm<&FileMeta::toDisk>(record);
    if (first.empty()) return 0;
    i4_ram_file_class again(first.data(), static_cast<int64_t>(first.size()), 0);
    FileMeta back;
    if (!back.fromDisk(&again) || again.tell() != again.size()) std::abort();
    if (writtenForm<&FileMeta::toDisk>(back) != first) std::abort();
    return 0;
}
