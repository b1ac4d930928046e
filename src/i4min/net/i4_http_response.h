#pragma once

#include <cstdint>

#include "i4min/string/i4_str.h"

// Parsing of HTTP/1.x responses, fed from memory, used by the HTTP client.

// The largest response head the client accepts (status line, header lines
// and the blank line).
constexpr int64_t I4_HTTP_MAX_HEAD = 10240;

// What a response head says about the body that follows.
struct i4_http_head {
    int32_t status = 0;          // 100 to 999
    int64_t contentLength = -1;  // -1 when the head gives none
    bool chunked = false;        // "Transfer-Encoding" names "chunked"
    i4_str location;             // the "Location" value, trimmed; may be empty
};

// Looks for a complete response head at the start of data[0, n): a status
// line beginning "HTTP/" with a three-digit status 9 characters in, header
// lines, and a blank line (lines end in CR LF or LF). Header names match in
// any letter case; lines without a ':' are passed over. Returns the head's
// length in bytes (up to and including the blank line) and fills head; 0
// when the blank line has not come yet; -1 when the head is malformed (a bad
// status line, an unreadable or conflicting "Content-Length", or a NUL
// byte). The caller bounds the head's size.
int64_t i4_http_parse_head(const char* data, int64_t n, i4_http_head& head);

// Reads the framing of a chunked body step by step over the unread bytes the
// caller holds: size lines (hexadecimal, optionally followed by ";"
// extensions), chunk data, and the line end after each chunk. The body ends
// at the chunk of size 0 (trailer lines after it are not waited for).
class i4_http_chunked {
public:
    enum step : int {
        NEED_MORE,  // the bytes end inside a size line or line end: read more
        DATA,       // the first `used` bytes are body content
        FRAMING,    // the first `used` bytes were framing and are consumed
        DONE,       // the zero-size chunk was read (`used` bytes consumed)
        BAD,        // malformed framing
    };

    // The longest size line accepted (with its extensions).
    static constexpr int64_t MAX_SIZE_LINE = 1024;
    // The largest chunk accepted.
    static constexpr int64_t MAX_CHUNK = int64_t(1) << 31;

    // Looks at the unread bytes in[0, n) and tells what their front holds;
    // `used` is the number of bytes the step covers (drop them before the
    // next call). NEED_MORE consumes nothing; a size line longer than
    // MAX_SIZE_LINE, a size above MAX_CHUNK, a size line that is not
    // hexadecimal or a chunk not followed by a line end is BAD.
    step next(const char* in, int64_t n, int64_t& used);

    bool finished() const { return state_ == FINISHED; }

private:
    enum { SIZE_LINE, IN_CHUNK, CHUNK_END, FINISHED, BROKEN } state_ = SIZE_LINE;
    int64_t left_ = 0;  // bytes of the current chunk not yet delivered
};
