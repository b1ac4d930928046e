/*
 * Wraps the C heap so that a failed allocation raises an error instead of giving null, and
 * compares byte ranges through one shared loop that takes a per-byte mapping.
 */
#include "i4min/memory/i4_memory.h"

#include <cstdlib>

#include "i4min/error/i4_error.h"
#include "i4min/string/i4_text.h"

void* i4_realloc(void* block, size_t size)
{
    // realloc to 0 would free the block and hand back null; keep a real block.
    void* grown = std::realloc(block, size == 0 ? 1 : size);
    if (!grown)
        I4_RAISE("i4min/memory/malloc4", "out of memory");
    return grown;
}

void i4_free(void* block)
{
    std::free(block);
}

namespace {

template <class Map>
int compareBytes(const void* a, const void* b, size_t n, Map map)
{
    // Signed bytes decide the order: 0x80 reads as -128 and sorts before 0x00, the opposite of
    // std::memcmp.
    const auto* pa = static_cast<const signed char*>(a);
    const auto* pb = static_cast<const signed char*>(b);
    for (size_t i = 0; i < n; i++) {
        const auto ca = static_cast<signed char>(map(static_cast<char>(pa[i])));
        const auto cb = static_cast<signed char>(map(static_cast<char>(pb[i])));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return 0;
}

}  // namespace

int i4memcmp(const void* a, const void* b, size_t n)
{
    // Tested before the pointers, so two null pointers with a length of 0 compare equal instead of
    // raising.
    if (n == 0)
        return 0;
    if (!a || !b)
        I4_RAISE("i4min/memory/memory", "i4memcmp null pointers passed");
    return compareBytes(a, b, n, [](char c) { return c; });
}

int i4memicmp(const void* a, const void* b, size_t n)
{
    if (n == 0)
        return 0;
    if (!a || !b)
        I4_RAISE("i4min/memory/memory", "i4memicmp null pointers passed");
    return compareBytes(a, b, n, i4_to_upper);
}
