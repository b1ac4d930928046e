// Loads a "share.dat" (ShareList::load: i4 strings back to back up to the end)
// from a memory stream over the input. The paths kept are written back and
// must load again to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "i4min/file/i4_ram_file.h"
#include "share/store/ShareList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    i4_ram_file_class in(bytes.data(), static_cast<int64_t>(size), 0);
    ShareList list;
    list.load(&in);

    i4SelfCleaningRamFile out(0, 1024);
    if (!list.write(&out)) std::abort();
    out.seek(0);
    ShareList back;
    back.load(&out);
    if (back.count() != list.count()) std::abort();
    for (uint32_t i = 0; i < list.count(); ++i) {
        if (!(back.directoryAt(i)->path() == list.directoryAt(i)->path())) std::abort();
    }
    return 0;
}
