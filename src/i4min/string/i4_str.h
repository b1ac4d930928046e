#pragma once

#include <cstdarg>
#include <cstdint>

class i4_file;

// The string type of the whole system: one heap buffer of NUL-terminated
// 8-bit bytes, sized exactly (no spare capacity; reserve pre-sizes).
// Lengths are found by scanning for the NUL.
//
// c_str() is never null. A read of the stored form that fails (bad count,
// short stream) leaves the string empty and raises i4_err.
//
// Stored form (files and packets): u16 little-endian byte count, then the
// bytes, no terminator. The count 0xFFFF is reserved as an error mark, so a
// string of 65535 bytes or more cannot be written (writeTo raises).
//
// Errors raise i4_err with source "i4min/string/i4string":
//   "empty fp sent to i4str", "read string error", "readAll error",
//   "read_16 error", "empty fp sent to i4strwrite", "write string error".
class i4_str {
public:
    i4_str();                                   // ""
    i4_str(const char* text);                   // null gives ""
    explicit i4_str(char c);
    i4_str(const char* bytes, int64_t n);       // first n bytes, stops early at a NUL
    // Stored form, optionally keeping at most maxLen bytes (the rest is read
    // and dropped, so the stream stays on the next field).
    explicit i4_str(i4_file* f);
    i4_str(i4_file* f, int64_t maxLen);
    i4_str(const i4_str& other);
    i4_str(i4_str&& other) noexcept;
    ~i4_str();

    // text followed by c, appended only when text does not already end with it.
    static i4_str withTrailing(const char* text, char c);
    // Exactly n bytes from the stream, no count field; a short stream raises
    // "read string error".
    static i4_str readExact(i4_file* f, int64_t n);
    // Formats number with "%d" into s and returns its text.
    static const char* fromInt(int32_t number, i4_str& s);

    i4_str& operator=(const i4_str& other);
    i4_str& operator=(i4_str&& other) noexcept;
    i4_str& operator=(const char* text);        // null gives ""

    // Grows the buffer to n+1 bytes, unless the length already is n or more.
    void reserve(int64_t n);
    const char* c_str() const { return buf_ ? buf_ : ""; }
    i4_str& self() { return *this; }
    // The character at i; 0 when i is not below the length.
    char operator[](int64_t i) const;

    bool operator==(const i4_str& o) const;
    bool operator==(const char* t) const;
    bool operator!=(const i4_str& o) const { return !(*this == o); }
    bool operator!=(const char* t) const { return !(*this == t); }
    bool operator<(const i4_str& o) const;
    bool operator<(const char* t) const;

    i4_str operator+(const i4_str& o) const;
    i4_str operator+(const char* t) const;
    i4_str operator+(char c) const;

    void append(const char* text);              // null does nothing
    void append(const i4_str& s) { append(s.c_str()); }
    void appendChar(char c);
    void appendBytes(const void* p, int64_t n); // n raw bytes; null p does nothing

    // Replace the content with formatted text (i4 formatter); return the length.
    int64_t sprintf(const char* format, ...);
    int64_t vsprintf(const char* format, va_list args);

    void toLower();                             // ASCII A-Z to a-z
    void truncate(int64_t n);                   // keep the first n characters
    void right(int64_t n);                      // keep the last n characters
    void dropChars(int64_t n, bool fromStart);  // remove min(n, length)
    // Remove c at the end (start); with all, every consecutive c there.
    // Return the number removed.
    int stripTrailing(char c, bool all = false);
    int stripLeading(char c, bool all = false);
    // Append c unless the text ends with it; 1 when appended.
    int ensureTrailing(char c);
    int64_t replaceChar(char a, char b);        // in place; returns the count
    // Replace every non-overlapping occurrence, left to right; returns the
    // count. An empty or null pattern replaces nothing.
    int64_t replace(const char* pattern, const char* with);
    bool isEmpty() const { return !buf_ || !buf_[0]; }
    int64_t length() const;
    void trim();                                // white space: 9-13 and 32

    // At the first occurrence of sep: first = text before, rest = text after;
    // without one first = the whole text, rest = "". With skipLeading and the
    // text starting with sep, the search starts after it and first begins there.
    void split(const char* sep, i4_str& first, i4_str& rest, bool skipLeading = false) const;
    i4_str splitFirst(const char* sep, i4_str& rest, bool skipLeading = false) const;
    // At the last c: first = text before, rest = text after; with skipTrailing
    // a c in the last position is passed over and dropped from rest. Without
    // a match first = "" and rest = the whole text.
    void splitLast(char c, i4_str& first, i4_str& rest, bool skipTrailing = false) const;

    // Stored form. readFrom replaces the content; maxLen < 0 means none.
    void readFrom(i4_file* f, int64_t maxLen = -1);
    void writeTo(i4_file* f) const;
    // Clears, skips CR and LF, then appends bytes up to CR, LF or NUL; returns
    // the last byte read. At the end of the stream read_8 raises "read_8
    // error"; the bytes of the line read so far stay in the string.
    char readLine(i4_file* f);

protected:
    // Replaces the buffer; the old one is released (wiped first when secure).
    void adopt(char* newBuf);
    void release();
    char* grown(int64_t newSize);    // a buffer of newSize bytes holding the text
    void wipeBytes();

    char* buf_ = nullptr;
    bool secure_ = false;
};

i4_str operator+(const char* text, const i4_str& s);
i4_str operator+(char c, const i4_str& s);

// An i4_str that zeroes its bytes whenever its buffer is released, replaced,
// shrunk or grown, and when destroyed.
class i4_secureStr : public i4_str {
public:
    i4_secureStr() { secure_ = true; }
    i4_secureStr(const char* text) : i4_str(text) { secure_ = true; }
    i4_secureStr(const i4_str& s) : i4_str(s) { secure_ = true; }
    i4_secureStr(const i4_secureStr& s) : i4_str(s) { secure_ = true; }
    ~i4_secureStr() { wipe(); }

    i4_secureStr& operator=(const i4_str& o) { i4_str::operator=(o); return *this; }
    i4_secureStr& operator=(const i4_secureStr& o) { i4_str::operator=(o); return *this; }
    i4_secureStr& operator=(const char* t) { i4_str::operator=(t); return *this; }

    // Zeroes the text's bytes (the length, not the terminator).
    void wipe() { wipeBytes(); }
};
