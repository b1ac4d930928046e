#pragma once

#include <cstdint>

#include "i4min/string/i4_str.h"

// The longest request path the HTTP client sends.
constexpr int64_t I4_HTTP_MAX_PATH = 4090;

// Splits an HTTP URL "[http://]host[:port][/path]" for the HTTP client.
//   - a leading "http://" is skipped in any letter case;
//   - the host runs up to a ':' or the first '/', whichever comes first;
//   - a ':' before the first '/' is followed by the port's decimal digits,
//     which must run up to the '/' or the end; without it the port is 80;
//   - the path is the text from the first '/' on, "/" when there is none.
// A '%' in the path must be followed by two hexadecimal digits; escapes are
// checked and kept as written. The URL is refused (false, outputs undefined)
// when the host is empty or holds a blank, a control character or a '/',
// the port is outside 1 to 65535, the path is longer than I4_HTTP_MAX_PATH
// characters, or the path holds a bad escape, a blank or a control character
// (the request line cannot carry them).
bool i4_http_split_url(const char* url, i4_str& host, int32_t& port, i4_str& path);
