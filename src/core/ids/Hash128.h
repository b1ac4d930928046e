#pragma once
// Hash128: the 16-byte value that serves as MD4 digest, as file, part and
// crumb hash, and as user and node identifier.
//
// Conventions the protocols and the DHT rely on:
// - byte 0 is the first byte on the wire, in files and in the text form;
// - bit i (0..127) is bit 7 - (i % 8) of byte i / 8: bit 0 is the most
//   significant bit of byte 0;
// - word i (0..3) is bytes 4i..4i+3 read as a little-endian 32-bit value;
// - order is byte-wise unsigned comparison from byte 0;
// - the text form is 32 lower-case hexadecimal digits, byte 0 first;
// - the null value has all 16 bytes zero.

#include <cstddef>
#include <cstdint>
#include <string>

class i4_file;
class i4_str;

class Hash128 {
public:
    static constexpr size_t kSize = 16;

    // The all-zero value, for comparisons.
    static const Hash128 zero;

    // All zero.
    Hash128();
    // All zero, then parseHex(hexText).
    explicit Hash128(const char* hexText);

    void clear();
    bool isNull() const;
    bool equals(const Hash128& other) const;
    void copy(const Hash128& other);
    // True when this value orders before `other` (the first differing byte,
    // unsigned, decides); false when they are equal.
    bool less(const Hash128& other) const;

    // Each byte takes the low 8 bits of one rand() call, byte 0 first.
    void randomize();

    // Sets (on) or clears bit i; i above 127 is ignored.
    void setBit(uint32_t i, bool on);
    // Bit i as 0 or 1; 0 for i above 127.
    int getBit(uint32_t i) const;
    // Word i (little-endian) for i 0..3; 0 for larger i.
    uint32_t getWord(uint32_t i) const;

    // The 16 raw bytes through the file's write or read; returns what the
    // file returned (16 when complete). A null file gives -1.
    int64_t write(i4_file* file) const;
    int64_t read(i4_file* file);

    // Reads the first 32 characters as 16 pairs of hexadecimal digits (either
    // case) into bytes 0..15 and returns true; characters after the 32nd are
    // ignored. A null text, one shorter than 32 characters, or one whose first
    // 32 characters are not all hexadecimal digits gives false and leaves the
    // value unchanged.
    bool parseHex(const char* text);

    // The text form (32 lower-case hexadecimal digits).
    void toHex(i4_str& out) const;
    // The text form in a new 33-byte block from i4_realloc; the caller
    // releases it with i4_free.
    char* toHexAlloc() const;
    std::string toHexString() const;

    // Writes min(size - 1, 128) characters '0' or '1', bit 0 first, then a
    // terminating zero byte. A null buffer or a size of 0 writes nothing.
    void toBitString(char* out, size_t size) const;

    // The byte-wise XOR of a and b (their distance).
    static Hash128 xorOf(const Hash128& a, const Hash128& b);
    // True when b is nearer `target` than a by XOR distance: at the first bit
    // where a and b differ, the target's bit differs from a's. False when a
    // equals b.
    static bool isCloser(const Hash128& target, const Hash128& a, const Hash128& b);

    unsigned char* data() { return bytes_; }
    const unsigned char* data() const { return bytes_; }
    unsigned char& operator[](size_t i) { return bytes_[i]; }
    unsigned char operator[](size_t i) const { return bytes_[i]; }

    friend bool operator==(const Hash128& a, const Hash128& b) { return a.equals(b); }
    friend bool operator<(const Hash128& a, const Hash128& b) { return a.less(b); }

private:
    unsigned char bytes_[kSize];
};

// Hashes a Hash128 for unordered containers: its first eight bytes, which
// are already evenly spread for digests.
struct Hash128Hasher {
    size_t operator()(const Hash128& h) const {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | h.data()[i];
        return static_cast<size_t>(v);
    }
};

static_assert(sizeof(Hash128) == Hash128::kSize, "Hash128 is exactly 16 bytes");
