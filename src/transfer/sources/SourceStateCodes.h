#pragma once
// The state codes of a download's sources (FileSourceInterface::getStateCode),
// shared by the sources' states and by the download that reads them.

#include <cstdint>

// State codes (the display text is string 78 + code).
namespace fss {
constexpr uint32_t kUnasked = 0;
constexpr uint32_t kWaitForConnection = 1;
constexpr uint32_t kWaitForChunksBQ = 2;
constexpr uint32_t kOnQueue = 3;
constexpr uint32_t kWaitForChunks = 4;
constexpr uint32_t kTransferring = 5;
constexpr uint32_t kBadSource = 6;
constexpr uint32_t kGone = 7;
constexpr uint32_t kNoNeededParts = 8;
constexpr uint32_t kPaused = 11;
}  // namespace fss
