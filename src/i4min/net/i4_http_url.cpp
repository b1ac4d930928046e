/*
 * Splits a URL by finding the first '/' and the first ':', which together bound the host, the port
 * digits and the path. The host is stored before port and path are checked, so a refused URL can
 * leave outputs partly written.
 */
#include "i4min/net/i4_http_url.h"

#include <cstring>

#include "i4min/string/i4_text.h"

namespace {

// Bytes that cannot stand in a request line or a header value.
bool isBlankOrControl(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // Compared unsigned, so bytes from 0x80 up pass; as signed char they would be negative and be
    // refused.
    return u <= 0x20 || u == 0x7F;
}

}  // namespace

bool i4_http_split_url(const char* url, i4_str& host, int32_t& port, i4_str& path)
{
    if (!url)
        return false;
    const char* p = url;
    if (i4_strnicmp(p, "http://", 7) == 0)
        p += 7;

    const char* slash = std::strchr(p, '/');
    const char* colon = std::strchr(p, ':');
    if (colon && slash && colon > slash)
        colon = nullptr;  // a ':' inside the path
    // The host ends at ':' in "a:81/x", at '/' in "a/x:1" and at the final NUL in "a".
    const char* hostEnd = colon ? colon : slash ? slash : p + std::strlen(p);
    if (hostEnd == p)
        return false;
    for (const char* c = p; c < hostEnd; c++) {
        if (isBlankOrControl(*c))
            return false;
    }
    host = i4_str(p, hostEnd - p);

    port = 80;
    if (colon) {
        const char* digits = colon + 1;
        const char* end = slash ? slash : digits + std::strlen(digits);
        if (end == digits || end - digits > 15)
            return false;
        int32_t value = 0;
        for (const char* c = digits; c < end; c++) {
            if (*c < '0' || *c > '9')
                return false;
            value = value * 10 + (*c - '0');
            // Tested after each digit, so value cannot overflow.
            if (value > 65535)
                return false;
        }
        if (value < 1 || value > 65535)
            return false;
        port = value;
    }

    if (!slash) {
        path = "/";
        return true;
    }
    const int64_t length = static_cast<int64_t>(std::strlen(slash));
    if (length > I4_HTTP_MAX_PATH)
        return false;
    for (int64_t i = 0; i < length; i++) {
        const char c = slash[i];
        if (isBlankOrControl(c))
            return false;
        // The test of i + 2 keeps both digits inside the path: "/%41" passes, "/%4" fails.
        if (c == '%' && !(i + 2 < length && i4_hex_value(slash[i + 1]) >= 0 && i4_hex_value(slash[i + 2]) >= 0))
            return false;
    }
    path = i4_str(slash, length);
    return true;
}
