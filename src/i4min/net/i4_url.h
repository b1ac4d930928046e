#pragma once

#include <cstdint>

#include "i4min/string/i4_str.h"

// Splits a URL "scheme://host[:port][/path]".
//   scheme: the text before the first ':';
//   host:   after the slashes, up to the next ':' or '/';
//   port:   when a ':' follows the host, the digits up to the next '/'; left
//           unchanged when there are none (callers preset the default);
//   path:   the rest from that '/' on ("/" when nothing follows);
//   file:   the text after the last '/' of the path.
// Returns false when the URL is null, the scheme or the host is missing, or
// the port is above 65535; the outputs may then be partly set.
bool i4_parse_url(const char* url, i4_str& scheme, i4_str& host, i4_str& path,
                  i4_str& file, int32_t& port);
