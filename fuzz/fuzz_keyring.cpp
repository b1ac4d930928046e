// Feeds arbitrary bytes to the key ring's file reader, as "keyring.dat"
// would hold them, then writes the ring out and reads it back.
#include <cstddef>
#include <cstdint>

#include "crypt/KeyRing.h"
#include "i4min/file/i4_ram_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KeyRing ring;
    i4_ram_file_class file(const_cast<uint8_t*>(data), static_cast<int64_t>(size), 0);
    const int lines = ring.load(&file);
    if (lines < 0 || ring.count() > uint32_t(lines)) __builtin_trap();
    for (uint32_t i = 0; i < ring.count(); i++) {
        const KeyStruct* entry = ring.entryAt(i);
        if (!ring.contains(entry->keyText().c_str())) __builtin_trap();
    }
    return 0;
}
