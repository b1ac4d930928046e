// Feeds arbitrary bytes to the HTTP source's response head reader, whole and
// as growing prefixes (the way reads add bytes): the head's length never
// passes the bytes given or the head limit, a prefix never ends the head
// elsewhere, and the one that completes it reads the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transfer/handlers/HttpRangeResponse.h"

namespace {

bool same(const http_range::Head& a, const http_range::Head& b) {
    return a.status == b.status && a.contentLength == b.contentLength && a.badLength == b.badLength &&
           a.rangeFirst == b.rangeFirst && a.rangeLast == b.rangeLast && a.rangeTotal == b.rangeTotal &&
           a.badRange == b.badRange && a.connectionClose == b.connectionClose && a.chunked == b.chunked &&
           a.hasLocation == b.hasLocation && a.location == b.location;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    http_range::Head whole;
    const int64_t length = http_range::parseHead(text, size, whole);
    if (length > static_cast<int64_t>(size) || length > static_cast<int64_t>(http_range::kMaxHead) || length < -2)
        std::abort();
    if (length > 0) {
        if (whole.status < 0 || whole.status > 999) std::abort();
        if (whole.rangeTotal >= 0 && (whole.rangeFirst > whole.rangeLast || whole.rangeLast >= whole.rangeTotal))
            std::abort();
    }
    for (size_t upTo = 0; upTo <= size; upTo += 1 + upTo / 8) {
        http_range::Head part;
        const int64_t r = http_range::parseHead(text, upTo, part);
        if (r > 0 && length > 0 && (r != length || !same(part, whole))) std::abort();
        if (r > 0 && length <= 0) std::abort();
    }
    return 0;
}
