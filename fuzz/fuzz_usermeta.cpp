// Reads a peer record in its network form (a hello or an upload-queue entry)
// and in its disk form (the friend list), chosen by the first byte. A record
// that reads is written back in the same form; that must read again and
// write the same bytes, and byteSize must cover it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "i4min/file/i4_ram_file.h"
#include "net/peer/UserMeta.h"

namespace {

std::vector<uint8_t> form(UserMeta& record, bool network)
{
    i4SelfCleaningRamFile out(0, 1024);
    if (!(network ? record.toNetwork(&out) : record.toDisk(&out))) return {};
    const uint8_t* p = out.memoryAt(0);
    return std::vector<uint8_t>(p, p + out.size());
}

bool readForm(UserMeta& record, i4_file* in, bool network)
{
    return network ? record.fromNetwork(in) : record.fromDisk(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const bool network = (data[0] & 1) == 0;
    std::vector<uint8_t> bytes(data + 1, data + size);
    i4_ram_file_class in(bytes.data(), static_cast<int64_t>(bytes.size()), 0);
    UserMeta record;
    if (!readForm(record, &in, network)) return 0;
    i4_str scratch;
    (void)record.getName();
    (void)record.getDisplayName();
    (void)record.toLocator(scratch);
    UserMeta copy(record);
    if (!copy.matches(&record) && !record.userId().isNull()) std::abort();

    std::vector<uint8_t> first = form(record, network);
    if (first.empty()) return 0;
    if (record.byteSize() < first.size()) std::abort();
    i4_ram_file_class again(first.data(), static_cast<int64_t>(first.size()), 0);
    UserMeta back;
    if (!readForm(back, &again, network) || again.tell() != again.size()) std::abort();
    if (form(back, network) != first) std::abort();
    return 0;
}
