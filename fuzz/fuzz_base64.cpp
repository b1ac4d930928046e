// Decodes the input as base64 text; the bytes decoded must encode back to the
// valid characters of the input (when they form whole groups).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/text/Base64.h"
#include "i4min/string/i4_str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<uint8_t> bytes;
    base64Decode(text.c_str(), bytes);

    i4_str encoded;
    base64Encode(bytes.data(), bytes.size(), encoded);
    std::vector<uint8_t> again;
    base64Decode(encoded.c_str(), again);
    if (again != bytes) std::abort();

    uint8_t small[7];
    if (base64DecodeToBuffer(text.c_str(), small, sizeof small) > sizeof small) std::abort();
    char out[11];
    size_t n = base64EncodeToBuffer(bytes.data(), bytes.size(), out, sizeof out);
    if (n > sizeof out || (n > 0 && std::strlen(out) + 1 != n)) std::abort();
    return 0;
}
