/*
 * Converts text in small independent steps: bytes to and from hexadecimal, URL escapes to
 * characters, and milliseconds to a short duration. The hexadecimal and URL decoders both read
 * digits through hexValue() and treat a negative result as a bad digit. Functions with an i4_str
 * output build the whole text first and then replace the output.
 */
#include "core/text/TextHelpers.h"

#include "i4min/string/i4_text.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "i4min/string/i4_str.h"

int hexDigit(int value) {
    if (value >= 0 && value <= 9) return '0' + value;
    if (value >= 10 && value <= 15) return 'A' + (value - 10);
    return -1;
}

int hexValue(int character) { return i4_hex_value(character); }

void hexEncode(const void* bytes, size_t count, i4_str& out) {
    // Null input is encoded as no bytes, giving an empty text.
    if (!bytes) count = 0;
    const auto* in = static_cast<const unsigned char*>(bytes);
    std::string text(2 * count, '\0');
    for (size_t i = 0; i < count; ++i) {
        // The high half comes first, so the byte 0x0A becomes "0A".
        text[2 * i] = static_cast<char>(hexDigit(in[i] >> 4));
        text[2 * i + 1] = static_cast<char>(hexDigit(in[i] & 0x0F));
    }
    out = text.c_str();
}

long hexDecode(const char* text, unsigned char* out, size_t outSize) {
    if (!text) return 0;
    const size_t length = std::strlen(text);
    if (length % 2 != 0) return -1;
    const size_t n = length / 2;
    // Length and room are checked before anything is written, but a bad digit is found during the
    // loop, when earlier bytes are already stored.
    if (n > outSize) return -1;
    for (size_t i = 0; i < n; ++i) {
        const int high = hexValue(static_cast<unsigned char>(text[2 * i]));
        const int low = hexValue(static_cast<unsigned char>(text[2 * i + 1]));
        if (high < 0 || low < 0) return -1;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return static_cast<long>(n);
}

void urlDecode(char* text) {
    if (!text) return;
    for (char* p = text; *p; ++p)
        if (*p == '+') *p = ' ';

    // Decode into the same buffer: the write position never passes the read one.
    char* write = text;
    // Plus signs were replaced before this pass, so one that comes from an escape survives:
    // "a%2Bb+c" becomes "a+b c". An incomplete or invalid escape is copied as it stands.
    for (const char* read = text; *read;) {
        if (read[0] == '%' && read[1] != '\0' && read[2] != '\0') {
            const int high = hexValue(static_cast<unsigned char>(read[1]));
            const int low = hexValue(static_cast<unsigned char>(read[2]));
            if (high >= 0 && low >= 0) {
                const char byte = static_cast<char>(high << 4 | low);
                // A decoded zero byte ends the text: "ab%00cd" becomes "ab".
                if (byte == '\0') break;
                *write++ = byte;
                read += 3;
                continue;
            }
        }
        *write++ = *read++;
    }
    *write = '\0';
}

void formatDuration(int64_t ms, uint32_t maxUnits, i4_str& out) {
    struct Unit {
        int64_t ms;
        char letter;
    };
    static constexpr Unit kUnits[] = {
        {31'536'000'000, 'Y'},  // 365 days
        {2'678'400'000, 'M'},   // 31 days
        {86'400'000, 'd'},
        {3'600'000, 'h'},
        {60'000, 'm'},
        {1'000, 's'},
    };

    std::string text;
    uint32_t used = 0;
    int64_t rest = ms;
    // Durations under one second, negative ones included, give an empty text.
    if (rest >= 1000) {
        for (const Unit& unit : kUnits) {
            // Units that would be zero are left out and do not count towards maxUnits: 3,601,000
            // ms gives "1h 1s".
            if (rest < unit.ms) continue;
            const int64_t n = rest / unit.ms;
            char piece[32];
            std::snprintf(piece, sizeof piece, "%s%lld%c", used > 0 ? " " : "",
                          static_cast<long long>(n), unit.letter);
            text += piece;
            ++used;
            // Tested after a unit is written, so a maximum of 0 acts like 1. The remainder is cut,
            // not rounded: 90,061,000 ms with a maximum of 2 gives "1d 1h".
            if (used >= maxUnits) break;
            rest -= n * unit.ms;
        }
    }
    out = text.c_str();
}
