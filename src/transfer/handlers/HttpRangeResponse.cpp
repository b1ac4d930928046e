/*
 * Parses the head of an HTTP response held in a buffer that may still be filling. parseHead
 * rejects a wrong start early, looks for the blank line within a fixed limit, then reads the
 * status line and passes each header line to readHeader. Damaged length and range values do not
 * fail the parse; they set flags in Head for the caller to judge. A successful result is the
 * head's length, which is also the offset of the first body byte.
 */
#include "transfer/handlers/HttpRangeResponse.h"

#include <cstring>
#include <string_view>

namespace http_range {

namespace {

constexpr char kPrefix[] = "HTTP/";
// sizeof counts the terminating zero, hence the minus one: 6 - 1 = 5.
constexpr size_t kPrefixLength = sizeof kPrefix - 1;

// Folds ASCII letters by hand, so the result does not depend on the locale.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A decimal number of at most 15 digits making up the whole text.
bool readNumber(std::string_view text, int64_t& out) {
    // Fifteen digits stay far below the int64_t limit, so the loop can't overflow. Signs and inner
    // spaces fail the digit test, and out is written only on success.
    if (text.empty() || text.size() > 15) return false;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

// "bytes first-last/total".
void readContentRange(std::string_view value, Head& head) {
    head.badRange = true;
    constexpr std::string_view kUnit = "bytes";
    if (value.size() <= kUnit.size() || !equalsNoCase(value.substr(0, kUnit.size()), kUnit)) return;
    value = trim(value.substr(kUnit.size()));
    const size_t dash = value.find('-');
    const size_t slash = value.find('/');
    // The dash must precede the slash, or the length slash - dash - 1 below would wrap.
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return;
    int64_t first = 0, last = 0, total = 0;
    if (!readNumber(trim(value.substr(0, dash)), first) || !readNumber(trim(value.substr(dash + 1, slash - dash - 1)), last) ||
        !readNumber(trim(value.substr(slash + 1)), total))
        return;
    if (last < first || last >= total) return;
    head.rangeFirst = first;
    head.rangeLast = last;
    head.rangeTotal = total;
    head.badRange = false;
}

// Compares whole comma-separated items: "keep-alive, close" contains "close", while "closed" does
// not.
bool containsToken(std::string_view value, std::string_view token) {
    size_t from = 0;
    while (from <= value.size()) {
        size_t comma = value.find(',', from);
        if (comma == std::string_view::npos) comma = value.size();
        if (equalsNoCase(trim(value.substr(from, comma - from)), token)) return true;
        from = comma + 1;
    }
    return false;
}

void readHeader(std::string_view line, Head& head) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (equalsNoCase(name, "Content-Length")) {
        int64_t length = 0;
        // Repeated equal lengths are accepted. A conflict, such as 100 and then 200, sets
        // badLength and resets the length to -1; the flag then keeps a later valid header from
        // restoring it.
        if (!readNumber(value, length) || (head.contentLength >= 0 && head.contentLength != length)) {
            head.badLength = true;
            head.contentLength = -1;
        } else if (!head.badLength) {
            head.contentLength = length;
        }
    } else if (equalsNoCase(name, "Content-Range")) {
        readContentRange(value, head);
    } else if (equalsNoCase(name, "Connection")) {
        if (containsToken(value, "close")) head.connectionClose = true;
    } else if (equalsNoCase(name, "Transfer-Encoding")) {
        // A value without an "identity" item sets the flag, so "gzip" does so as well as
        // "chunked".
        if (!containsToken(value, "identity")) head.chunked = true;
    } else if (equalsNoCase(name, "Location")) {
        // The first Location wins. Its text is copied because value points into the caller's
        // buffer.
        if (!head.hasLocation) {
            head.hasLocation = true;
            head.location.assign(value.data(), value.size());
        }
    }
}

}  // namespace

int64_t parseHead(const char* data, size_t n, Head& head) {
    head = Head();
    if (data == nullptr) return kNeedMore;
    // Compares only as much of the prefix as has arrived: "HTT" may still become valid, while
    // "HTX" is refused at once.
    const size_t prefix = n < kPrefixLength ? n : kPrefixLength;
    if (std::memcmp(data, kPrefix, prefix) != 0) return kMalformed;
    const size_t window = n < kMaxHead ? n : kMaxHead;
    // The blank line: "\n\n" or "\n\r\n".
    size_t end = 0;
    for (size_t i = 0; i < window; ++i) {
        if (data[i] != '\n') continue;
        // end lands just past the blank line. In "A\r\n\r\n" the first newline is at index 2, so
        // end is 5. A found end is at least 2, which lets 0 mean not found.
        if (i + 1 < window && data[i + 1] == '\n') {
            end = i + 2;
            break;
        }
        if (i + 2 < window && data[i + 1] == '\r' && data[i + 2] == '\n') {
            end = i + 3;
            break;
        }
    }
    // Body bytes may follow the head: only the head is looked at.
    if (std::memchr(data, '\0', end == 0 ? window : end) != nullptr) return kMalformed;
    // Once kMaxHead bytes are present without a blank line, more data can't help; below that the
    // caller should read on and parse again from the start.
    if (end == 0) return n >= kMaxHead ? kTooLong : kNeedMore;

    const std::string_view text(data, end);
    size_t lineStart = 0;
    bool first = true;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lineStart = lineEnd + 1;
        if (first) {
            first = false;
            if (line.size() < kStatusOffset + 3) return kMalformed;
            int32_t status = 0;
            for (size_t i = kStatusOffset; i < kStatusOffset + 3; ++i) {
                if (line[i] < '0' || line[i] > '9') return kMalformed;
                status = status * 10 + (line[i] - '0');
            }
            // The status is exactly three digits, followed by a space or the end of the line:
            // "206" builds up as 2, 20, 206, and "2060" is malformed.
            if (line.size() > kStatusOffset + 3 && line[kStatusOffset + 3] != ' ') return kMalformed;
            head.status = status;
            continue;
        }
        if (line.empty()) break;
        readHeader(line, head);
    }
    return static_cast<int64_t>(end);
}

}  // namespace http_range
