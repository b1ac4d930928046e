// Loads a contact file ("contact.dat": u32 count, then 23-byte node records)
// from the input, through the same reader the booter uses. Whatever loads
// must hold no node on port 4672, no more nodes than the bytes can carry,
// and write back records that load to the same nodes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dht/FlockContext.h"
#include "dht/Node.h"
#include "dht/NodeList.h"
#include "i4min/file/i4_ram_file.h"

namespace {

// A file in memory, reachable by path.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("contact.dat", 0))
    {
        if (fd_ < 0) std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { ::close(fd_); }
    void fill(const uint8_t* data, size_t size)
    {
        if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    }
    const char* path() const { return path_.c_str(); }

private:
    int fd_;
    std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MemoryFile file;
    FlockContext context;
    context.quiet = true;

    file.fill(data, size);
    NodeList list;
    const bool loaded = list.load(file.path(), context);
    // A damaged file answers false but keeps what was read before the damage.
    if (loaded && list.count() == 0) std::abort();
    if (size < 4 && list.count() != 0) std::abort();
    if (size >= 4 && list.count() > (size - 4) / Node::kRecordSize) std::abort();

    std::vector<uint8_t> again(4 + list.count() * Node::kRecordSize);
    const uint32_t n = list.count();
    again[0] = uint8_t(n);
    again[1] = uint8_t(n >> 8);
    again[2] = uint8_t(n >> 16);
    again[3] = uint8_t(n >> 24);
    for (uint32_t i = 0; i < n; ++i) {
        const Node* node = list.at(i);
        if (node->port == 4672 || node->failures > 255) std::abort();
        node->toBytes(&again[4 + i * Node::kRecordSize]);
    }
    i4_ram_file_class stream(again.data(), int64_t(again.size()), 0);
    NodeList reread;
    reread.loadFrom(stream, context);
    if (reread.count() != n) std::abort();
    for (uint32_t i = 0; i < n; ++i)
        if (!(reread.at(i)->id == list.at(i)->id) || reread.at(i)->ip != list.at(i)->ip) std::abort();
    return 0;
}
