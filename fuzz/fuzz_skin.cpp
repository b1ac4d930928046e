// Reads a skin's "ui.xml" as the skin loader does: the bounded document with
// its version, then, for a skin that passes, the string table from the same
// bytes; every numbered text and a keyed lookup are read afterwards.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/strings/Skin.h"
#include "core/strings/XMLStringTable.h"
#include "core/xml/XMLNode.h"
#include "i4min/file/i4_ram_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> bytes(data, data + size);
    XMLNode doc;
    if (Skin::readSkinDocument(bytes.data(), static_cast<int64_t>(bytes.size()), doc) == 0) return 0;
    XMLStringTable table;
    i4_ram_file_class stream(bytes.data(), static_cast<int64_t>(bytes.size()), 0);
    if (!table.load(&stream)) return 0;
    size_t total = 0;
    for (int id = 1; id <= XMLStringTable::kLastId; ++id) total += std::strlen(table.getById(id));
    total += std::strlen(table.lookupCStr("areYouSureExit", ""));
    return total == static_cast<size_t>(-1) ? 1 : 0;
}
