#pragma once
// Bounded reads for the media header readers. Every read is checked against
// the file's size before it is made, so a lying length never seeks past the
// end or allocates more than the file holds; every field is taken from a
// byte range known to lie inside its structure.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "i4min/string/i4_str.h"

class i4_file;

namespace media {

// Reads n bytes at pos into out (resized to n). False, with out empty, when
// the bytes are not all in the file or the read comes up short.
bool readAt(i4_file* file, int64_t pos, int64_t n, std::vector<uint8_t>& out);
// The same into a caller's buffer of n bytes.
bool readAt(i4_file* file, int64_t pos, int64_t n, void* out);

// A view of bytes; reads outside it give 0.
class ByteView {
public:
    ByteView() = default;
    ByteView(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit ByteView(const std::vector<uint8_t>& bytes) : data_(bytes.data()), size_(bytes.size()) {}

    size_t size() const { return size_; }
    const uint8_t* data() const { return data_; }
    bool has(size_t offset, size_t n) const { return offset <= size_ && n <= size_ - offset; }
    uint8_t u8(size_t offset) const { return offset < size_ ? data_[offset] : 0; }
    uint32_t le32(size_t offset) const;
    uint64_t le64(size_t offset) const;
    uint32_t be32(size_t offset) const;
    uint32_t be24(size_t offset) const;
    bool matches(size_t offset, const char* text) const;
    // The bytes from offset on (empty when offset is past the end).
    ByteView from(size_t offset) const;

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// A play length as "%02d:%02d" below one hour, else "%02d:%02d:%02d".
i4_str lengthText(uint64_t seconds);

}  // namespace media
