// Reads a part-hash list (FileMeta::readPartHashes, the body of the 0x52
// answer). The input starts with the record's size (u32) and file hash (16
// bytes); the rest is the list. For half the inputs the file hash is the one
// the list gives (SizedHashInput::hashFromList), as a truthful peer's would
// be. An accepted list is written back and must be accepted again, with as
// many bytes as partHashesWireSize says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ShareFuzzKit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SizedHashInput input;
    if (!input.take(data, size)) return 0;
    const bool truthful = input.hashFromList(2);  // after the u16 count

    FileMeta record;
    input.stamp(record);
    i4_ram_file_class in(input.body.data(), static_cast<int64_t>(input.body.size()), 0);
    const bool accepted = record.readPartHashes(&in);
    // A truthful peer's list of the right length is taken.
    const uint64_t count = input.body.size() >= 2 ? input.body[0] | input.body[1] << 8 : 0;
    if (truthful && (count == input.parts() || (input.parts() == 1 && count == 0)) && !accepted) std::abort();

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
