/*
 * Decodes audio header blocks into stream values, a vendor text and a list of comments, and passes
 * the comments on as import tags. The parse methods work on bytes in memory; readFlac finds such
 * blocks in a native FLAC file and feeds them to the same methods. Each parser sets only the
 * fields its header carries, so clear must come between two files.
 */
#include "share/import/VorbisTag.h"

#include <algorithm>
#include <cstring>

#include "i4min/file/i4_file.h"
#include "share/records/FileMeta.h"
#include "share/import/ImportTags.h"
#include "share/import/MediaBytes.h"

using media::ByteView;

void VorbisTag::clear() { *this = VorbisTag(); }

// Exceptions, such as a failed allocation for a large block, become false here. Values parsed
// before the failure stay set.
bool VorbisTag::readFlac(i4_file* file) {
    if (file == nullptr) return false;
    try {
        return readFlacBlocks(file);
    } catch (...) {
        return false;
    }
}

bool VorbisTag::readFlacBlocks(i4_file* file) {
    const int64_t size = file->size();
    // Starts after the four-byte "fLaC" marker, which the caller must have checked.
    int64_t p = 4;
    std::vector<uint8_t> block;
    for (;;) {
        uint8_t head[4];
        if (!media::readAt(file, p, 4, head)) return false;
        // The top bit marks the last block, the other seven give the type, and the 24-bit length
        // leaves out these four bytes: 84 00 01 20 is a last block of type 4 with 288 bytes.
        const bool last = (head[0] & 0x80) != 0;
        const int type = head[0] & 0x7F;
        const int64_t length = ByteView(head, sizeof head).be24(1);
        p += 4;
        if (type == 0) {
            if (!media::readAt(file, p, length, block)) return false;
            parseStreamInfo(block.data(), block.size());
        } else if (type == 4) {
            if (!media::readAt(file, p, length, block)) return false;
            parseComments(block.data(), block.size());
            return true;
        }
        p += length;
        if (last || p >= size) return true;
    }
}

void VorbisTag::parseStreamInfo(const uint8_t* data, size_t size) {
    const ByteView b(data, size);
    // 20 bits of sample rate, 3 of channels - 1, 5 of bits - 1, 36 of samples.
    const uint64_t bits = (static_cast<uint64_t>(b.be32(10)) << 32) | b.be32(14);
    // Without the whole packed field the values stay unknown.
    if (b.has(10, 8)) {
        // For 44,100 Hz, stereo and 16 bits the field starts 0A C4 42 F: the top 20 bits are
        // 44100, the next three hold 1 for two channels and the next five hold 15 for 16 bits.
        sampleRate_ = static_cast<uint32_t>(bits >> 44);
        channels_ = static_cast<uint32_t>((bits >> 41) & 7) + 1;
        bitsPerSample_ = static_cast<uint32_t>((bits >> 36) & 31) + 1;
        totalSamples_ = bits & 0xFFFFFFFFFULL;
    }
    // Zeroed first, so a block too short for the digest does not keep an earlier one.
    md5_.fill(0);
    if (b.has(18, 16)) std::memcpy(md5_.data(), data + 18, 16);
}

void VorbisTag::parseVorbisIdHeader(const uint8_t* data, size_t size) {
    // data starts at byte 7 of the packet: channels at packet byte 11 and so on.
    const ByteView b(data, size);
    if (!b.has(4, 1)) return;
    channels_ = b.u8(4);
    sampleRate_ = b.has(5, 4) ? b.le32(5) : 0;
    const uint32_t maximum = b.has(9, 4) ? b.le32(9) : 0;
    const uint32_t nominal = b.has(13, 4) ? b.le32(13) : 0;
    const uint32_t minimum = b.has(17, 4) ? b.le32(17) : 0;
    uint64_t rate = nominal;
    // Without a nominal rate the middle of the limits serves: 192,000 and 128,000 give 160 kbit/s.
    // The sum is taken in 64 bits because two 32-bit rates can overflow.
    if (nominal == 0 && maximum != 0 && minimum != 0) rate = (uint64_t{maximum} + minimum) / 2;
    bitrate_ = static_cast<uint32_t>(rate / 1000);
}

