/*
 * Keeps text in a single NUL-terminated heap buffer and finds its length by scanning, so a NUL
 * byte always ends the string. Shortening and formatting build a complete new buffer and pass it
 * to adopt, which releases the old one; appending and reserving go through grown. Either way the
 * buffer may move, so a pointer taken from c_str() must not be kept across a change. When secure_
 * is set, old text is overwritten before its memory is freed, which is why such strings copy where
 * others reallocate or hand over their buffer. In files a string is a 16-bit count followed by its
 * bytes.
 */
#include "i4min/string/i4_str.h"

#include <cstring>
#include <string>

#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_format.h"
#include "i4min/memory/i4_memory.h"
#include "i4min/string/i4_text.h"

namespace {

constexpr const char* kSource = "i4min/string/i4string";
// The stored count 0xFFFF marks an error; longer strings cannot be stored.
constexpr int64_t kErrorCount = 0xFFFF;

// Goes through i4_realloc so that grown can resize the block later and release can hand it to
// i4_free.
char* allocate(int64_t size)
{
    return static_cast<char*>(i4_realloc(nullptr, static_cast<size_t>(size)));
}

// n excludes the terminator, and text needs none at that point, so callers can copy out of the
// middle of a string. An n of 0 still gives a one-byte buffer holding the NUL.
char* copyOf(const char* text, int64_t n)
{
    char* p = allocate(n + 1);
    if (n) std::memcpy(p, text, static_cast<size_t>(n));
    p[n] = 0;
    return p;
}

}  // namespace

// ---- buffer management ------------------------------------------------------

void i4_str::wipeBytes()
{
    if (buf_) {
        // volatile keeps the stores from being dropped as dead.
        volatile char* p = buf_;
        while (*p) *p++ = 0;
    }
}

void i4_str::release()
{
    // The wipe must come before the free, while the bytes still belong to this string.
    if (secure_) wipeBytes();
    i4_free(buf_);
    buf_ = nullptr;
}

// Takes ownership of newBuf, which must be finished by now: callers usually copy it out of the
// very buffer that is released here.
void i4_str::adopt(char* newBuf)
{
    if (newBuf == buf_) return;
    release();
    buf_ = newBuf;
}

// newSize includes the terminator. reserve and appendBytes both ask for more room than the present
// text needs, and the reallocating branch relies on that, since it writes no terminator of its
// own.
char* i4_str::grown(int64_t newSize)
{
    int64_t len = length();
    if (!secure_ && buf_) {
        char* p = static_cast<char*>(i4_realloc(buf_, static_cast<size_t>(newSize)));
        buf_ = p;
        return p;
    }
    // A secure string never lets the allocator move its bytes unwiped.
    char* p = allocate(newSize);
    int64_t keep = len < newSize - 1 ? len : newSize - 1;
    if (keep > 0) std::memcpy(p, c_str(), static_cast<size_t>(keep));
    p[keep > 0 ? keep : 0] = 0;
    adopt(p);
    return p;
}

// ---- construction -------------------------------------------------------------

i4_str::i4_str() : buf_(copyOf("", 0)) {}

i4_str::i4_str(const char* text) : buf_(copyOf(text ? text : "", i4_strlen(text))) {}

i4_str::i4_str(char c)
{
    char t[2] = {c, 0};
    buf_ = copyOf(t, 1);
}

// Takes at most n bytes but stops at an earlier NUL, so 5 bytes of "ab\0cd" give "ab". The source
// needs no terminator within those n bytes; a negative n counts as 0.
i4_str::i4_str(const char* bytes, int64_t n)
{
    if (n < 0 || !bytes) n = 0;
    int64_t len = bytes ? static_cast<int64_t>(strnlen(bytes, static_cast<size_t>(n))) : 0;
    buf_ = allocate(len + 1);
    if (len) std::memcpy(buf_, bytes, static_cast<size_t>(len));
    buf_[len] = 0;
}

// Delegating to the empty constructor makes the destructor run should the
// read raise.
i4_str::i4_str(i4_file* f) : i4_str()
{
    readFrom(f);
}

i4_str::i4_str(i4_file* f, int64_t maxLen) : i4_str()
{
    readFrom(f, maxLen);
}

i4_str::i4_str(const i4_str& other) : buf_(copyOf(other.c_str(), other.length())) {}

i4_str::i4_str(i4_str&& other) noexcept
{
    if (other.secure_) {
        // The secure source keeps its buffer so it is wiped when it goes.
        buf_ = copyOf(other.c_str(), other.length());
    } else {
        buf_ = other.buf_;
        // Without this both destructors would free the same buffer.
        other.buf_ = nullptr;
    }
}

i4_str::~i4_str()
{
    release();
}

