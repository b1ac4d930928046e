/*
 * Walks a format string and sends plain runs and converted arguments through a small buffer to a
 * sink. For each percent sign parseConversion fills a Conversion, then convert takes the matching
 * argument; both advance the same argument list, so a wrong width or order in one upsets
 * everything after it. Text is cut and padded here, numbers are handed to snprintf with a rebuilt
 * format, and printable objects write to a stream laid over a sink. Bytes reach the sink late, so
 * the Writer must be drained before the sink's result is read.
 */
#include "i4min/file/i4_format.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "i4min/file/i4_file.h"
#include "i4min/file/i4_printable.h"
#include "i4min/string/i4_str.h"

namespace {

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One parsed conversion: flags, width, precision and length modifier.
struct Conversion {
    std::string flags;
    int width = -1;
    // Here and for width, -1 means not given, which differs from 0: "%.0f" prints no decimals,
    // while "%f" uses the platform's default.
    int precision = -1;
    bool wide = false;     // l, ll, z, j, t, q, L: a 64-bit integer argument
    int narrow = 0;        // 1 for h, 2 for hh
    char conv = 0;
};

// Collects output and hands it to the sink in pieces.
class Writer {
public:
    explicit Writer(i4_format_sink& sink) : sink_(sink) {}
    // Hands over what is still buffered, so the sink must outlive the Writer.
    ~Writer() { drain(); }

    void put(const char* p, size_t n)
    {
        // A piece of 256 bytes or more skips the buffer; what was buffered goes first to keep the
        // order.
        if (n >= sizeof(buf_)) {
            drain();
            sink_.put(p, n);
            return;
        }
        if (used_ + n > sizeof(buf_)) drain();
        std::memcpy(buf_ + used_, p, n);
        used_ += n;
    }
    void put(char c) { put(&c, 1); }
    void repeat(char c, size_t n)
    {
        while (n--) put(c);
    }
    void drain()
    {
        if (used_) sink_.put(buf_, used_);
        used_ = 0;
    }

private:
    i4_format_sink& sink_;
    char buf_[256];
    size_t used_ = 0;
};

// Text conversions (%s, %S, %c, %I): precision cuts, width pads with blanks
// on the left, or on the right with '-'.
void putPadded(Writer& w, const Conversion& s, const char* p, size_t n)
{
    // A precision of 3 cuts "hello" to "hel"; %c ignores precision.
    if (s.precision >= 0 && s.conv != 'c' && n > static_cast<size_t>(s.precision))
        n = static_cast<size_t>(s.precision);
    // Width 5 with 3 bytes gives 2 blanks. The width is tested as positive before the cast, since
    // a negative value would become huge.
    size_t pad = s.width > 0 && static_cast<size_t>(s.width) > n ? static_cast<size_t>(s.width) - n : 0;
    bool left = s.flags.find('-') != std::string::npos;
    if (!left) w.repeat(' ', pad);
    w.put(p, n);
    if (left) w.repeat(' ', pad);
}

// Numeric conversions use the platform's printf for its flags and padding.
template <typename T>
void putNumber(Writer& w, const Conversion& s, const char* length, char conv, T value)
{
    // Flag "0", width 8, length "ll" and conv 'x' give "%08llx". The type of value must match
    // length and conv, as snprintf cannot check it.
    std::string fmt(1, '%');
    fmt += s.flags;
    if (s.width >= 0) fmt += std::to_string(s.width);
    if (s.precision >= 0) {
        fmt += '.';
        fmt += std::to_string(s.precision);
    }
    fmt += length;
    fmt += conv;
    char small[64];
    // snprintf returns the full length without the terminator even when it had to cut. So 63
    // characters fit in small, while 64 or more need the second run with n + 1 bytes.
    int n = std::snprintf(small, sizeof small, fmt.c_str(), value);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        w.put(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), fmt.c_str(), value);
    w.put(big.data(), static_cast<size_t>(n));
}

// A stream over a sink, for %I.
class SinkFile : public i4_file {
public:
    explicit SinkFile(i4_format_sink& sink) : sink_(sink) {}
    int64_t read(void*, int64_t) override { return 0; }
    int64_t write(const void* buffer, int64_t n) override
    {
        if (!buffer || n <= 0) return 0;
        sink_.put(static_cast<const char*>(buffer), static_cast<size_t>(n));
        written_ += n;
        return n;
    }
    // Nothing moves: the count written so far serves as position and size alike.
    int64_t seek(int64_t) override { return written_; }
    int64_t size() override { return written_; }
    int64_t tell() override { return written_; }

private:
    i4_format_sink& sink_;
    int64_t written_ = 0;
};

