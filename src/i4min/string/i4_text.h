#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Functions on NUL-terminated text. All accept null texts unless said
// otherwise. Comparisons return -1, 0 or 1, compare characters as signed
// 8-bit values, and order a null text before any text.

int64_t i4_strlen(const char* s);                      // 0 for null
// Heap copy (release with i4_free); null gives null.
char* i4_strdup(const char* s);
int i4_strcmp(const char* a, const char* b);
// At most n characters; a negative n means the shorter length; n below 1
// (after that) gives 0.
int i4_strncmp(const char* a, const char* b, int64_t n);
// The same after mapping ASCII a-z to A-Z.
int i4_stricmp(const char* a, const char* b);
int i4_strnicmp(const char* a, const char* b, int64_t n);

// Copies at most size-1 characters into dst (a buffer of size bytes) and
// terminates it; size below 1 copies nothing. Returns dst.
char* i4_strncpy(char* dst, const char* src, int64_t size);
// Plain copy (a null src gives "") and append (a null src does nothing);
// dst must be large enough.
char* i4_strcpy(char* dst, const char* src);
char* i4_strcat(char* dst, const char* src);
char* i4_strlwr(char* s);                              // ASCII, in place

// First occurrence of needle, case-sensitive; null for an empty needle.
const char* i4_strstr(const char* hay, const char* needle);
char* i4_strstr(char* hay, const char* needle);
// First occurrence ignoring ASCII case.
const char* i4_stristr(const char* hay, const char* needle);
char* i4_stristr(char* hay, const char* needle);
// First occurrence comparing the lower-cased text with a needle that is
// already lower case.
const char* i4_stristr_lower(const char* hay, const char* lowerNeedle);
// Number of non-overlapping occurrences (0 for an empty needle).
int64_t i4_count_substr(const char* hay, const char* needle);
// First position whose character is not in set; null when all are.
const char* i4_strpbrk_skip(const char* s, const char* set);
char* i4_strpbrk_skip(char* s, const char* set);

// Token reader. From start, skips delimiter characters, stores the index
// where the token begins in *tokenStart (when given), copies the token into
// out (NUL-terminated) and returns:
//   the index of the delimiter that ends the token;
//   -1 when the token runs to the end of the text (also for an empty token,
//      when start is already at the end of the text);
//   -2 when the token is longer than outSize-1 characters; out then holds
//      its first outSize-1 characters;
//    0 when start is negative, or when only delimiters remain after start;
//      out and *tokenStart are then left unchanged.
int64_t i4_get_token(const char* text, const char* delimiters, int64_t start,
                     char* out, int64_t outSize, int64_t* tokenStart = nullptr);

// Line reader over a text. Skips CR and LF at *cursor, copies the line up to
// the next CR, LF or NUL into out (at most outSize-1 characters, the rest of
// an over-long line is skipped), terminates it and moves *cursor past the
// line. Returns the number of characters stored; 0 when no line is left.
int64_t i4_get_line(char* out, int64_t outSize, const char* text, int64_t* cursor);

// Optional '-', then decimal digits up to the first non-digit; none gives 0.
int32_t i4_atoi(const char* s);
int64_t i4_atoi64(const char* s);

bool i4_is_digit(int c);
bool i4_is_alnum(int c);
bool i4_is_space(int c);                               // 9 to 13 and 32

// ASCII A-Z to a-z (and back); other characters are returned as they are.
inline char i4_to_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char i4_to_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
// The value of a hexadecimal digit (either case); -1 for any other character.
inline int i4_hex_value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Format with the i4 formatter into buf of size bytes: at most size-1
// characters are kept, and the text is terminated (when size >= 1). Return
// the number of characters stored.
int64_t i4_snprintf(char* buf, int64_t size, const char* format, ...);
int64_t i4_sprintf(char* buf, int64_t size, const char* format, va_list args);
