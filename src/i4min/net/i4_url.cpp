/*
 * Cuts the URL from left to right, each part starting where the one before ended, and sets each
 * output as soon as it is known.
 */
#include "i4min/net/i4_url.h"

#include <cstring>

bool i4_parse_url(const char* url, i4_str& scheme, i4_str& host, i4_str& path,
                  i4_str& file, int32_t& port)
{
    if (!url)
        return false;
    const char* colon = std::strchr(url, ':');
    if (!colon || colon == url)
        return false;
    scheme = i4_str(url, colon - url);

    const char* p = colon + 1;
    while (*p == '/')
        p++;
    const char* hostEnd = p;
    while (*hostEnd && *hostEnd != ':' && *hostEnd != '/')
        hostEnd++;
    if (hostEnd == p)
        return false;
    host = i4_str(p, hostEnd - p);

    const char* rest = hostEnd;
    if (*rest == ':') {
        rest++;
        // The leading digits give the port; anything else up to the '/' is
        // passed over.
        int64_t value = 0;
        bool any = false;
        for (; *rest >= '0' && *rest <= '9'; rest++) {
            value = value * 10 + (*rest - '0');
            // Testing inside the loop also keeps a long run of digits from overflowing value.
            if (value > 65535)
                return false;
            any = true;
        }
        // Without this test "host:/x" would set the port to 0 and lose the caller's preset;
        // "host:0/x" does set it to 0.
        if (any)
            port = static_cast<int32_t>(value);
        while (*rest && *rest != '/')
            rest++;
    }

    path = *rest ? rest : "/";
    const char* lastSlash = std::strrchr(path.c_str(), '/');
    if (lastSlash)
        file = lastSlash + 1;
    return true;
}
