/*
 * Recognises an AVI file by its RIFF signature, collects its stream headers and tags the record
 * with type, format, codec and length. import loads the header list through readHeaderList, and
 * walk steps over its chunks while parseChunk stores them, calling walk again for a nested stream
 * list. Chunk order matters: a stream header decides which stream the format and name chunks after
 * it belong to. The collected headers are members that import clears before it reads a file.
 */
#include "share/import/AVIImporter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/text/TextHelpers.h"
#include "i4min/file/i4_file.h"
#include "share/records/FileMeta.h"
#include "share/import/ImportTags.h"
#include "share/import/MediaBytes.h"

using media::ByteView;
using namespace import_tag;

namespace {

// Lists inside lists deeper than this are stepped over.
constexpr int kMaxDepth = 4;

// Copies the chunk's data, up to its own size and what is present, into a
// zero-filled structure.
template <size_t N>
void copyChunk(std::array<uint8_t, N>& out, const uint8_t* data, size_t available) {
    // Clearing first keeps an earlier stream's bytes out of a shorter chunk: after a 16-byte strh
    // the scale at offset 20 reads 0.
    out.fill(0);
    std::memcpy(out.data(), data, std::min(N, available));
}

std::string chunkName(const uint8_t* data, size_t available, size_t maxLength) {
    const size_t limit = std::min(available, maxLength);
    size_t n = 0;
    while (n < limit && data[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(data), n);
}

}  // namespace

void AVIImporter::reset() {
    mainHeader_.fill(0);
    videoHeader_.fill(0);
    audioHeader_.fill(0);
    videoFormat_.fill(0);
    audioFormat_.fill(0);
    videoName_.clear();
    audioName_.clear();
    current_ = Current::None;
}

// The offsets count from the start of the strh body, whose first four bytes are the stream type.
uint32_t AVIImporter::videoHandler() const { return ByteView(videoHeader_.data(), videoHeader_.size()).le32(4); }
uint32_t AVIImporter::videoScale() const { return ByteView(videoHeader_.data(), videoHeader_.size()).le32(20); }
uint32_t AVIImporter::videoRate() const { return ByteView(videoHeader_.data(), videoHeader_.size()).le32(24); }
uint32_t AVIImporter::videoLength() const { return ByteView(videoHeader_.data(), videoHeader_.size()).le32(32); }

bool AVIImporter::import(FileMeta* record, i4_file* file, const char* extension) {
    if (record == nullptr || extension == nullptr) return false;
    // The comparison is exact, so the extension must come in lower case and without a dot.
    if (std::strcmp(extension, "avi") != 0 && std::strcmp(extension, "divx") != 0) return false;
    reset();
    if (file == nullptr) return false;
    uint8_t riff[12];
    // readHeaderList starts from file->tell(), so the position must stand at 12, just past these
    // bytes, when it is called.
    if (!media::readAt(file, 0, 12, riff)) return false;
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "AVI ", 4) != 0) return false;
    // Tags are added only after this succeeds, so a refused file leaves the record untouched.
    if (!readHeaderList(file)) return false;

    addTypeTag(*record, kTypeVideo);
    addFormatTag(*record, extension);
    if (videoHeader_[4] != 0) {
        // The fifth byte stays zero and ends the string, since the four handler bytes carry no
        // terminator.
        char codec[5] = {};
        std::memcpy(codec, videoHeader_.data() + 4, 4);
        addImportString(*record, kCodec, codec);
    }
    uint64_t ms = 0;
    // A scale or rate of 0 leaves the length at 0 instead of dividing by zero. Rate 50, scale 2
    // and 250 frames give 25 per second, hence 10000 ms.
    if (videoScale() != 0) {
        const double fps = static_cast<double>(videoRate()) / videoScale();
        if (fps != 0) {
            const double value = videoLength() / fps * 1000.0;
            // Extreme header values can exceed what a signed 64-bit count holds, so the limit is
            // tested before the cast.
            ms = value >= 9.2e18 ? 0 : static_cast<uint64_t>(value);
        }
    }
    i4_str length;
    formatDuration(static_cast<int64_t>(ms), 6, length);
    addImportString(*record, kLength, length.c_str(), true);
    return true;
}

