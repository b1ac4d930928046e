/*
 * Numbers sources at construction from one shared counter.
 */
#include "transfer/sources/FileSourceInterface.h"

#include <atomic>

namespace {
// Starts at 1, since slotTakenFrom's 0 means the crumb table.
std::atomic<uint64_t> nextSourceId{1};
}  // namespace

FileSourceInterface::FileSourceInterface() : id_(nextSourceId.fetch_add(1, std::memory_order_relaxed)) {}
