/*
 * Keeps media parsing inside the bytes that exist. readAt checks the range against the file size,
 * then delivers all n bytes or fails. The integer getters of ByteView go through u8, so a field
 * cut off by the end reads as if padded with zeros; callers who must tell the difference need
 * has() or matches().
 */
#include "share/import/MediaBytes.h"

#include <cstdio>
#include <cstring>

#include "i4min/file/i4_file.h"

namespace media {

bool readAt(i4_file* file, int64_t pos, int64_t n, void* out) {
    if (file == nullptr || pos < 0 || n < 0) return false;
    const int64_t size = file->size();
    // Subtracting avoids the overflow that pos + n could cause: with size 100 and pos 90, an n of
    // 20 exceeds the 10 left.
    if (pos > size || n > size - pos) return false;
    if (n == 0) return true;
    if (file->seek(pos) != pos) return false;
    return file->read(out, n) == n;
}

bool readAt(i4_file* file, int64_t pos, int64_t n, std::vector<uint8_t>& out) {
    out.clear();
    if (file == nullptr || pos < 0 || n < 0) return false;
    const int64_t size = file->size();
    // The inner readAt repeats this check, but resize must not see an unchecked n.
    if (pos > size || n > size - pos) return false;
    out.resize(static_cast<size_t>(n));
    if (!readAt(file, pos, n, out.data())) {
        out.clear();
        return false;
    }
    return true;
}

uint32_t ByteView::le32(size_t offset) const {
    uint32_t v = 0;
    // Goes from the last byte to the first: 01 02 00 00 gives 0x0201, or 513.
    for (int i = 3; i >= 0; --i) v = (v << 8) | u8(offset + static_cast<size_t>(i));
    return v;
}

uint64_t ByteView::le64(size_t offset) const {
    return static_cast<uint64_t>(le32(offset)) | (static_cast<uint64_t>(le32(offset + 4)) << 32);
}

uint32_t ByteView::be32(size_t offset) const {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | u8(offset + i);
    return v;
}

uint32_t ByteView::be24(size_t offset) const {
    uint32_t v = 0;
    for (size_t i = 0; i < 3; ++i) v = (v << 8) | u8(offset + i);
    return v;
}

bool ByteView::matches(size_t offset, const char* text) const {
    const size_t n = std::strlen(text);
    return has(offset, n) && std::memcmp(data_ + offset, text, n) == 0;
}

ByteView ByteView::from(size_t offset) const {
    if (offset >= size_) return ByteView();
    return ByteView(data_ + offset, size_ - offset);
}

i4_str lengthText(uint64_t seconds) {
    char text[48];
    const unsigned long long hours = seconds / 3600;
    // 3725 seconds split into 1, 2 and 5, giving "01:02:05"; 125 seconds give "02:05".
    const unsigned long long minutes = (seconds / 60) % 60;
    const unsigned long long rest = seconds % 60;
    if (hours == 0)
        std::snprintf(text, sizeof text, "%02llu:%02llu", minutes, rest);
    else
        std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", hours, minutes, rest);
    return i4_str(text);
}

}  // namespace media
