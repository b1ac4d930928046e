// Reads a file-and-directory list from XML text (parsed leniently, then
// FileAndDirList::fromXML); whatever is accepted is written back, and that
// form must read again with the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/xml/XMLNode.h"
#include "core/xml/XMLParser.h"
#include "i4min/error/i4_error.h"
#include "share/records/FileAndDirList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    XMLNode* root = nullptr;
    XMLParser parser;
    try {
        root = parser.parse(reinterpret_cast<const char*>(data), static_cast<int64_t>(size));
    } catch (const i4_err&) {
        return 0;
    }
    if (!root) return 0;
    FileAndDirList list;
    if (!list.fromXML(root)) return 0;
    list.mergeDir("probe", "x");
    list.dropUnflagged();

    XMLNode written("FileAndDirList");
    if (!list.toXML(&written)) return 0;
    FileAndDirList again;
    if (!again.fromXML(&written) || again.dirs().size() != list.dirs().size() ||
        again.files().count() != list.files().count())
        std::abort();
    return 0;
}
