// Loads a contact file ("contact.dat": u32 count, then 23-byte node records)
// from the input, through the same reader the booter uses, with the IP block
// list holding 10.0.0.0/8, 128.0.0.0/2 and 1.2.3.4. Whatever loads must hold
// no node on port 4672 and no blocked address, no more nodes than the bytes
// can carry, and write back records that load to the same nodes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dht/node/FlockContext.h"
#include "dht/routing/Node.h"
#include "dht/routing/NodeList.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/memory/i4_byte_order.h"
#include "net/PersistedBlacklist.h"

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

// The block list the client would have loaded from "blacklist.txt".
void blockSomeAddresses()
{
    static constexpr char kList[] = "10.0.0.0/8\n128.0.0.0/2\n1.2.3.4\n";
    theBlacklist.loadText(kList, int64_t(sizeof kList - 1));
    if (theBlacklist.rangeCount() != 3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MemoryFile file;
    static const bool blocked = (blockSomeAddresses(), true);
    (void)blocked;
    FlockContext context;
    context.quiet = true;

    file.fill(data, size);
    NodeList list;
    const bool loaded = list.load(file.path(), context);
    // A damaged file answers false but keeps what was read before the damage.
    if (loaded && list.count() == 0) std::abort();
    if (size < 4 && list.count() != 0) std::abort();
    if (size >= 4 && list.count() > (size - 4) / Node::kRecordSize) std::abort();
    // Kept: every whole record the count covers, in order, less the refused.
    std::vector<const uint8_t*> kept;
    const uint32_t claimed = size >= 4 ? i4_load_le32(data) : 0;
    for (uint64_t i = 0; i < claimed && 4 + (i + 1) * Node::kRecordSize <= size; ++i) {
        const uint8_t* record = data + 4 + i * Node::kRecordSize;
        const uint16_t port = uint16_t(record[20] | record[21] << 8);
        if (port != 4672 && theBlacklist.isAllowed(i4_load_le32(record + 16))) kept.push_back(record);
    }
    if (list.count() != kept.size()) std::abort();
    for (uint32_t i = 0; i < list.count(); ++i)
        if (std::memcmp(list.at(i)->id.data(), kept[i], Hash128::kSize) != 0) std::abort();

    std::vector<uint8_t> again(4 + list.count() * Node::kRecordSize);
    const uint32_t n = list.count();
    again[0] = uint8_t(n);
    again[1] = uint8_t(n >> 8);
    again[2] = uint8_t(n >> 16);
    again[3] = uint8_t(n >> 24);
    for (uint32_t i = 0; i < n; ++i) {
        const Node* node = list.at(i);
        if (node->port == 4672 || node->failures > 255 || !theBlacklist.isAllowed(node->ip)) std::abort();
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
