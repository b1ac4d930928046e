/*
 * Stores bits in an owned heap buffer and converts them to and from bytes, text and the stream
 * form. The code relies on bits_ being null exactly when count_ is 0, which lets the bit loops
 * index without a null check. Operations that replace the buffer build the new one first and
 * release the old one last, so a failure on the way leaves the array intact.
 */
#include "core/bits/boolarray.h"

#include <cstring>
#include <memory>

#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/time/i4_time.h"

namespace {

constexpr const char* kSource = "core/bits/boolarray";

// 7 bits take 1 byte, 8 and 9 bits take 2. The stream form stores this many bytes, so another
// rounding would change the format.
size_t bufferSize(uint32_t n) { return (n >> 3) + 1; }

// A zero-filled buffer for n bits; null for 0. Refuses counts that the
// 16-bit count of the stream form cannot hold.
unsigned char* newBits(uint32_t n) {
    if (n > boolarray::kMaxBits) I4_RAISE(kSource, "boolarray too large (%u bits)", n);
    if (n == 0) return nullptr;
    // The trailing () zeroes the buffer; callers depend on that for clear bits.
    return new unsigned char[bufferSize(n)]();
}

}  // namespace

boolarray::boolarray() = default;

boolarray::boolarray(uint32_t n) : count_(n), bits_(newBits(n)) {}

// The member defaults make this an empty array first, so the release inside assign deletes null.
boolarray::boolarray(const boolarray& other) { assign(&other); }

boolarray& boolarray::operator=(const boolarray& other) {
    if (this != &other) assign(&other);
    return *this;
}

boolarray::boolarray(boolarray&& other) noexcept : count_(other.count_), bits_(other.bits_) {
    // The source is emptied so that its destructor does not free the buffer now owned here.
    other.count_ = 0;
    other.bits_ = nullptr;
}

boolarray& boolarray::operator=(boolarray&& other) noexcept {
    // Without this test a self-move would release the very buffer it is about to take.
    if (this != &other) {
        release();
        count_ = other.count_;
        bits_ = other.bits_;
        other.count_ = 0;
        other.bits_ = nullptr;
    }
    return *this;
}

boolarray::~boolarray() { release(); }

void boolarray::release() {
    delete[] bits_;
    bits_ = nullptr;
    count_ = 0;
}

void boolarray::boolarrayFromBytes(const void* bytes, uint32_t n) {
    unsigned char* bits = newBits(n);
    const auto* in = static_cast<const unsigned char*>(bytes);
    // Null input gives n clear bits. Otherwise a nonzero in[10], for example, sets mask 4 in byte
    // 1.
    if (in)
        for (uint32_t i = 0; i < n; ++i)
            if (in[i]) bits[i >> 3] |= static_cast<unsigned char>(1u << (i & 7));
    release();
    count_ = n;
    bits_ = bits;
}

void boolarray::assign(const boolarray* other) {
    if (!other) {
        if (bits_) std::memset(bits_, 0, bufferSize(count_));
        return;
    }
    if (other == this) return;
    unsigned char* bits = nullptr;
    if (other->bits_) {
        // Allocated before release, so a failed allocation leaves the old contents in place.
        bits = new unsigned char[bufferSize(other->count_)];
        std::memcpy(bits, other->bits_, bufferSize(other->count_));
    }
    release();
    count_ = bits ? other->count_ : 0;
    bits_ = bits;
}

void boolarray::resize(uint32_t n) {
    unsigned char* bits = newBits(n);
    release();
    count_ = n;
    bits_ = bits;
}

bool boolarray::get(uint32_t i) const {
    // An empty array fails this test for every i, so bits_ is never null below.
    if (i >= count_) I4_RAISE(kSource, "boolarray out of bounds");
    return (bits_[i >> 3] >> (i & 7)) & 1;
}

void boolarray::set(uint32_t i, bool value) {
    if (i >= count_) I4_RAISE(kSource, "boolarray out of bounds");
    const unsigned char mask = static_cast<unsigned char>(1u << (i & 7));
    if (value)
        bits_[i >> 3] |= mask;
    else
        bits_[i >> 3] &= static_cast<unsigned char>(~mask);
}

void boolarray::fill(bool value) {
    if (bits_) std::memset(bits_, value ? 0xFF : 0x00, bufferSize(count_));
}

bool boolarray::allEqual(bool value) const {
    // Compares bit by bit because spare bits of the last byte may differ from the counted ones,
    // for instance after fill(true) and a set of each counted bit to false.
    for (uint32_t i = 0; i < count_; ++i)
        if (((bits_[i >> 3] >> (i & 7)) & 1) != (value ? 1 : 0)) return false;
    return true;
}

char* boolarray::toText(char* buffer, size_t maximum) const {
    if (!buffer) return buffer;
    // The text is cut at the smaller length, so the terminator lands at index maximum at the
    // latest.
    const size_t n = maximum < count_ ? maximum : count_;
    for (size_t i = 0; i < n; ++i) buffer[i] = ((bits_[i >> 3] >> (i & 7)) & 1) ? '1' : '0';
    buffer[n] = '\0';
    return buffer;
}

void boolarray::randomize() {
    for (uint32_t i = 0; i < count_; ++i) set(i, i4_random(2) != 0);
}

// Must agree with write: two count bytes plus the buffer. 16 bits give 3 + 2 = 5.
size_t boolarray::serializedSize() const { return bits_ ? bufferSize(count_) + 2 : 2; }

void boolarray::write(i4_file* stream) const {
    // count_ never exceeds kMaxBits, so the 16-bit field holds it whole.
    const unsigned char header[2] = {static_cast<unsigned char>(count_ & 0xFF),
                                     static_cast<unsigned char>(count_ >> 8)};
    stream->write(header, sizeof header);
    if (bits_) stream->write(bits_, bufferSize(count_));
}

void boolarray::read(i4_file* stream) {
    const uint32_t n = stream->read_16();
    // Read into a new buffer first, so a short read leaves the array as it was.
    std::unique_ptr<unsigned char[]> bits;
    if (n != 0) {
        bits.reset(new unsigned char[bufferSize(n)]());
        stream->readAll(bits.get(), bufferSize(n));
    }
    release();
    count_ = n;
    // Ownership passes from the unique_ptr to the array; until here the unique_ptr frees the
    // buffer if readAll raises.
    bits_ = bits.release();
}
