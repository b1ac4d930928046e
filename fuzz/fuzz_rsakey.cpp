// Feeds arbitrary bytes to the readers of RSA keys: the plain and the
// pass-phrase protected XML forms, and the byte form of the public key.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypt/KeyProtection.h"
#include "crypt/RSAKey.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/string/i4_str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Round counts come from the input; keep each run short.
    static const bool limited = [] {
        keyprotect::setMaxRounds(64);
        return true;
    }();
    (void)limited;
    const std::string text(reinterpret_cast<const char*>(data), size);

    RSAKey plain;
    if (plain.fromXMLText(text.c_str())) {
        i4_str written;
        if (plain.hasKey() && !plain.toXMLText(written)) __builtin_trap();
        RSAKey again;
        if (plain.hasKey() && (!again.fromXMLText(written.c_str()) || !(again == plain))) __builtin_trap();
    }

    RSAKey sealed;
    try {
        const int result = sealed.fromXMLTextProtected("fuzz", text.c_str());
        if (result < RSAKey::kRead || result > RSAKey::kNotAKey) __builtin_trap();
    } catch (const i4_err&) {
        // A modulus or exponent the key refuses.
    }

    RSAKey bytes;
    i4_ram_file_class file(const_cast<uint8_t*>(data), static_cast<int64_t>(size), 0);
    if (bytes.readBytes(&file)) {
        i4SelfCleaningRamFile out;
        if (!bytes.writeBytes(&out)) __builtin_trap();
    }
    return 0;
}
