// Feeds arbitrary text to the HTTP client's URL splitter; whatever it accepts
// must be a usable host, port and request path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "i4min/net/i4_http_url.h"
#include "i4min/string/i4_str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), size);
    i4_str host, path;
    int32_t port = 0;
    if (!i4_http_split_url(url.c_str(), host, port, path))
        return 0;
    if (host.isEmpty() || port < 1 || port > 65535 || path[0] != '/' ||
        path.length() > I4_HTTP_MAX_PATH)
        std::abort();
    for (const char* p = path.c_str(); *p; p++) {
        if (static_cast<unsigned char>(*p) <= 0x20)
            std::abort();  // would break the request line
    }
    return 0;
}
