/*
 * Compares, searches, copies, splits, parses and formats NUL-terminated text. The public compare,
 * search and number functions are thin fronts for the helpers in the unnamed namespace, which take
 * a limit, a mode or a type to cover the variants. Output sizes count the terminator, so the
 * bounded writers store at most size - 1 characters. The token and line readers keep no state
 * between calls: the position travels through the return value or the cursor. Formatted output
 * reaches the caller's buffer through BufferSink, which i4_vformat fills.
 */
#include "i4min/string/i4_text.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "i4min/file/i4_format.h"
#include "i4min/memory/i4_memory.h"

namespace {

int sign(int v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// Compares at most n characters (n < 0: without limit), optionally mapping
// a-z to A-Z. Characters compare as signed 8-bit values.
int compare(const char* a, const char* b, int64_t n, bool ignoreCase)
{
    // Covers two null texts as well as one shared address, so at most one pointer is null in the
    // tests below.
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    for (int64_t i = 0; n < 0 || i < n; ++i) {
        // Folding to upper case decides how letters sort against the characters between the two
        // ranges: 'a' against '_' gives -1 here (65 < 95), but 1 when case counts (97 > 95).
        signed char ca = static_cast<signed char>(ignoreCase ? i4_to_upper(a[i]) : a[i]);
        signed char cb = static_cast<signed char>(ignoreCase ? i4_to_upper(b[i]) : b[i]);
        if (ca != cb) return sign(ca - cb);
        if (!ca) return 0;
    }
    return 0;
}

// A negative n becomes the shorter length, so a text equals one that it begins: "ab" and "abc"
// give 0. A null text has length 0 and gives 0 as well, where compare would order it first.
int compareN(const char* a, const char* b, int64_t n, bool ignoreCase)
{
    if (n < 0) {
        int64_t la = i4_strlen(a), lb = i4_strlen(b);
        n = la < lb ? la : lb;
    }
    if (n < 1) return 0;
    return compare(a, b, n, ignoreCase);
}

const char* find(const char* hay, const char* needle, int mode)
{
    // mode 0: exact; 1: both sides folded; 2: hay lower-cased, needle as is.
    if (!hay || !needle || !*needle) return nullptr;
    for (const char* h = hay; *h; ++h) {
        const char* p = h;
        const char* q = needle;
        while (*p && *q) {
            char a = *p, b = *q;
            if (mode == 1) {
                a = i4_to_lower(a);
                b = i4_to_lower(b);
            } else if (mode == 2) {
                a = i4_to_lower(a);
            }
            if (a != b) break;
            ++p;
            ++q;
        }
        // The needle's end is tested first because a match may finish exactly at the end of the
        // text. If only the text ran out, later starts have even fewer characters left, so the
        // search can stop.
        if (!*q) return h;
        if (!*p) return nullptr;
    }
    return nullptr;
}

template <typename T>
T parseInt(const char* s)
{
    // No white space or '+' is skipped, so " 5" gives 0.
    if (!s) return 0;
    bool negative = false;
    if (*s == '-') {
        negative = true;
        ++s;
    }
    // Accumulate unsigned so that overflow wraps instead of being undefined.
    using U = std::make_unsigned_t<T>;
    U value = 0;
    while (*s >= '0' && *s <= '9') value = static_cast<U>(value * 10u + static_cast<U>(*s++ - '0'));
    // Negating in the unsigned type lets the lowest value through: "-2147483648" accumulates
    // 2147483648, which negation leaves unchanged and the cast turns into the int32_t minimum.
    if (negative) value = static_cast<U>(U(0) - value);
    return static_cast<T>(value);
}

// Sink into a fixed buffer keeping at most limit bytes.
class BufferSink : public i4_format_sink {
public:
    BufferSink(char* buf, int64_t limit) : buf_(buf), limit_(limit) {}
    void put(const char* bytes, size_t n) override
    {
        // Bytes past the limit are dropped silently. used never exceeds limit_, which i4_sprintf
        // relies on when it writes the terminator at buf[used].
        int64_t room = limit_ - used;
        int64_t take = static_cast<int64_t>(n) < room ? static_cast<int64_t>(n) : room;
        if (take > 0) {
            std::memcpy(buf_ + used, bytes, static_cast<size_t>(take));
            used += take;
        }
    }
    int64_t used = 0;

private:
    char* buf_;
    int64_t limit_;
};

}  // namespace

int64_t i4_strlen(const char* s)
{
    return s ? static_cast<int64_t>(std::strlen(s)) : 0;
}

char* i4_strdup(const char* s)
{
    if (!s) return nullptr;
    size_t n = std::strlen(s) + 1;
    char* copy = static_cast<char*>(i4_realloc(nullptr, n));
    std::memcpy(copy, s, n);
    return copy;
}

int i4_strcmp(const char* a, const char* b)
{
    return compare(a, b, -1, false);
}

int i4_strncmp(const char* a, const char* b, int64_t n)
{
    return compareN(a, b, n, false);
}

int i4_stricmp(const char* a, const char* b)
{
    return compare(a, b, -1, true);
}

int i4_strnicmp(const char* a, const char* b, int64_t n)
{
    return compareN(a, b, n, true);
}

char* i4_strncpy(char* dst, const char* src, int64_t size)
{
    if (!dst || size < 1) return dst;
    int64_t i = 0;
    if (src)
        for (; i < size - 1 && src[i]; ++i) dst[i] = src[i];
    dst[i] = 0;
    return dst;
}

char* i4_strcpy(char* dst, const char* src)
{
    if (!dst) return dst;
    if (!src) {
        dst[0] = 0;
        return dst;
    }
    std::memmove(dst, src, std::strlen(src) + 1);
    return dst;
}

char* i4_strcat(char* dst, const char* src)
{
    if (!dst || !src) return dst;
    // Both lengths are taken before anything moves, and memmove allows overlap, so a text can be
    // appended to itself: "ab" becomes "abab" in a buffer of 5 bytes.
    std::memmove(dst + std::strlen(dst), src, std::strlen(src) + 1);
    return dst;
}

char* i4_strlwr(char* s)
{
    if (s)
        for (char* p = s; *p; ++p) *p = i4_to_lower(*p);
    return s;
}

const char* i4_strstr(const char* hay, const char* needle)
{
    return find(hay, needle, 0);
}

char* i4_strstr(char* hay, const char* needle)
{
    return const_cast<char*>(find(hay, needle, 0));
}

const char* i4_stristr(const char* hay, const char* needle)
{
    return find(hay, needle, 1);
}

char* i4_stristr(char* hay, const char* needle)
{
    return const_cast<char*>(find(hay, needle, 1));
}

const char* i4_stristr_lower(const char* hay, const char* lowerNeedle)
{
    return find(hay, lowerNeedle, 2);
}

int64_t i4_count_substr(const char* hay, const char* needle)
{
    int64_t count = 0;
    int64_t step = i4_strlen(needle);
    // Stepping a whole needle past each hit keeps the hits apart, so "aa" counts twice in "aaaa".
    // An empty needle would step by 0, but the search returns null for it and the loop never
    // starts.
    for (const char* p = i4_strstr(hay, needle); p; p = i4_strstr(p + step, needle)) ++count;
    return count;
}

const char* i4_strpbrk_skip(const char* s, const char* set)
{
    if (!s) return nullptr;
    if (!set) set = "";
    for (; *s; ++s)
        if (!std::strchr(set, *s)) return s;
    return nullptr;
}

char* i4_strpbrk_skip(char* s, const char* set)
{
    return const_cast<char*>(i4_strpbrk_skip(static_cast<const char*>(s), set));
}

int64_t i4_get_token(const char* text, const char* delimiters, int64_t start,
                     char* out, int64_t outSize, int64_t* tokenStart)
{
    if (!text || start < 0) return 0;
    if (!delimiters) delimiters = "";
    // The start must lie within the text.
    int64_t len = i4_strlen(text);
    if (start > len) start = len;
    // strchr also finds the terminator of the set, so without the test of c the skipping loop
    // would run past the end of the text.
    auto isDelimiter = [delimiters](char c) { return c && std::strchr(delimiters, c) != nullptr; };
    int64_t i = start;
    while (isDelimiter(text[i])) ++i;
    // Only a start that moved over delimiters ends here. A start already at the end goes on and
    // yields an empty token with -1.
    if (i > start && !text[i]) return 0;
    if (tokenStart) *tokenStart = i;
    int64_t n = 0;
    int64_t room = outSize > 0 ? outSize - 1 : 0;
    while (text[i] && !isDelimiter(text[i])) {
        // Tested before storing, so a token of exactly room characters still fits; -2 needs one
        // more character.
        if (n == room) {
            if (out && outSize > 0) out[n] = 0;
            return -2;
        }
        if (out) out[n] = text[i];
        ++n;
        ++i;
    }
    if (out && outSize > 0) out[n] = 0;
    // A returned index is at least 1, since a token precedes it, and so cannot be confused with
    // the 0 above. With "a,bc" and ",", start 0 gives "a" and 1; start 1 then gives "bc" and -1.
    return text[i] ? i : -1;
}

int64_t i4_get_line(char* out, int64_t outSize, const char* text, int64_t* cursor)
{
    if (out && outSize > 0) out[0] = 0;
    if (!text || !cursor || *cursor < 0) return 0;
    // The cursor must not lie beyond the terminator, as it is not checked against the length.
    // Blank lines vanish in the skip below: "a\n\nb" reads as "a", then "b".
    int64_t i = *cursor;
    while (text[i] == '\r' || text[i] == '\n') ++i;
    int64_t n = 0;
    int64_t room = outSize > 0 ? outSize - 1 : 0;
    while (text[i] && text[i] != '\r' && text[i] != '\n') {
        if (n < room && out) out[n++] = text[i];
        ++i;
    }
    if (out && outSize > 0) out[n] = 0;
    *cursor = i;
    return n;
}

int32_t i4_atoi(const char* s)
{
    return parseInt<int32_t>(s);
}

int64_t i4_atoi64(const char* s)
{
    return parseInt<int64_t>(s);
}

bool i4_is_digit(int c)
{
    return c >= '0' && c <= '9';
}

bool i4_is_alnum(int c)
{
    return i4_is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool i4_is_space(int c)
{
    return (c >= 9 && c <= 13) || c == 32;
}

int64_t i4_snprintf(char* buf, int64_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int64_t n = i4_sprintf(buf, size, format, args);
    va_end(args);
    return n;
}

int64_t i4_sprintf(char* buf, int64_t size, const char* format, va_list args)
{
    if (!buf || size < 1) return 0;
    BufferSink sink(buf, size - 1);
    i4_vformat(sink, format, args);
    buf[sink.used] = 0;
    // Cut text also reports only what was stored, so unlike the C library's snprintf the result
    // does not tell the size needed.
    return sink.used;
}
