#pragma once
// boolarray: a fixed-length bit array, used for the part and crumb maps of
// downloads and of peers' files, the bool-array kind of tagged record and the
// file-status packet.
//
// Bit i lives in byte i >> 3 under the mask 1 << (i & 7). The buffer holds
// (count >> 3) + 1 bytes (one spare byte when count is a multiple of 8); the
// bits beyond count are zero after construction and resize, and follow fill().
//
// Stream form (little-endian): the bit count in 16 bits, then, when the count
// is not 0, every byte of the buffer, spare bits included. A count never
// exceeds kMaxBits, so the 16-bit field always holds it.

#include <cstddef>
#include <cstdint>

class i4_file;

class boolarray {
public:
    static constexpr uint32_t kMaxBits = 65535;

    // The empty array: count 0, no buffer.
    boolarray();
    // n clear bits. Raises i4_err when n exceeds kMaxBits.
    explicit boolarray(uint32_t n);
    boolarray(const boolarray& other);
    boolarray& operator=(const boolarray& other);
    boolarray(boolarray&& other) noexcept;
    boolarray& operator=(boolarray&& other) noexcept;
    ~boolarray();

    // Becomes n bits, bit i set when bytes[i] is not zero. Raises i4_err when
    // n exceeds kMaxBits (the array is then unchanged). Both argument orders
    // are accepted.
    void boolarrayFromBytes(const void* bytes, uint32_t n);
    void boolarrayFromBytes(uint32_t n, const void* bytes) { boolarrayFromBytes(bytes, n); }

    // Takes the other's count and bits; with null, clears every bit and keeps
    // the count.
    void assign(const boolarray* other);

    // Drops the bits and makes n clear bits (no buffer when n is 0). Raises
    // i4_err when n exceeds kMaxBits (the array is then unchanged).
    void resize(uint32_t n);

    uint32_t count() const { return count_; }
    // The buffer ((count >> 3) + 1 bytes), or null for an empty array.
    const unsigned char* bytes() const { return bits_; }
    size_t byteCount() const { return bits_ ? (count_ >> 3) + 1 : 0; }

    // Bit i. Raises i4_err "boolarray out of bounds" when i is not below the
    // count; the array is then unchanged.
    bool get(uint32_t i) const;
    void set(uint32_t i, bool value);

    // Every byte of the buffer becomes 0xFF or 0x00 (spare bits included).
    void fill(bool value);
    // True when every bit equals `value` (true for an empty array).
    bool allEqual(bool value) const;

    // Writes '1' or '0' for each of the first min(maximum, count) bits, then
    // a zero byte; the buffer must hold maximum + 1 bytes. Returns the buffer.
    char* toText(char* buffer, size_t maximum) const;

    // Each bit is set when i4_random(2) is not zero.
    void randomize();

    // The size of the stream form: 2 for an empty array, else
    // (count >> 3) + 3.
    size_t serializedSize() const;
    // Writes the stream form.
    void write(i4_file* stream) const;
    // Reads the stream form. A short read raises i4_err and leaves the array
    // unchanged.
    void read(i4_file* stream);

private:
    void release();

    uint32_t count_ = 0;
    unsigned char* bits_ = nullptr;
};
