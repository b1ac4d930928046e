#pragma once
// Base64 (RFC 4648): the alphabet A-Z, a-z, 0-9, '+', '/', with '=' as the
// pad character. No line breaks are written.

#include <cstddef>
#include <cstdint>
#include <vector>

class i4_str;

// Replaces `out` with the encoding of `length` bytes. Every three bytes give
// four characters; a last group of one or two bytes gives two or three
// characters and two or one '=', so the text length is a multiple of four.
// No bytes (or a null `data`) give "".
void base64Encode(const void* data, size_t length, i4_str& out);

// The same encoding into `buffer`: at most capacity - 1 characters are stored
// and a terminating NUL is always written. Returns the characters written
// plus one for the terminator (the capacity when the text was cut); 0 when
// any argument is null or zero.
size_t base64EncodeToBuffer(const void* data, size_t length, char* buffer, size_t capacity);

// ceil(n / 3) * 4 + 1: the encoded length of n bytes with its terminator.
size_t base64EncodedSize(size_t n);
// (textLength / 4) * 3 + 1: room for the bytes a text of that length gives.
size_t base64DecodedSize(size_t textLength);
// The same for a text; 0 for a null text.
size_t base64DecodedSize(const char* text);

// Replaces `out` with the bytes of `text`. Characters outside the alphabet
// ('=', white space, line breaks, anything else) are skipped; valid
// characters are taken four at a time, each group giving three bytes; a last
// group of k characters (1 to 3) gives k - 1 bytes. A null text gives none.
void base64Decode(const char* text, std::vector<uint8_t>& out);

// The same decoding into `buffer`, stopping when it is full. Returns the
// bytes written; 0 for a null text or buffer or a zero capacity.
size_t base64DecodeToBuffer(const char* text, void* buffer, size_t capacity);
