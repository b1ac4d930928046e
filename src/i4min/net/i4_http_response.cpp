/*
 * Reads HTTP/1.x responses out of memory the caller holds: first the head, then the framing of a
 * chunked body. i4_http_parse_head cuts the buffer into lines, gives the first to parseStatusLine
 * and later ones to parseHeaderLine; it keeps nothing between calls and starts again at the first
 * byte. i4_http_chunked does keep state: next() goes from size line to chunk data to line end and
 * back, until the zero-size chunk or an error. The caller drops the bytes a step covered before it
 * calls next() again.
 */
#include "i4min/net/i4_http_response.h"

#include <cstring>

#include "i4min/string/i4_text.h"

namespace {

// True when text[0, n) equals the lower-case word in any letter case.
bool equalsNoCase(const char* text, int64_t n, const char* lowerWord)
{
    const auto length = static_cast<int64_t>(std::strlen(lowerWord));
    if (n != length)
        return false;
    for (int64_t i = 0; i < n; i++) {
        if (i4_to_lower(text[i]) != lowerWord[i])
            return false;
    }
    return true;
}

bool containsNoCase(const char* text, int64_t n, const char* lowerWord)
{
    const auto length = static_cast<int64_t>(std::strlen(lowerWord));
    // A word longer than the text fails this test at i = 0, so nothing beyond n is read.
    for (int64_t i = 0; i + length <= n; i++) {
        if (equalsNoCase(text + i, length, lowerWord))
            return true;
    }
    return false;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The status line: "HTTP/" and a three-digit status 9 characters in.
bool parseStatusLine(const char* line, int64_t n, int32_t& status)
{
    // The length test comes first so that the reads up to line[11] stay inside the line; "HTTP/1.1
    // 200" is exactly 12 characters.
    if (n < 12 || std::strncmp(line, "HTTP/", 5) != 0)
        return false;
    int32_t value = 0;
    for (int i = 9; i < 12; i++) {
        if (line[i] < '0' || line[i] > '9')
            return false;
        value = value * 10 + (line[i] - '0');
    }
    // A character stuck to the status is refused: "HTTP/1.1 2000" fails, while "HTTP/1.1 200" and
    // "HTTP/1.1 200 OK" pass.
    if (n > 12 && !isBlank(line[12]))
        return false;
    if (value < 100)
        return false;
    status = value;
    return true;
}

// A "Content-Length" value: decimal digits only, at most 18 of them.
bool parseLength(const char* value, int64_t n, int64_t& length)
{
    // Eighteen digits stay below 10^18, which int64_t holds, so the loop needs no overflow check.
    if (n < 1 || n > 18)
        return false;
    int64_t v = 0;
    for (int64_t i = 0; i < n; i++) {
        if (value[i] < '0' || value[i] > '9')
            return false;
        v = v * 10 + (value[i] - '0');
    }
    length = v;
    return true;
}

// Returns false only for a "Content-Length" that is unreadable or conflicts with an earlier one. n
// must be at least 1, which the caller ensures by handling the empty line itself.
bool parseHeaderLine(const char* line, int64_t n, i4_http_head& head)
{
    if (isBlank(line[0]))
        return true;  // a folded continuation: nothing we read continues
    const char* colon = static_cast<const char*>(std::memchr(line, ':', static_cast<size_t>(n)));
    if (!colon)
        return true;
    const int64_t nameLength = colon - line;
    const char* value = colon + 1;
    int64_t valueLength = n - nameLength - 1;
    while (valueLength > 0 && isBlank(*value)) {
        value++;
        valueLength--;
    }
    while (valueLength > 0 && isBlank(value[valueLength - 1]))
        valueLength--;

    if (equalsNoCase(line, nameLength, "content-length")) {
        int64_t length;
        if (!parseLength(value, valueLength, length))
            return false;
        // A repeated equal length is accepted, but 5 followed by 6 makes the head malformed.
        if (head.contentLength >= 0 && head.contentLength != length)
            return false;
        head.contentLength = length;
    } else if (equalsNoCase(line, nameLength, "transfer-encoding")) {
        if (containsNoCase(value, valueLength, "chunked"))
            head.chunked = true;
    } else if (equalsNoCase(line, nameLength, "location")) {
        head.location = i4_str(value, valueLength);
    }
    return true;
}

}  // namespace

int64_t i4_http_parse_head(const char* data, int64_t n, i4_http_head& head)
{
    // Clears what an earlier, incomplete attempt left in head.
    head = i4_http_head();
    if (!data || n <= 0)
        return 0;
    int64_t pos = 0;
    bool first = true;
    while (pos < n) {
        const auto* lf = static_cast<const char*>(std::memchr(data + pos, '\n', static_cast<size_t>(n - pos)));
        const int64_t end = lf ? lf - data : n;
        const char* line = data + pos;
        int64_t length = end - pos;
        // The unfinished last line is tested too, so a NUL is reported without waiting for the
        // line's end.
        if (std::memchr(line, 0, static_cast<size_t>(length)))
            return -1;
        if (!lf) {
            // An incomplete first line must already look like a status line.
            if (first && std::strncmp(line, "HTTP/", static_cast<size_t>(length < 5 ? length : 5)) != 0)
                return -1;
            return 0;
        }
        if (length > 0 && line[length - 1] == '\r')
            length--;
        if (first) {
            if (!parseStatusLine(line, length, head.status))
                return -1;
            first = false;
        } else if (length == 0) {
            // end is the index of the LF, so end + 1 counts the blank line and is the offset of
            // the first body byte.
            return end + 1;
        } else if (!parseHeaderLine(line, length, head)) {
            return -1;
        }
        pos = end + 1;
    }
    return 0;
}

i4_http_chunked::step i4_http_chunked::next(const char* in, int64_t n, int64_t& used)
{
    used = 0;
    switch (state_) {
    case SIZE_LINE: {
        // Looks one byte past the limit, because the LF may follow a line of MAX_SIZE_LINE bytes:
        // 1024 bytes without an LF still wait, 1025 are BAD.
        const int64_t look = n < MAX_SIZE_LINE + 1 ? n : MAX_SIZE_LINE + 1;
        const auto* lf = look > 0 ? static_cast<const char*>(std::memchr(in, '\n', static_cast<size_t>(look))) : nullptr;
        if (!lf) {
            if (n > MAX_SIZE_LINE) {
                state_ = BROKEN;
                return BAD;
            }
            return NEED_MORE;
        }
        int64_t length = lf - in;
        if (length > 0 && in[length - 1] == '\r')
            length--;
        int64_t i = 0;
        int64_t size = 0;
        for (; i < length && i4_hex_value(in[i]) >= 0; i++) {
            size = size * 16 + i4_hex_value(in[i]);
            // Tested after each digit, so size is at most 2^31 before the next multiplication and
            // cannot overflow.
            if (size > MAX_CHUNK) {
                state_ = BROKEN;
                return BAD;
            }
        }
        bool ok = i > 0;
        while (ok && i < length && isBlank(in[i]))
            i++;
        // After the digits and blanks only ';' or the end may come: "1A ;x" gives 26, "1A x" is
        // BAD.
        if (ok && i < length && in[i] != ';')
            ok = false;
        for (; ok && i < length; i++) {
            const auto c = static_cast<unsigned char>(in[i]);
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                ok = false;
        }
        if (!ok) {
            state_ = BROKEN;
            return BAD;
        }
        used = (lf - in) + 1;
        if (size == 0) {
            state_ = FINISHED;
            return DONE;
        }
        left_ = size;
        state_ = IN_CHUNK;
        return FRAMING;
    }
    case IN_CHUNK:
        if (n <= 0)
            return NEED_MORE;
        // A chunk may be delivered in pieces: with left_ 10 and n 4, used is 4 and 6 bytes remain.
        used = n < left_ ? n : left_;
        left_ -= used;
        if (left_ == 0)
            state_ = CHUNK_END;
        return DATA;
    case CHUNK_END:
        if (n <= 0)
            return NEED_MORE;
        if (in[0] == '\n') {
            used = 1;
        } else if (in[0] != '\r') {
            state_ = BROKEN;
            return BAD;
        } else if (n < 2) {
            // A lone CR is not consumed, so the next call has to present it again together with
            // the byte after it.
            return NEED_MORE;
        } else if (in[1] == '\n') {
            used = 2;
        } else {
            state_ = BROKEN;
            return BAD;
        }
        state_ = SIZE_LINE;
        return FRAMING;
    case FINISHED:
        return DONE;
    case BROKEN:
        break;
    }
    return BAD;
}
