// Feeds arbitrary bytes to the response head parser, whole and as a stream
// arriving in pieces, the way the HTTP client reads from its socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "i4min/net/i4_http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto* text = reinterpret_cast<const char*>(data);
    const auto n = static_cast<int64_t>(size);
    i4_http_head whole;
    const int64_t length = i4_http_parse_head(text, n, whole);
    if (length > n || length < -1)
        std::abort();
    if (length > 0 && (whole.status < 100 || whole.status > 999 || whole.contentLength < -1))
        std::abort();

    // Growing prefixes, as reads add bytes: no prefix may end the head
    // elsewhere, and the one that completes it gives the same head.
    for (int64_t upTo = 1; upTo <= n; upTo += 1 + upTo / 8) {
        i4_http_head part;
        const int64_t r = i4_http_parse_head(text, upTo, part);
        if (r > 0 && length > 0 && r != length)
            std::abort();
        if (r > 0 && length > 0 && (part.status != whole.status ||
                                    part.contentLength != whole.contentLength ||
                                    part.chunked != whole.chunked || part.location != whole.location))
            std::abort();
        if (r != 0)
            break;
    }
    return 0;
}
