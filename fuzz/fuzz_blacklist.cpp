// Feeds arbitrary bytes to the block list loader as the content of
// "blacklist.txt", then checks that every line that parses as an entry is
// refused, and that merging never yields more ranges than lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/PersistedBlacklist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static PersistedBlacklist list;
    const char* text = reinterpret_cast<const char*>(data);
    list.loadText(text, static_cast<int64_t>(size));

    uint32_t lines = 0;
    size_t start = 0;
    while (start <= size) {
        size_t end = start;
        while (end < size && text[end] != '\r' && text[end] != '\n')
            end++;
        const std::string line(text + start, end - start);
        uint32_t ip = 0, prefix = 0;
        if (!line.empty() && line.size() <= size_t(PersistedBlacklist::kMaxLineLength)) {
            lines++;
            if (line.find('\0') == std::string::npos &&
                PersistedBlacklist::parseLine(line.c_str(), ip, prefix) && prefix > 0 &&
                list.isAllowed(ip))
                std::abort();  // a listed address must be refused
        }
        start = end + 1;
    }
    if (list.rangeCount() > lines)
        std::abort();
    return 0;
}
