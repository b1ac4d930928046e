#pragma once
// Small text helpers: hexadecimal digits, hex and URL decoding, and the
// short text of a duration ("1d 1h 1m 1s").

#include <cstddef>
#include <cstdint>

class i4_str;

// The upper-case hexadecimal digit of a value 0..15 ('0'..'9', 'A'..'F');
// -1 for any other value.
int hexDigit(int value);

// The value 0..15 of a hexadecimal digit of either case; -1 for any other
// character.
int hexValue(int character);

// Replaces `out` with two upper-case hexadecimal digits per byte, high half
// first. A null `bytes` or a count of 0 gives "".
void hexEncode(const void* bytes, size_t count, i4_str& out);

// Decodes a text made only of pairs of hexadecimal digits (either case) into
// `out`, one byte per pair, and returns the number of bytes written. A null
// or empty text gives 0. Returns -1, having written nothing that the caller
// should use, when the text has an odd length, holds a character that is not
// a hexadecimal digit, or needs more than `outSize` bytes.
long hexDecode(const char* text, unsigned char* out, size_t outSize);

// Decodes a URL-encoded text in place: every '+' becomes a blank, then each
// '%' followed by two hexadecimal digits becomes the byte they give and the
// rest of the text moves up. A '%' not followed by two hexadecimal digits is
// kept as it stands. A decoded zero byte ends the text. A null text is ignored.
void urlDecode(char* text);

// The duration `ms` (milliseconds) as whole units, largest first, separated
// by blanks: years "%dY" (365 days), months "%dM" (31 days), days "%dd",
// hours "%dh", minutes "%dm", seconds "%ds"; units that are 0 are left out and
// milliseconds below a second are dropped. At most `maxUnits` units are given
// (0 counts as 1). A negative value or one below a second gives "".
// Example: 90,061,000 gives "1d 1h 1m 1s"; with maxUnits 2, "1d 1h".
void formatDuration(int64_t ms, uint32_t maxUnits, i4_str& out);
