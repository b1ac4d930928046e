#include "app/MemoryTrim.h"

#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

size_t allocatorFreeBytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    return mallinfo2().fordblks;
#else
    return 0;
#endif
}

void trimAllocator() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace

MemoryTrim::MemoryTrim() : MemoryTrim(&allocatorFreeBytes, &trimAllocator) {}

MemoryTrim::MemoryTrim(FreeBytes freeBytes, Trim trim) : freeBytes_(std::move(freeBytes)), trim_(std::move(trim)) {}

bool MemoryTrim::doTask(int32_t elapsedMs) {
    if (elapsedMs > 0) sinceCheckMs_ += elapsedMs;
    if (sinceCheckMs_ < kIntervalMs) return false;
    sinceCheckMs_ = 0;
    if (freeBytes_() <= kFreeBytes) return false;
    trim_();
    ++trims_;
    return false;
}
