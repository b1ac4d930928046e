#pragma once
// The head of an HTTP/1.x response to a ranged GET, read from memory: the
// status line, then header lines up to the blank line. Only what the HTTP
// source acts on is kept.

#include <cstddef>
#include <cstdint>
#include <string>

namespace http_range {

// The largest head accepted, blank line included.
constexpr size_t kMaxHead = 16 * 1024;
// The status number stands this far into the status line ("HTTP/1.1 ").
constexpr size_t kStatusOffset = 9;

struct Head {
    int32_t status = 0;
    // -1 when absent or unreadable (see badLength).
    int64_t contentLength = -1;
    bool badLength = false;
    // "Content-Range: bytes first-last/total"; -1 when absent.
    int64_t rangeFirst = -1;
    int64_t rangeLast = -1;
    int64_t rangeTotal = -1;
    bool badRange = false;
    bool connectionClose = false;
    bool chunked = false;
    bool hasLocation = false;
    std::string location;
};

enum : int64_t {
    kNeedMore = 0,
    kMalformed = -1,  // not an HTTP status line, or a NUL byte in the head
    kTooLong = -2,    // no blank line within kMaxHead bytes
};

// Looks for a whole head at the start of data[0, n). Returns its length in
// bytes (through the blank line; lines end in CR LF or LF) and fills head;
// kNeedMore while the blank line has not come and fewer than kMaxHead bytes
// are there; kMalformed as soon as the bytes cannot begin "HTTP/" or the
// status is not three digits; kTooLong past kMaxHead. Header names are
// matched in any letter case.
int64_t parseHead(const char* data, size_t n, Head& head);

}  // namespace http_range
