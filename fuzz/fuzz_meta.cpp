// Reads a record (Meta::fromNetwork) from a memory stream over the input; a
// record read whole is compacted, written and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/records/Meta.h"
#include "core/records/Service.h"
#include "i4min/file/i4_ram_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    {
        i4_ram_file_class in(bytes.data(), static_cast<int64_t>(size), 0);
        Meta meta;
        if (meta.fromNetwork(&in)) {
            const uint32_t count = meta.tagCount();
            meta.compact();
            i4SelfCleaningRamFile out(0, 1024);
            if (meta.toNetwork(&out)) {
                out.seek(0);
                Meta back;
                if (!back.fromNetwork(&out) || back.tagCount() != count) std::abort();
                back.uncompact();
                back.dump();
            }
        }
    }
    {
        // The same bytes as a DHT entry.
        i4_ram_file_class in(bytes.data(), static_cast<int64_t>(size), 0);
        Service service;
        (void)service.fromWire(&in);
    }
    return 0;
}
