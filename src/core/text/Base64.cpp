/*
 * Converts between bytes and Base64 text, to a growing container or to a fixed buffer. Both
 * encoders share encodeEach() and both decoders share decodeEach(); these hand over one character
 * or byte at a time to a callback, which stores it and returns false to stop early. The size
 * functions serve to reserve room beforehand.
 */
#include "core/text/Base64.h"

#include <cstring>
#include <string>

#include "i4min/string/i4_str.h"

namespace {

// The order must agree with sixBits(), which computes the same positions from character ranges.
const char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, -1 for any other byte.
int sixBits(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Calls emit(ch) for every character of the encoding, in order.
template <class Emit>
void encodeEach(const unsigned char* in, size_t length, Emit emit) {
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
        // giving 19, 22, 5, 46 and so "TWFu".
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        if (!emit(kAlphabet[(v >> 18) & 63]) || !emit(kAlphabet[(v >> 12) & 63]) ||
            !emit(kAlphabet[(v >> 6) & 63]) || !emit(kAlphabet[v & 63]))
            return;
    }
    size_t rest = length - i;
    if (rest == 0) return;
    // The absent bytes count as zero bits: "M" gives 19 and 16, so "TQ==", and "Ma" gives 19, 22,
    // 4, so "TWE=".
    uint32_t v = uint32_t(in[i]) << 16;
    if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
    if (!emit(kAlphabet[(v >> 18) & 63]) || !emit(kAlphabet[(v >> 12) & 63])) return;
    if (!emit(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=')) return;
    emit('=');
}

// Calls emit(byte) for every decoded byte until it returns false.
template <class Emit>
void decodeEach(const char* text, Emit emit) {
    uint32_t group = 0;
    int have = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        int v = sixBits(*p);
        // A pad character is skipped like any other foreign byte and does not end the decoding.
        if (v < 0) continue;
        group = (group << 6) | uint32_t(v);
        if (++have == 4) {
            if (!emit(uint8_t(group >> 16)) || !emit(uint8_t(group >> 8)) ||
                !emit(uint8_t(group)))
                return;
            group = 0;
            have = 0;
        }
    }
    if (have < 2) return;  // one character alone holds no whole byte
    // Moves the partial group to where a full one would stand, so the same shifts apply. "TWE="
    // leaves three values, 18 bits, which move up by 6 and yield two bytes; the low bits left over
    // are dropped.
    group <<= 6 * (4 - have);
    if (!emit(uint8_t(group >> 16))) return;
    if (have == 3) emit(uint8_t(group >> 8));
}

}  // namespace

void base64Encode(const void* data, size_t length, i4_str& out) {
    std::string text;
    if (data != nullptr && length > 0) {
        text.reserve(base64EncodedSize(length));
        encodeEach(static_cast<const unsigned char*>(data), length, [&](char c) {
            text.push_back(c);
            return true;
        });
    }
    // The output is assigned only after all input has been read.
    out = text.c_str();
}

size_t base64EncodeToBuffer(const void* data, size_t length, char* buffer, size_t capacity) {
    if (data == nullptr || length == 0 || buffer == nullptr || capacity == 0) return 0;
    size_t written = 0;
    encodeEach(static_cast<const unsigned char*>(data), length, [&](char c) {
        // Keeps one place for the terminator: three bytes into a capacity of 4 store three
        // characters and the NUL, and 4 is returned.
        if (written + 1 >= capacity) return false;
        buffer[written++] = c;
        return true;
    });
    buffer[written] = '\0';
    return written + 1;
}

// Adding 2 rounds the division up: 4 bytes make 2 groups, so 8 characters and the terminator, 9.
size_t base64EncodedSize(size_t n) { return (n + 2) / 3 * 4 + 1; }

size_t base64DecodedSize(size_t textLength) { return textLength / 4 * 3 + 1; }

size_t base64DecodedSize(const char* text) {
    if (text == nullptr) return 0;
    return base64DecodedSize(std::strlen(text));
}

void base64Decode(const char* text, std::vector<uint8_t>& out) {
    // Cleared before the text is read, so the text must not lie in this vector's storage.
    out.clear();
    if (text == nullptr) return;
    out.reserve(base64DecodedSize(text));
    decodeEach(text, [&](uint8_t b) {
        out.push_back(b);
        return true;
    });
}

size_t base64DecodeToBuffer(const char* text, void* buffer, size_t capacity) {
    if (text == nullptr || buffer == nullptr || capacity == 0) return 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t written = 0;
    decodeEach(text, [&](uint8_t b) {
        if (written >= capacity) return false;
        out[written++] = b;
        // Stops as soon as the last place is filled. A result equal to the capacity therefore does
        // not tell an exact fit from a cut, and no terminator is added.
        return written < capacity;
    });
    return written;
}
