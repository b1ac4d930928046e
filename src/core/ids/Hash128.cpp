/*
 * Implements the 16-byte value on a plain byte array: bit and word access, ordering, text forms,
 * file transfer and XOR distance. The text forms share formatHex, while parseHex is the way back
 * from text. Byte 0 comes first in comparisons, text and bit numbering, so ordering by less agrees
 * with ordering the hex texts.
 */
#include "core/ids/Hash128.h"

#include <cstdlib>
#include <cstring>

#include "core/text/TextHelpers.h"
#include "i4min/file/i4_file.h"
#include "i4min/memory/i4_memory.h"
#include "i4min/string/i4_str.h"

namespace {

const char kLowerHex[] = "0123456789abcdef";

// The text form into `out`, which holds at least 33 bytes.
void formatHex(const unsigned char* bytes, char* out) {
    // The high half of each byte comes first: 0x3A gives '3' then 'a'.
    for (size_t i = 0; i < Hash128::kSize; ++i) {
        out[2 * i] = kLowerHex[bytes[i] >> 4];
        out[2 * i + 1] = kLowerHex[bytes[i] & 0x0F];
    }
    out[2 * Hash128::kSize] = '\0';
}

}  // namespace

// Static storage starts out zeroed, so this reads as all zero even before its constructor has run.
const Hash128 Hash128::zero;

Hash128::Hash128() { clear(); }

// The value is cleared first because parseHex leaves it untouched on failure; bad text therefore
// gives the null value.
Hash128::Hash128(const char* hexText) {
    clear();
    parseHex(hexText);
}

void Hash128::clear() { std::memset(bytes_, 0, kSize); }

bool Hash128::isNull() const {
    for (unsigned char b : bytes_)
        if (b != 0) return false;
    return true;
}

bool Hash128::equals(const Hash128& other) const {
    return std::memcmp(bytes_, other.bytes_, kSize) == 0;
}

// memmove allows copying a value onto itself.
void Hash128::copy(const Hash128& other) { std::memmove(bytes_, other.bytes_, kSize); }

bool Hash128::less(const Hash128& other) const {
    // memcmp compares as unsigned char, byte 0 first.
    return std::memcmp(bytes_, other.bytes_, kSize) < 0;
}

void Hash128::randomize() {
    for (unsigned char& b : bytes_) b = static_cast<unsigned char>(std::rand() & 0xFF);
}

void Hash128::setBit(uint32_t i, bool on) {
    if (i >= 8 * kSize) return;
    // Bit 10 is in byte 1 with mask 0x80 >> 2 = 0x20; getBit reaches the same bit by shifting
    // right by 5.
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (i & 7));
    if (on)
        bytes_[i >> 3] |= mask;
    else
        bytes_[i >> 3] &= static_cast<unsigned char>(~mask);
}

int Hash128::getBit(uint32_t i) const {
    if (i >= 8 * kSize) return 0;
    return (bytes_[i >> 3] >> (7 - (i & 7))) & 1;
}

uint32_t Hash128::getWord(uint32_t i) const {
    if (i >= kSize / 4) return 0;
    const unsigned char* p = bytes_ + 4 * i;
    // Built from single bytes, so the result is the same on any processor: bytes 01 02 03 04 give
    // 0x04030201.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int64_t Hash128::write(i4_file* file) const {
    if (!file) return -1;
    return file->write(bytes_, kSize);
}

int64_t Hash128::read(i4_file* file) {
    if (!file) return -1;
    // Reads straight into the value, without the temporary copy that parseHex uses.
    return file->read(bytes_, kSize);
}

bool Hash128::parseHex(const char* text) {
    if (!text) return false;
    // Digits are collected here first, so a bad character late in the text cannot leave the value
    // half changed.
    unsigned char parsed[kSize];
    for (size_t i = 0; i < kSize; ++i) {
        // A text shorter than 32 characters ends in one of these two reads.
        const int high = hexValue(static_cast<unsigned char>(text[2 * i]));
        if (high < 0) return false;
        // Read only after the first digit proved valid, which keeps the loop from stepping past
        // the end of a short text.
        const int low = hexValue(static_cast<unsigned char>(text[2 * i + 1]));
        if (low < 0) return false;
        parsed[i] = static_cast<unsigned char>(high << 4 | low);
    }
    std::memcpy(bytes_, parsed, kSize);
    return true;
}

void Hash128::toHex(i4_str& out) const {
    char text[2 * kSize + 1];
    formatHex(bytes_, text);
    out = text;
}

char* Hash128::toHexAlloc() const {
    char* text = static_cast<char*>(i4_realloc(nullptr, 2 * kSize + 1));
    formatHex(bytes_, text);
    return text;
}

std::string Hash128::toHexString() const {
    char text[2 * kSize + 1];
    formatHex(bytes_, text);
    return text;
}

void Hash128::toBitString(char* out, size_t size) const {
    if (!out || size == 0) return;
    // One place is kept for the final zero: size 5 gives 4 bits, while size 200 is cut to 128.
    size_t n = size - 1;
    if (n > 8 * kSize) n = 8 * kSize;
    for (size_t i = 0; i < n; ++i) out[i] = getBit(static_cast<uint32_t>(i)) ? '1' : '0';
    out[n] = '\0';
}

Hash128 Hash128::xorOf(const Hash128& a, const Hash128& b) {
    Hash128 d;
    for (size_t i = 0; i < kSize; ++i) d.bytes_[i] = a.bytes_[i] ^ b.bytes_[i];
    return d;
}

bool Hash128::isCloser(const Hash128& target, const Hash128& a, const Hash128& b) {
    for (size_t i = 0; i < kSize; ++i) {
        // Where a and b have equal bytes, their distances to the target have equal bytes too, so
        // these cannot decide.
        const unsigned char diff = a.bytes_[i] ^ b.bytes_[i];
        if (diff == 0) continue;
        // The highest bit where a and b differ decides.
        unsigned char mask = 0x80;
        while (!(diff & mask)) mask >>= 1;
        // With target byte 0x00, a 0x50 and b 0x30, diff is 0x60 and mask 0x40. The target's bit
        // is clear and a's is set, so b is nearer.
        return (target.bytes_[i] & mask) != (a.bytes_[i] & mask);
    }
    return false;
}
