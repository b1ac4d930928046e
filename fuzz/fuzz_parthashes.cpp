// Reads a part-hash list (FileMeta::readPartHashes, the body of the 0x52
// answer). The input starts with the record's size (u32) and file hash (16
// bytes); the rest is the list. An accepted list is written back and must be
// accepted again, with as many bytes as partHashesWireSize says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ShareFuzzKit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SizedHashInput input;
    if (!input.take(data, size)) return 0;

    FileMeta record;
    input.stamp(record);
    i4_ram_file_class in(input.body.data(), static_cast<int64_t>(input.body.size()), 0);
    const bool accepted = record.readPartHashes(&in);

    i4SelfCleaningRamFile out(0, 1024);
    if (!record.writePartHashes(&out)) std::abort();
    if (static_cast<uint64_t>(out.size()) != record.partHashesWireSize()) std::abort();
    if (accepted && record.holdsPartHashes()) {
        out.seek(0);
        FileMeta back;
        input.stamp(back);
        if (!back.readPartHashes(&out) || back.partHashes() != record.partHashes()) std::abort();
    }
    return 0;
}