void VorbisTag::parseSpeexHeader(const uint8_t* data, size_t size) {
    const ByteView b(data, size);
    sampleRate_ = b.has(36, 4) ? b.le32(36) : 0;
    channels_ = b.has(48, 4) ? b.le32(48) : 0;
    const uint32_t rate = b.has(52, 4) ? b.le32(52) : 0;
    // -1 is the header's "not given".
    bitrate_ = rate == 0xFFFFFFFFu ? 0 : rate;
}

void VorbisTag::parseComments(const uint8_t* data, size_t size) {
    comments_.clear();
    vendor_.clear();
    const ByteView b(data, size);
    if (!b.has(0, 4)) return;
    const uint32_t vendorLength = b.le32(0);
    size_t at = 4;
    const size_t vendorHere = std::min<size_t>(vendorLength, size - at);
    vendor_.assign(reinterpret_cast<const char*>(data + at), std::min(vendorHere, kMaxVendor));
    vendor_.resize(std::strlen(vendor_.c_str()));
    if (vendorHere < vendorLength) return;
    at += vendorLength;
    if (!b.has(at, 4)) return;
    const uint32_t count = b.le32(at);
    at += 4;
    if (count > kMaxComments) return;
    // Filled apart and moved into comments_ at the end, so an overlong comment leaves the list
    // empty, while a cut-off block keeps the comments before the cut.
    std::vector<Comment> list;
    // Each comment takes at least its four length bytes, so the bytes left bound the reservation
    // whatever count says: 40 bytes reserve at most 10.
    list.reserve(std::min<size_t>(count, (size - at) / 4));
    for (uint32_t i = 0; i < count; ++i) {
        if (!b.has(at, 4)) break;
        const uint32_t length = b.le32(at);
        if (length > kMaxCommentLength) return;  // the whole list goes
        at += 4;
        if (!b.has(at, length)) break;  // keep only comments wholly inside
        Comment c;
        // An empty comment still takes its place in the list, so indexes match the block;
        // getComment answers false for it.
        if (length != 0) {
            c.present = true;
            c.text.assign(reinterpret_cast<const char*>(data + at), length);
        }
        list.push_back(std::move(c));
        at += length;
    }
    comments_ = std::move(list);
}

bool VorbisTag::getComment(uint32_t index, char* key, char* value, size_t bufferSize) const {
    if (bufferSize == 0) return false;
    key[0] = value[0] = '\0';
    if (index >= comments_.size() || !comments_[index].present) return false;
    const char* text = comments_[index].text.c_str();
    const char* eq = std::strchr(text, '=');
    if (eq == nullptr) return false;
    const size_t keyLength = static_cast<size_t>(eq - text);
    const size_t valueLength = std::strlen(eq + 1);
    // Nothing is cut: both lengths are tested before copying, so a refusal leaves both buffers
    // empty. With 256 bytes a key may have 255 characters and a value 254.
    if (keyLength >= bufferSize || valueLength + 1 >= bufferSize) return false;
    std::memcpy(key, text, keyLength);
    key[keyLength] = '\0';
    std::memcpy(value, eq + 1, valueLength + 1);
    return true;
}

void VorbisTag::getMd5(uint8_t out[16]) const { std::memcpy(out, md5_.data(), 16); }

bool VorbisTag::hasMd5() const {
    return std::any_of(md5_.begin(), md5_.end(), [](uint8_t v) { return v != 0; });
}

void VorbisTag::getDurationText(i4_str& out) const {
    if (totalSamples_ == 0 || sampleRate_ == 0) {
        out = "";
        return;
    }
    out = media::lengthText(totalSamples_ / sampleRate_);
}

void VorbisTag::addCommentTags(FileMeta& record) const {
    char key[256];
    char value[256];
    for (uint32_t i = 0; i < commentCount(); ++i) {
        // One size serves for both buffers, so key and value must stay equally large. A comment
        // too long for them is left out whole.
        if (!getComment(i, key, value, sizeof key)) continue;
        if (key[0] == '\0' || value[0] == '\0') continue;
        const i4_str name = commentTagName(key);
        addImportString(record, name.c_str(), value);
    }
}
