// "filters.txt" of any content: loaded through the bounded line reader,
// then a record is checked against it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "dht/FilterMaster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/fuzz_filter_" + std::to_string(getpid()) + ".txt";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    FilterMaster filter;
    filter.load(path.c_str());
    for (const std::string& line : filter.lines())
        if (line.empty() || line.size() > FilterMaster::kMaxLine) __builtin_trap();
    Service entry;
    entry.setOrAddTag("Name", "alpha_bravo.txt", TAG_STRING);
    filter.check(&entry);
    return 0;
}
