// Reads a part-hash list (FileMeta::readPartHashes, the body of the 0x52
// answer). The input starts with the record's size (u32) and file hash (16
// bytes); the rest is the list. An accepted list is written back and must be
// accepted again, with as many bytes as partHashesWireSize says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "i4min/file/i4_ram_file.h"
#include "share/FileMeta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 20) return 0;
    uint32_t fileSize;
    std::memcpy(&fileSize, data, 4);
    Hash128 hash;
    std::memcpy(hash.data(), data + 4, 16);
    std::vector<uint8_t> bytes(data + 20, data + size);

    FileMeta record;
    record.setSize(fileSize);
    record.setHash(hash);
    i4_ram_file_class in(bytes.data(), static_cast<int64_t>(bytes.size()), 0);
    const bool accepted = record.readPartHashes(&in);

    i4SelfCleaningRamFile out(0, 1024);
    if (!record.writePartHashes(&out)) std::abort();
    if (static_cast<uint64_t>(out.size()) != record.partHashesWireSize()) std::abort();
    if (accepted && record.holdsPartHashes()) {
        out.seek(0);
        FileMeta back;
        back.setSize(fileSize);
        back.setHash(hash);
        if (!back.readPartHashes(&out) || back.partHashes() != record.partHashes()) std::abort();
    }
    return 0;
}
