#pragma once

// Helpers shared by the PartialFile*.cpp files only.

#include <cstdint>
#include <fcntl.h>
#include <mutex>

#include "i4min/file/i4_buffered_file.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/linux/i4_unix_file.h"
#include "core/strings/XMLStringTable.h"
#include "transfer/TransferSettings.h"

namespace partial_file_detail {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr int64_t kBufferedWindow = 256 * 1024;

inline i4_file* openData(const char* path, int flags) {
    i4_file* raw = i4_open(path, flags);
    // Reads only ever come back for what was just written (verification)
    // or for scattered upload ranges: no read-ahead.
    if (auto* file = dynamic_cast<i4_unix_file_class*>(raw)) ::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_RANDOM);
    if (raw == nullptr || !theTransferSettings().bufferFiles) return raw;
    return new i4_buffered_file_class(raw, kBufferedWindow, 0);
}

inline unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Texts of the string table the partial files print, by number.
constexpr int kTextCorruptionFound = 38;
constexpr int kTextAt = 39;
constexpr int kTextCorruptedDownload = 40;
constexpr int kTextCouldNotBeMoved = 41;

inline const char* numbered(int id) {
    const char* text = stringTable().getById(id);
    return text ? text : "";
}

}  // namespace partial_file_detail
