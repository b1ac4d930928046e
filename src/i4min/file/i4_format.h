#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

class i4_file;

// The i4 formatter: the one printf of the system, behind i4_printf, the
// error reporter, i4_str::sprintf, i4_snprintf and i4_file::printf.
//
// Conversions, with printf's flags ('-', '0', '+', ' ', '#'), width and
// precision (also '*'):
//   %%        a percent sign
//   %c        int, one character
//   %s        text; a null text prints nothing
//   %S        const i4_str*, its text (null prints nothing)
//   %I        const i4_printable*, its print; null prints "NULL"
//   %d %i     int32 signed; with l, ll, z, j or t: int64
//   %u %o %x  uint32 decimal, octal, lower-case hex; with l, ll, z, j, t: 64-bit
//   %X        uint64, lower-case hexadecimal
//   %p        pointer, lower-case hexadecimal, no prefix
//   %f %e %g  double (also F, E, G), the platform's formatting
// The modifiers h and hh narrow as printf does. Any other letter ends the
// conversion, prints nothing and takes no argument.
//
// The format is always the program's own text; outside text is passed as an
// argument ("%s").

// Where formatted bytes go.
class i4_format_sink {
public:
    virtual void put(const char* bytes, size_t n) = 0;

protected:
    ~i4_format_sink() = default;
};

// A sink that collects the formatted bytes.
class i4_string_sink : public i4_format_sink {
public:
    void put(const char* bytes, size_t n) override { text.append(bytes, n); }
    std::string text;
};

void i4_vformat(i4_format_sink& sink, const char* format, va_list args);

// Formats into a stream; returns the number of bytes written.
int64_t i4_vformat(i4_file* out, const char* format, va_list args);