// Reads flags, width, precision and length modifiers after '%'; stops at the
// conversion letter or '%' (returned in s.conv, 0 at the end of the format).
const char* parseConversion(const char* f, Conversion& s, va_list& args)
{
    while (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '0') s.flags += *f++;
    if (*f == '*') {
        // Taken from the caller's list by reference, so a '*' width consumes its argument ahead of
        // the precision and the value. A width of -8 means left-aligned in 8 columns.
        int w = va_arg(args, int);
        if (w < 0) {
            s.flags += '-';
            w = -w;
        }
        s.width = w;
        ++f;
    } else if (*f >= '0' && *f <= '9') {
        s.width = 0;
        while (*f >= '0' && *f <= '9') s.width = s.width * 10 + (*f++ - '0');
    }
    if (*f == '.') {
        ++f;
        // A dot without digits therefore means precision 0.
        s.precision = 0;
        if (*f == '*') {
            int p = va_arg(args, int);
            // As in printf, a negative precision counts as not given.
            s.precision = p < 0 ? -1 : p;
            ++f;
        } else {
            while (*f >= '0' && *f <= '9') s.precision = s.precision * 10 + (*f++ - '0');
        }
    }
    for (;;) {
        char c = *f;
        if (c == 'l' || c == 'z' || c == 'j' || c == 't' || c == 'q' || c == 'L') {
            // A single l is enough: %ld takes a 64-bit argument just as %lld does.
            s.wide = true;
            ++f;
        } else if (c == 'h') {
            s.narrow++;
            ++f;
        } else {
            break;
        }
    }
    // Anything else up to the letter belongs to the conversion and is ignored.
    while (*f && *f != '%' && !isLetter(*f)) ++f;
    s.conv = *f;
    // At the end of the format the pointer stays on the terminator, so the caller does not step
    // past it.
    return *f ? f + 1 : f;
}

void convert(Writer& w, i4_format_sink& sink, Conversion& s, va_list& args)
{
    switch (s.conv) {
    case '%':
        w.put('%');
        break;
    case 'c': {
        // A char passed through "..." is promoted to int and must be fetched as one.
        char c = static_cast<char>(va_arg(args, int));
        putPadded(w, s, &c, 1);
        break;
    }
    case 's': {
        const char* t = va_arg(args, const char*);
        if (!t) t = "";
        // With a precision at most that many bytes are looked at, so the text needs no terminator
        // within them.
        size_t n = s.precision >= 0 ? strnlen(t, static_cast<size_t>(s.precision)) : std::strlen(t);
        putPadded(w, s, t, n);
        break;
    }
    case 'S': {
        const i4_str* str = va_arg(args, const i4_str*);
        const char* t = str ? str->c_str() : "";
        putPadded(w, s, t, std::strlen(t));
        break;
    }
    case 'I': {
        const i4_printable* p = va_arg(args, const i4_printable*);
        if (!p) {
            putPadded(w, s, "NULL", 4);
        } else if (s.width <= 0 && s.precision < 0) {
            // The object prints straight to the sink, so text buffered before it must go out first
            // or it would appear after it.
            w.drain();
            SinkFile out(sink);
            p->print(&out);
        } else {
            // Padding and cutting need the whole length, so the object prints into a string first.
            i4_string_sink text;
            SinkFile out(text);
            p->print(&out);
            putPadded(w, s, text.text.data(), text.text.size());
        }
        break;
    }
    case 'd':
    case 'i':
        if (s.wide) {
            putNumber(w, s, "ll", 'd', static_cast<long long>(va_arg(args, long long)));
        } else {
            int v = va_arg(args, int);
            if (s.narrow == 1) v = static_cast<short>(v);
            // For example, 300 with %hhd is cut to its low 8 bits and prints 44.
            if (s.narrow >= 2) v = static_cast<signed char>(v);
            putNumber(w, s, "", 'd', v);
        }
        break;
    case 'u':
    case 'o':
    case 'x':
        if (s.wide) {
            putNumber(w, s, "ll", s.conv, static_cast<unsigned long long>(va_arg(args, unsigned long long)));
        } else {
            unsigned v = va_arg(args, unsigned);
            if (s.narrow == 1) v = static_cast<unsigned short>(v);
            if (s.narrow >= 2) v = static_cast<unsigned char>(v);
            putNumber(w, s, "", s.conv, v);
        }
        break;
    case 'X':
        // Takes a 64-bit argument even without a modifier, so callers must pass one of that width.
        putNumber(w, s, "ll", 'x', static_cast<unsigned long long>(va_arg(args, unsigned long long)));
        break;
    case 'p': {
        const void* p = va_arg(args, const void*);
        putNumber(w, s, "ll", 'x', static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
        break;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
        putNumber(w, s, "", s.conv, va_arg(args, double));
        break;
    default:
        // Unknown letter: nothing printed, no argument taken.
        break;
    }
}

class FileSink : public i4_format_sink {
public:
    explicit FileSink(i4_file* f) : file_(f) {}
    void put(const char* bytes, size_t n) override
    {
        int64_t r = file_->write(bytes, static_cast<int64_t>(n));
        // A failed write adds nothing and does not stop the formatting; the total is what the file
        // reported as taken.
        if (r > 0) written += r;
    }
    int64_t written = 0;

private:
    i4_file* file_;
};

}  // namespace

void i4_vformat(i4_format_sink& sink, const char* format, va_list args)
{
    if (!format) return;
    va_list ap;
    // The copy leaves the caller's list as it was. It is also a true va_list object that can be
    // passed by reference, which a parameter may not be where va_list is an array type.
    va_copy(ap, args);
    {
        Writer w(sink);
        const char* f = format;
        while (*f) {
            const char* plain = f;
            while (*f && *f != '%') ++f;
            if (f > plain) w.put(plain, static_cast<size_t>(f - plain));
            if (!*f) break;
            Conversion s;
            f = parseConversion(f + 1, s, ap);
            // A percent sign with no conversion after it ends the output: "abc%" prints "abc".
            if (!s.conv) break;
            convert(w, sink, s, ap);
        }
    }
    va_end(ap);
}

int64_t i4_vformat(i4_file* out, const char* format, va_list args)
{
    if (!out) return 0;
    FileSink sink(out);
    i4_vformat(sink, format, args);
    // The call above has already destroyed its Writer, so the count includes the last buffered
    // bytes.
    return sink.written;
}