// Adds c only when it is not the last character yet: with '/', "dir" becomes "dir/", "dir/" stays
// as it is, and an empty text becomes "/".
i4_str i4_str::withTrailing(const char* text, char c)
{
    i4_str s(text);
    int64_t n = s.length();
    if (n == 0 || s.buf_[n - 1] != c) s.appendChar(c);
    return s;
}

// Reads n raw bytes with no stored count in front. The loop is there because one read may deliver
// fewer bytes than asked. The file moves on by all n bytes, yet the result ends at the first NUL
// among them.
i4_str i4_str::readExact(i4_file* f, int64_t n)
{
    if (!f) I4_RAISE(kSource, "empty fp sent to i4str");
    if (n < 0) n = 0;
    std::string bytes(static_cast<size_t>(n), '\0');
    int64_t got = 0;
    while (got < n) {
        int64_t r = f->read(bytes.data() + got, n - got);
        if (r <= 0) break;
        got += r;
    }
    if (got < n) I4_RAISE(kSource, "read string error");
    return i4_str(bytes.data(), n);
}

const char* i4_str::fromInt(int32_t number, i4_str& s)
{
    s.sprintf("%d", number);
    return s.c_str();
}

// ---- assignment and access ------------------------------------------------------

i4_str& i4_str::operator=(const i4_str& other)
{
    if (this != &other) adopt(copyOf(other.c_str(), other.length()));
    return *this;
}

i4_str& i4_str::operator=(i4_str&& other) noexcept
{
    if (this == &other) return *this;
    // Buffers change hands only between two ordinary strings. A secure source must keep its own,
    // because its release does the wiping; a secure target takes a copy through adopt, which wipes
    // what it held.
    if (secure_ || other.secure_) {
        adopt(copyOf(other.c_str(), other.length()));
    } else {
        release();
        buf_ = other.buf_;
        other.buf_ = nullptr;
    }
    return *this;
}

i4_str& i4_str::operator=(const char* text)
{
    // Assigning the string's own text changes nothing. A pointer further into the buffer works as
    // well, since the copy is complete before adopt frees the source.
    if (text && text == buf_) return *this;
    adopt(copyOf(text ? text : "", i4_strlen(text)));
    return *this;
}

void i4_str::reserve(int64_t n)
{
    if (n <= length()) return;
    grown(n + 1);
}

// An index outside the text reads as 0. The bounds check scans the whole string, so indexing
// inside a loop takes quadratic time.
char i4_str::operator[](int64_t i) const
{
    if (i < 0 || i >= length()) return 0;
    return buf_[i];
}

int64_t i4_str::length() const
{
    return i4_strlen(buf_);
}

// Equality is byte for byte (as i4_strcmp's), by the C library's compare:
// record tags are found by name this way, many times a file.
bool i4_str::operator==(const i4_str& o) const
{
    return std::strcmp(c_str(), o.c_str()) == 0;
}

bool i4_str::operator==(const char* t) const
{
    // Null equals no string, not even an empty one.
    return t != nullptr && std::strcmp(c_str(), t) == 0;
}

bool i4_str::operator<(const i4_str& o) const
{
    return i4_strcmp(c_str(), o.c_str()) < 0;
}

bool i4_str::operator<(const char* t) const
{
    return i4_strcmp(c_str(), t) < 0;
}

i4_str i4_str::operator+(const i4_str& o) const
{
    i4_str s(*this);
    s.append(o.c_str());
    return s;
}

i4_str i4_str::operator+(const char* t) const
{
    i4_str s(*this);
    s.append(t);
    return s;
}

i4_str i4_str::operator+(char c) const
{
    i4_str s(*this);
    s.appendChar(c);
    return s;
}

i4_str operator+(const char* text, const i4_str& s)
{
    i4_str r(text);
    r.append(s.c_str());
    return r;
}

i4_str operator+(char c, const i4_str& s)
{
    i4_str r(c);
    r.append(s.c_str());
    return r;
}

// ---- changes -------------------------------------------------------------------

void i4_str::append(const char* text)
{
    if (!text) return;
    appendBytes(text, i4_strlen(text));
}

void i4_str::appendChar(char c)
{
    appendBytes(&c, 1);
}

void i4_str::appendBytes(const void* p, int64_t n)
{
    if (!p || n <= 0) return;
    int64_t len = length();
    // The source may lie inside this string's own buffer, which may move.
    const char* src = static_cast<const char*>(p);
    // Remembers an offset because grown may free the memory src points into. Appending 2 bytes
    // from position 1 of "abc" gives inside = 1, and after growing to 6 bytes src becomes b + 1,
    // for "abcbc". A count reaching past the terminator is cut to the text that is there.
    int64_t inside = (buf_ && src >= buf_ && src <= buf_ + len) ? src - buf_ : -1;
    if (inside >= 0 && n > len - inside) n = len - inside;
    if (n <= 0) return;
    char* b = grown(len + n + 1);
    if (inside >= 0) src = b + inside;
    std::memmove(b + len, src, static_cast<size_t>(n));
    b[len + n] = 0;
}

