// Reads a list of file records in the network form (FileList::fromNetwork: a
// u32 count and the records), as a browse answer delivers it. The records
// read are written back; that form must read again with the same count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "i4min/file/i4_ram_file.h"
#include "share/records/FileList.h"
#include "share/records/FileMeta.h"
#include "share/search/Search.h"
#include "share/search/SearchNode.h"

namespace {

struct OwningList : FileList {
    ~OwningList() override { deleteAll(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    i4_ram_file_class in(bytes.data(), static_cast<int64_t>(size), 0);
    OwningList list;
    (void)list.fromNetwork(&in);

    // Lookups over what was read.
    Search search;
    search.addNode(new SN_FindStr("a"), SEARCH_OR);
    FileList matches;
    list.copyMatching(&search, matches, 0);
    matches.detachAll();
    (void)list.findByName("x");

    i4SelfCleaningRamFile out(0, 1024);
    if (!list.toNetwork(&out)) return 0;
    out.seek(0);
    OwningList back;
    if (!back.fromNetwork(&out) || back.count() != list.count()) std::abort();
    return 0;
}
