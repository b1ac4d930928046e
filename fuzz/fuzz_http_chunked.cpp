// Feeds arbitrary bytes to the chunked-body reader: all at once, and in
// pieces whose sizes the first byte chooses, as socket reads would bring
// them. Both ways must deliver the same content and the same ending.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "i4min/net/i4_http_response.h"

namespace {

// Decodes data, offering at most `piece` new bytes at a time (0: all).
// Returns the step that ended it: DONE, BAD or NEED_MORE at the end.
int decode(const char* data, int64_t size, int64_t piece, std::string& content)
{
    i4_http_chunked reader;
    int64_t consumed = 0;
    int64_t available = piece > 0 && piece < size ? piece : size;
    for (;;) {
        int64_t used = 0;
        const auto step = reader.next(data + consumed, available - consumed, used);
        if (used < 0 || used > available - consumed)
            std::abort();
        switch (step) {
        case i4_http_chunked::DATA:
            if (used == 0)
                std::abort();
            content.append(data + consumed, static_cast<size_t>(used));
            consumed += used;
            break;
        case i4_http_chunked::FRAMING:
            if (used == 0)
                std::abort();
            consumed += used;
            break;
        case i4_http_chunked::NEED_MORE:
            if (used != 0)
                std::abort();
            if (available == size)
                return step;
            available = piece > 0 && available + piece < size ? available + piece : size;
            break;
        case i4_http_chunked::DONE:
        case i4_http_chunked::BAD:
            return step;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int64_t piece = 1 + data[0] % 16;
    const auto* body = reinterpret_cast<const char*>(data + 1);
    const auto n = static_cast<int64_t>(size - 1);
    std::string whole, pieces;
    const int a = decode(body, n, 0, whole);
    const int b = decode(body, n, piece, pieces);
    if (a != b || whole != pieces || static_cast<int64_t>(whole.size()) > n)
        std::abort();
    return 0;
}