int64_t i4_str::sprintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int64_t n = vsprintf(format, args);
    va_end(args);
    return n;
}

int64_t i4_str::vsprintf(const char* format, va_list args)
{
    // The result is formatted completely in the sink before the old buffer goes, so an argument
    // may point into this very string.
    i4_string_sink sink;
    i4_vformat(sink, format, args);
    // A formatted NUL byte (%c of 0) ends the text, as it would on reading.
    adopt(copyOf(sink.text.c_str(), static_cast<int64_t>(strlen(sink.text.c_str()))));
    return length();
}

void i4_str::toLower()
{
    i4_strlwr(buf_);
}

void i4_str::truncate(int64_t n)
{
    if (n < 0) n = 0;
    if (length() <= n) return;
    // Copies instead of writing a NUL at n: wipeBytes stops at the first NUL and would then miss
    // the cut-off tail of a secure string.
    adopt(copyOf(buf_, n));
}

void i4_str::right(int64_t n)
{
    if (n < 0) n = 0;
    int64_t len = length();
    if (len <= n) return;
    // For "abcdef" and n = 2 the copy starts at offset 4 and gives "ef".
    adopt(copyOf(buf_ + (len - n), n));
}

void i4_str::dropChars(int64_t n, bool fromStart)
{
    int64_t len = length();
    if (n <= 0 || len == 0) return;
    // Dropping more than there is empties the string.
    if (n > len) n = len;
    if (fromStart)
        adopt(copyOf(buf_ + n, len - n));
    else
        adopt(copyOf(buf_, len - n));
}

int i4_str::stripTrailing(char c, bool all)
{
    int64_t len = length();
    int removed = 0;
    // Only len moves here, so one copy is enough however many characters go. "a//" with '/' ends
    // at len 1 with 2 removed, or at len 2 with 1 removed when all is false.
    while (len > 0 && buf_[len - 1] == c && (all || removed == 0)) {
        --len;
        ++removed;
    }
    if (removed) adopt(copyOf(buf_, len));
    return removed;
}

int i4_str::stripLeading(char c, bool all)
{
    int64_t len = length();
    int removed = 0;
    while (removed < len && buf_[removed] == c && (all || removed == 0)) ++removed;
    // removed serves both as the count and as the offset of the first character kept.
    if (removed) adopt(copyOf(buf_ + removed, len - removed));
    return removed;
}

// Returns 1 when c had to be added, 0 when it was there; an empty string becomes just c.
int i4_str::ensureTrailing(char c)
{
    int64_t len = length();
    if (len > 0 && buf_[len - 1] == c) return 0;
    appendChar(c);
    return 1;
}

int64_t i4_str::replaceChar(char a, char b)
{
    int64_t count = 0;
    if (buf_)
        for (char* p = buf_; *p; ++p)
            if (*p == a) {
                *p = b;
                ++count;
            }
    return count;
}

int64_t i4_str::replace(const char* pattern, const char* with)
{
    int64_t count = i4_count_substr(buf_, pattern);
    if (count == 0) return 0;
    int64_t plen = i4_strlen(pattern), wlen = i4_strlen(with);
    int64_t len = length();
    // The size is exact, so the count must match the hits the loop below finds. Replacing "-" by
    // "::" in "a-b-c" gives 5 + 2 * (2 - 1) + 1 = 8 bytes, enough for "a::b::c" and its NUL.
    char* out = allocate(len + count * (wlen - plen) + 1);
    char* o = out;
    const char* p = buf_;
    for (const char* hit = i4_strstr(p, pattern); hit; hit = i4_strstr(p, pattern)) {
        std::memcpy(o, p, static_cast<size_t>(hit - p));
        o += hit - p;
        if (wlen) std::memcpy(o, with, static_cast<size_t>(wlen));
        o += wlen;
        // Continues behind the whole match in the old text, so inserted text is never searched
        // again.
        p = hit + plen;
    }
    std::strcpy(o, p);
    adopt(out);
    return count;
}

void i4_str::trim()
{
    int64_t len = length();
    int64_t a = 0, b = len;
    while (a < b && i4_is_space(static_cast<unsigned char>(buf_[a]))) ++a;
    while (b > a && i4_is_space(static_cast<unsigned char>(buf_[b - 1]))) --b;
    // Nothing to strip, so the buffer stays. For "  hi " a is 2 and b is 4; for blanks alone the
    // two meet and the string becomes empty.
    if (a == 0 && b == len) return;
    adopt(copyOf(buf_ + a, b - a));
}

// ---- splitting -------------------------------------------------------------------

