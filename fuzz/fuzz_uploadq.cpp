// Reads the input as an upload queue file ("uploadq.dat") with the clock
// fixed at the time the seeds carry. Whatever loads must stay within the
// waiting cap and the records the bytes can hold, save again, and read back
// to the same queue.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <cstdlib>
#include <string>

#include "FuzzScratch.h"
#include "core/ui/AppUI.h"
#include "transfer/upload/UploadQueue.h"

namespace {

constexpr int64_t kNow = 1'800'000'000;  // the time field of the seeds

struct Scratch {
    Scratch() {
        const std::string& base = fuzzScratchDir("uploadq");
        input = base + "/uploadq.dat";
        again = base + "/again.dat";
    }
    std::string input, again;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    std::ofstream(scratch.input, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    UploadQueue queue;
    queue.now = [] { return kNow; };
    int64_t handed = 0;
    queue.load(scratch.input.c_str(), [&](const UserMeta&, const Hash128&) { ++handed; });
    const int32_t waiting = queue.waitingCount();
    if (waiting < 0 || waiting > UploadQueue::kMaxWaiting) std::abort();
    // Every record takes at least its fixed bytes after the 12-byte head.
    if (handed > static_cast<int64_t>(size) / UploadQueue::kRecordFixed) std::abort();
    if (waiting > handed) std::abort();

    // What was loaded saves and reads back whole (the limit is far above it).
    queue.setServedCount(UploadQueue::kMaxWaiting);
    if (!queue.save(scratch.again.c_str(), {}, 0)) std::abort();
    UploadQueue back;
    back.now = [] { return kNow; };
    if (!back.load(scratch.again.c_str(), nullptr)) std::abort();
    if (back.waitingCount() != waiting || back.entryCount() != queue.entryCount()) std::abort();
    ::unlink(scratch.again.c_str());
    return 0;
}
