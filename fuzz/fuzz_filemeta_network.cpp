// Reads a file record in its network form (FileMeta::fromNetwork), as a peer
// packet or controller message delivers it. A record that reads is written
// back; that form must read again, write the same bytes and match byteSize.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ShareFuzzKit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    i4_ram_file_class in(bytes.data(), static_cast<int64_t>(size), 0);
    FileMeta record;
    if (!record.fromNetwork(&in)) return 0;
    (void)record.getName();
    record.removeTransientTags();
    record.compact();
    record.uncompact();

    std::vector<uint8_t> first = writtenForm<&FileMeta::toNetwork>(record);
    if (first.empty()) return 0;
    if (record.byteSize() < first.size()) std::abort();
    i4_ram_file_class again(first.data(), static_cast<int64_t>(first.size()), 0);
    FileMeta back;
    if (!back.fromNetwork(&again) || again.tell() != again.size()) std::abort();
    if (writtenForm<&FileMeta::toNetwork>(back) != first) std::abort();
    return 0;
}
