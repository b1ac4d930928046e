// Reads of a stored entry (Service wire form) and of a search (ServiceSearch
// wire form) from the same bytes. What reads must write back to the bytes it
// was read from, except where the reader normalises (lower-cased texts,
// compact tag forms), so a second read of the written bytes must write them
// again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/records/Service.h"
#include "dht/directory/ServiceSearch.h"
#include "i4min/file/i4_ram_file.h"

namespace {

template <class Write>
std::string written(Write write)
{
    i4SelfCleaningRamFile out(256, 256);
    if (!write(out)) return std::string();
    return std::string(reinterpret_cast<const char*>(out.memoryAt(0)), size_t(out.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        i4_ram_file_class in(const_cast<uint8_t*>(data), int64_t(size), 0);
        Service entry;
        if (entry.fromWire(&in)) {
            const std::string once = written([&](i4_file& f) { return entry.toWire(&f); });
            i4_ram_file_class again(const_cast<char*>(once.data()), int64_t(once.size()), 0);
            Service second;
            if (!second.fromWire(&again)) abort();
            if (written([&](i4_file& f) { return second.toWire(&f); }) != once) abort();
        }
    }
    {
        i4_ram_file_class in(const_cast<uint8_t*>(data), int64_t(size), 0);
        ServiceSearch search;
        if (search.fromNetwork(&in)) {
            if (in.tell() > int64_t(size)) abort();
            const std::string once = written([&](i4_file& f) { return search.toNetwork(&f); });
            if (once.size() != search.networkSize()) abort();
            i4_ram_file_class again(const_cast<char*>(once.data()), int64_t(once.size()), 0);
            ServiceSearch second;
            if (!second.fromNetwork(&again)) abort();
            if (written([&](i4_file& f) { return second.toNetwork(&f); }) != once) abort();
        }
    }
    return 0;
}
