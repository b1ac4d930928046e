#pragma once
// Little-endian loads and stores of fixed-width values in memory buffers
// (digests, packed records). Streams use i4_file's typed reads and writes.

#include <bit>
#include <cstdint>
#include <cstring>

inline uint32_t i4_load_le32(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline uint64_t i4_load_le64(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void i4_store_le32(unsigned char* p, uint32_t v)
{
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

inline void i4_store_le64(unsigned char* p, uint64_t v)
{
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}
