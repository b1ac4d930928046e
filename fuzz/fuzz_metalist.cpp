// Reads a record list file (MetaList::fromDisk) from a memory stream over the
// input; the records read are written back and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/records/Meta.h"
#include "core/records/MetaList.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"

namespace {

// A list that deletes its records.
class OwningList : public MetaList {
public:
    ~OwningList() override {
        LLIterator it(list_);
        while (it.hasNext()) delete static_cast<Meta*>(it.next());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    i4_ram_file_class in(bytes.data(), static_cast<int64_t>(size), 0);
    OwningList list;
    try {
        (void)list.fromDisk(&in);
    } catch (const i4_err&) {
    }
    i4SelfCleaningRamFile out(0, 1024);
    if (list.toDisk(&out)) {
        out.seek(0);
        OwningList back;
        if (!back.fromDisk(&out) || back.count() != list.count()) std::abort();
    }
    return 0;
}