void i4_str::split(const char* sep, i4_str& first, i4_str& rest, bool skipLeading) const
{
    // With no separator the whole text goes to first and rest is empty. skipLeading passes over
    // one separator at the start: "/a/b" split at "/" gives "a" and "b" with it, but "" and "a/b"
    // without.
    const char* text = c_str();
    int64_t slen = i4_strlen(sep);
    if (skipLeading && slen > 0 && std::strncmp(text, sep, static_cast<size_t>(slen)) == 0) text += slen;
    const char* hit = i4_strstr(text, sep);
    // Build both parts before assigning: first or rest may be this string.
    i4_str a, b;
    if (hit) {
        a = i4_str(text, hit - text);
        b = i4_str(hit + slen);
    } else {
        a = i4_str(text);
    }
    first = a;
    rest = b;
}

i4_str i4_str::splitFirst(const char* sep, i4_str& rest, bool skipLeading) const
{
    i4_str first;
    split(sep, first, rest, skipLeading);
    return first;
}

void i4_str::splitLast(char c, i4_str& first, i4_str& rest, bool skipTrailing) const
{
    const char* text = c_str();
    int64_t len = length();
    int64_t searchEnd = len;
    // Leaves one trailing c out of both the search and the result: "a/b/" gives "a" and "b", where
    // without the flag it gives "a/b" and "".
    if (skipTrailing && len > 0 && text[len - 1] == c) searchEnd = len - 1;
    int64_t at = -1;
    for (int64_t i = searchEnd - 1; i >= 0; --i)
        if (text[i] == c) {
            at = i;
            break;
        }
    i4_str a, b;
    if (at >= 0) {
        a = i4_str(text, at);
        b = i4_str(text + at + 1, searchEnd - at - 1);
    } else {
        // Unlike split, a text without the separator goes to rest, and first is empty.
        b = i4_str(text, searchEnd);
    }
    first = a;
    rest = b;
}

// ---- stored form -------------------------------------------------------------------

void i4_str::readFrom(i4_file* f, int64_t maxLen)
{
    if (!f) I4_RAISE(kSource, "empty fp sent to i4str");
    // A failed read leaves the string empty.
    adopt(copyOf("", 0));
    int64_t count = f->read_16();
    if (count == kErrorCount) I4_RAISE(kSource, "read string error");
    // A negative maxLen means no limit. With a count of 3000 and a maxLen of 100, 100 bytes are
    // kept and 2900 are read away in pieces of 1024, 1024 and 852.
    int64_t keep = (maxLen >= 0 && count > maxLen) ? maxLen : count;
    char* p = allocate(keep + 1);
    try {
        if (keep) f->readAll(p, keep);
        // Drop the excess so the stream stays on the next field.
        char scratch[1024];
        for (int64_t left = count - keep; left > 0;) {
            int64_t n = left < static_cast<int64_t>(sizeof scratch) ? left : static_cast<int64_t>(sizeof scratch);
            f->readAll(scratch, n);
            left -= n;
        }
    } catch (...) {
        if (secure_) std::memset(p, 0, static_cast<size_t>(keep));
        // Until adopt takes it, p has no owner, so a failing read must free it here.
        i4_free(p);
        throw;
    }
    p[keep] = 0;
    adopt(p);
}

void i4_str::writeTo(i4_file* f) const
{
    if (!f) I4_RAISE(kSource, "empty fp sent to i4strwrite");
    int64_t len = length();
    // Tested before anything is written, so a string that is too long leaves the file untouched;
    // 65534 bytes is the longest that passes.
    if (len >= kErrorCount) I4_RAISE(kSource, "write string error");
    if (f->write_16(static_cast<uint16_t>(len)) != 2) I4_RAISE(kSource, "write string error");
    if (len && f->write(c_str(), len) != len) I4_RAISE(kSource, "write string error");
}

// Returns the character that ended the line: CR, LF or NUL. Line ends in front are skipped, so
// blank lines never show up and the LF of a CR LF pair is swallowed by the next call: "a\r\nb\n"
// gives "a", then "b". A NUL in front is not skipped and gives an empty string.
char i4_str::readLine(i4_file* f)
{
    if (!f) I4_RAISE(kSource, "empty fp sent to i4str");
    adopt(copyOf("", 0));
    char c;
    do {
        c = static_cast<char>(f->read_8());
    } while (c == '\r' || c == '\n');
    std::string line;
    try {
        while (c != '\r' && c != '\n' && c != 0) {
            line += c;
            c = static_cast<char>(f->read_8());
        }
    } catch (...) {
        // When read_8 raises in mid-line, the characters read so far are kept before the exception
        // goes on, so a caller that catches it can still use a last line without an ending.
        adopt(copyOf(line.data(), static_cast<int64_t>(line.size())));
        throw;
    }
    adopt(copyOf(line.data(), static_cast<int64_t>(line.size())));
    return c;
}
