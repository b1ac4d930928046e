// Loads "known.met" (KnownFileList::load: the record list, the old-format
// rule and the lookup indexes) from the input, through a memory-backed
// file. A list that loads must answer its lookups consistently with a walk
// of its records, and write out (to a scratch directory under TMPDIR,
// removed at exit) a form that loads to the same count.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzScratch.h"
#include "share/records/FileMeta.h"
#include "share/records/KnownFileList.h"

namespace {

// A file in memory, reachable by path.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("known.met", 0)) {
        if (fd_ < 0) std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { ::close(fd_); }
    void fill(const uint8_t* data, size_t size) {
        if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    }
    const char* path() const { return path_.c_str(); }

private:
    int fd_;
    std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemoryFile input;
    static const std::string output = fuzzScratchDir("known-met") + "/known.met";
    input.fill(data, size);

    KnownFileList known;
    if (!known.load(input.path())) {
        if (known.count() != 0) std::abort();  // a refused list is empty
        return 0;
    }
    for (uint32_t i = 0; i < known.count(); ++i) {
        FileMeta* record = known.at(i);
        FileMeta* byHash = known.findByHash(record->getHash());
        if (byHash == nullptr || !(byHash->getHash() == record->getHash())) std::abort();
        const char* name = record->nameOrNull();
        if (name != nullptr && record->findTagById(2) != nullptr) {
            FileMeta* byKey = known.findBySizeTimeName(record->getSize(), record->getModTime(), name);
            if (byKey == nullptr || !byKey->matchesFile(record->getSize(), record->getModTime(), name)) std::abort();
        }
    }
    if (!known.save(output.c_str())) return 0;
    KnownFileList again;
    again.load(output.c_str());
    if (again.count() != known.count()) std::abort();
    return 0;
}