bool AVIImporter::readHeaderList(i4_file* file) {
    if (file == nullptr) return false;
    const int64_t start = file->tell();
    uint8_t head[12];
    if (!media::readAt(file, start, 12, head)) return false;
    const ByteView b(head, sizeof head);
    if (!b.matches(0, "LIST") || !b.matches(8, "hdrl")) return false;
    const uint32_t listSize = b.le32(4);
    // The list type is part of the size; the rest must be in the file.
    if (listSize < 4) return false;
    const int64_t rest = int64_t{listSize} - 4;
    if (rest > file->size() - (start + 12)) return false;
    std::vector<uint8_t> data;
    if (!media::readAt(file, start + 12, std::min(rest, kMaxHeaderList), data)) return false;
    return walk(data.data(), data.size(), 0);
}

bool AVIImporter::walk(const uint8_t* data, size_t size, int depth) {
    size_t at = 0;
    while (at < size) {
        const int64_t step = parseChunk(data + at, size - at, depth);
        if (step < 0) return false;
        // Comparing with what is left, before adding, keeps the offset inside the data even when
        // the last chunk claims more than is present.
        if (step == 0 || static_cast<uint64_t>(step) >= size - at) break;
        at += static_cast<size_t>(step);
    }
    return true;
}

int64_t AVIImporter::parseChunk(const uint8_t* data, size_t end, int depth) {
    const ByteView b(data, end);
    if (!b.has(0, 8)) return 0;
    const uint32_t rawSize = b.le32(4);
    // A size of 2^31 or more ends the walk without failing the file.
    if (static_cast<int32_t>(rawSize) < 0) return 0;
    const size_t size = rawSize;
    const uint8_t* body = data + 8;
    const size_t available = std::min(size, end - 8);
    // RIFF pads odd chunks to an even length: size 5 gives a step of 8 + 5 + 1 = 14.
    const int64_t step = 8 + static_cast<int64_t>(size) + static_cast<int64_t>(size & 1);

    if (b.matches(0, "avih")) {
        // The declared size is tested, and -1 passes up through each walk until import refuses the
        // file.
        if (size != kMainHeaderSize) {
            std::fputs("AVI header not correct size!\n", stdout);
            std::fflush(stdout);
            return -1;
        }
        copyChunk(mainHeader_, body, available);
    } else if (b.matches(0, "LIST")) {
        if (available >= 4 && std::memcmp(body, "strl", 4) == 0 && depth < kMaxDepth) {
            // The list type takes the first four bytes of the body, so the nested chunks start
            // after it.
            if (!walk(body + 4, available - 4, depth + 1)) return -1;
        }
    } else if (b.matches(0, "strh")) {
        if (available >= 4 && std::memcmp(body, "vids", 4) == 0) {
            // A later video stream replaces an earlier one.
            copyChunk(videoHeader_, body, available);
            current_ = Current::Video;
        } else if (available >= 4 && std::memcmp(body, "auds", 4) == 0) {
            copyChunk(audioHeader_, body, available);
            current_ = Current::Audio;
        } else {
            // Keeps the format and name of another kind of stream from overwriting those of the
            // stream before it.
            current_ = Current::None;
        }
    } else if (b.matches(0, "strf")) {
        if (current_ == Current::Video) copyChunk(videoFormat_, body, available);
        if (current_ == Current::Audio) copyChunk(audioFormat_, body, available);
    } else if (b.matches(0, "strn")) {
        if (current_ == Current::Video) videoName_ = chunkName(body, available, kMaxStreamName);
        if (current_ == Current::Audio) audioName_ = chunkName(body, available, kMaxStreamName);
    } else {
        // An unknown chunk ends only the walk at its own level; the walk around it goes on after
        // the enclosing list.
        return 0;
    }
    return step;
}
