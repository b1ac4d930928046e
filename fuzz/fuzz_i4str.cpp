// Reads stored strings (u16 little-endian count and bytes) from a memory
// stream over the input until a read raises. The first byte is the maximum
// length used by every second read; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/string/i4_str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const int64_t maxLen = data[0];
    // The stream reads from its own copy: a memory file may write to its buffer.
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(size));
    std::memcpy(bytes, data + 1, size - 1);
    i4_ram_file_class in(bytes, static_cast<int64_t>(size - 1), 0);

    try {
        for (bool limited = false;; limited = !limited) {
            const int64_t before = in.tell();
            i4_str s;
            if (limited)
                s.readFrom(&in, maxLen);
            else
                s.readFrom(&in);

            // A successful read consumed the count and every byte it declared.
            const int64_t count = bytes[before] | (bytes[before + 1] << 8);
            if (in.tell() != before + 2 + count) std::abort();
            if (s.length() > count || (limited && s.length() > maxLen)) std::abort();

            // What was read stores and reads back unchanged.
            i4SelfCleaningRamFile out(0, 64);
            s.writeTo(&out);
            out.seek(0);
            i4_str back(&out);
            if (back != s) std::abort();
        }
    } catch (const i4_err&) {
        // Every input ends here: the stream runs short sooner or later.
    }
    std::free(bytes);
    return 0;
}
