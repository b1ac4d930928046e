// Reads a hash set (FileMeta::readHashSet, the body of the hash-set answer
// and the tail of a disk record). The input starts with the record's size
// (u32) and file hash (16 bytes); the rest is the hash set. For half the
// inputs the file hash is the one the set's part hashes give, as a truthful
// peer's would be (SizedHashInput::hashFromList). What is held afterwards is
// written back and must read again into a fresh record of the same size and
// hash, giving the same arrays.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ShareFuzzKit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SizedHashInput input;
    if (!input.take(data, size)) return 0;
    const bool truthful = input.hashFromList(1);  // after the parts' flag byte

    FileMeta record;
    input.stamp(record);
    i4_ram_file_class in(input.body.data(), static_cast<int64_t>(input.body.size()), 0);
    (void)record.readHashSet(&in);
    if (in.tell() > in.size()) std::abort();
    // A truthful peer's part hashes, flagged as present, are taken.
    if (truthful && input.parts() > 1 && input.body[0] != 0 && !record.holdsPartHashes()) std::abort();

    i4SelfCleaningRamFile out(0, 1024);
    if (!record.writeHashSet(&out)) std::abort();
    if (static_cast<uint64_t>(out.size()) != record.hashSetByteSize()) std::abort();
    out.seek(0);
    FileMeta back;
    input.stamp(back);
    (void)back.readHashSet(&out);
    if (back.partHashes() != record.partHashes() && record.holdsPartHashes()) std::abort();
    if (record.holdsCrumbHashes() && back.crumbHashes() != record.crumbHashes()) std::abort();
    return 0;
}
