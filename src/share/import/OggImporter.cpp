/*
 * Walks the pages of an Ogg file and turns its headers into import tags. Near the start of the
 * file, packets are put together from page segments, stream by stream, and given to handlePacket,
 * which picks the codec from a stream's first packet and fills the one tag_ that the streams
 * share. Once the comment headers number as many as the streams, only page headers are read, to
 * learn each stream's last granule position. durationSeconds turns that into seconds, and the
 * longest stream gives the length.
 */
#include "share/import/OggImporter.h"

#include <algorithm>
#include <cstring>

#include "i4min/file/i4_file.h"
#include "share/records/FileMeta.h"
#include "share/import/ImportTags.h"
#include "share/import/MediaBytes.h"

using media::ByteView;
using namespace import_tag;

namespace {

// In Ogg this value marks a page on which no packet ends. It holds no position, so both phases
// pass over it.
constexpr uint64_t kNoGranule = ~uint64_t{0};
// 2^64: the first number of seconds a uint64_t cannot hold.
constexpr double kSecondsLimit = 18446744073709551616.0;

}  // namespace

void OggImporter::reset() {
    audioCodec_ = nullptr;
    videoCodec_ = nullptr;
    streams_.clear();
    commentHeaders_ = 0;
    tag_.clear();
    frameRate_ = 0;
    pixelAspect_ = 0;
    width_ = 0;
    height_ = 0;
    keyframeShift_ = 0;
}

// On success position stands at the page's data, not at the next page: the caller adds dataSize,
// which lets the granule phase skip the data unread. On failure position is unchanged.
bool OggImporter::readPage(i4_file* file, int64_t& position, Page& page) {
    uint8_t head[27];
    if (!media::readAt(file, position, 27, head)) return false;
    const ByteView b(head, sizeof head);
    if (!b.matches(0, "OggS") || head[4] != 0) return false;
    page.flags = head[5];
    page.granule = b.le64(6);
    page.serial = b.le32(14);
    const int segments = head[26];
    if (!media::readAt(file, position + 27, segments, page.lacing)) return false;
    position += 27 + segments;
    page.dataStart = position;
    page.dataSize = 0;
    for (uint8_t v : page.lacing) page.dataSize += v;
    return true;
}

OggImporter::Stream* OggImporter::findStream(uint32_t serial) {
    for (Stream& s : streams_)
        if (s.serial == serial) return &s;
    return nullptr;
}

bool OggImporter::import(FileMeta* record, i4_file* file, const char* /*extension*/) {
    reset();
    if (record == nullptr || file == nullptr) return false;
    int64_t position = 0;
    Page page;
    if (!readPage(file, position, page)) return false;

    // Header phase.
    std::vector<uint8_t> data;
    while (position < kHeaderLimit) {
        // Tested before the page in hand is used, so that page is left for the granule phase,
        // which starts with it.
        if (!streams_.empty() && commentHeaders_ >= streams_.size()) break;
        Stream* stream = findStream(page.serial);
        if (stream == nullptr) {
            streams_.emplace_back();
            stream = &streams_.back();
            stream->serial = page.serial;
        }
        // Header pages normally carry granule 0 and leave firstGranule at 0; another value here
        // becomes the start that durationSeconds subtracts.
        if (!stream->hasFirstGranule && page.granule != 0 && page.granule != kNoGranule) {
            stream->hasFirstGranule = true;
            stream->firstGranule = page.granule;
        }
        if (!media::readAt(file, page.dataStart, page.dataSize, data)) return false;
        position = page.dataStart + page.dataSize;
        // A page that does not continue a packet drops any unfinished one.
        if ((page.flags & 1) == 0) stream->partial.clear();
        size_t at = 0;
        for (uint8_t lacing : page.lacing) {
            stream->partial.insert(stream->partial.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                                   data.begin() + static_cast<std::ptrdiff_t>(at + lacing));
            at += lacing;
            // A segment below 255 ends the packet: 600 bytes are laced 255, 255, 90 and 510 bytes
            // 255, 255, 0. A page whose last segment is 255 leaves the bytes in partial for the
            // stream's next page.
            if (lacing < 255) {
                std::vector<uint8_t> packet;
                packet.swap(stream->partial);
                if (!handlePacket(*stream, packet.data(), packet.size())) return false;
            }
        }
        if (!readPage(file, position, page)) return false;
    }
    if (streams_.empty() || commentHeaders_ < streams_.size()) return false;
    if (audioCodec_ == nullptr && videoCodec_ == nullptr) return false;
    for (Stream& s : streams_) s.partial.clear();

    // Granule phase: the page in hand, then every page to the end.
    for (;;) {
        if (Stream* stream = findStream(page.serial); stream != nullptr && page.granule != kNoGranule)
            stream->lastGranule = page.granule;
        position = page.dataStart + page.dataSize;
        // A failed read ends the walk without an error, as the end of the file does; in the header
        // phase it fails the import.
        if (!readPage(file, position, page)) break;
    }

    double longest = 0;
    for (const Stream& s : streams_) longest = std::max(longest, durationSeconds(s));
    // A length past what 64 bits of seconds hold comes from a lying granule
    // position: no length then.
    if (longest >= 1 && longest < kSecondsLimit)
        addImportString(*record, kLength, media::lengthText(static_cast<uint64_t>(longest)).c_str());

    // With both codecs present the file counts as video, and the audio values are not written.
    if (videoCodec_ != nullptr) {
        addTypeTag(*record, kTypeVideo);
        addFormatTag(*record, videoCodec_);
        tag_.addCommentTags(*record);
        addImportInt(*record, kWidth, static_cast<int32_t>(width_));
        addImportInt(*record, kHeight, static_cast<int32_t>(height_));
        if (frameRate_ > 0) addImportFloat(*record, kFramerate, frameRate_);
    } else {
        addTypeTag(*record, kTypeAudio);
        addFormatTag(*record, audioCodec_);
        tag_.addCommentTags(*record);
        addImportInt(*record, kNumChannels, static_cast<int32_t>(tag_.channels()));
        addImportInt(*record, kSampleRate, static_cast<int32_t>(tag_.sampleRate()));
        addImportInt(*record, kBitsPerSample, static_cast<int32_t>(tag_.bitsPerSample()));
        addImportInt(*record, kBitrate, static_cast<int32_t>(tag_.bitrate()));
    }
    return true;
}

bool OggImporter::handlePacket(Stream& stream, const uint8_t* data, size_t size) {
    const ByteView b(data, size);
    const uint32_t n = stream.packets++;
    if (n == 0) {
        if (size > 6 && b.matches(1, "vorbis")) {
            stream.kind = kVorbis;
            audioCodec_ = "vorbis";
        } else if (size > 7 && b.matches(0, "Speex   ")) {
            stream.kind = kSpeex;
            audioCodec_ = "speex";
        } else if (size > 12 && b.u8(0) == 0x7F && b.matches(1, "FLAC") && b.matches(9, "fLaC")) {
            stream.kind = kFlac;
            audioCodec_ = "flac";
        } else if (size > 6 && b.matches(1, "theora")) {
            stream.kind = kTheora;
            videoCodec_ = "theora";
        } else {
            // One stream of another kind fails the whole import, even beside streams that are
            // known.
            return false;
        }
    }
    switch (stream.kind) {
    case kVorbis:
        if (n == 0) {
            const ByteView rest = b.from(7);
            tag_.parseVorbisIdHeader(rest.data(), rest.size());
        } else if (n == 1) {
            const ByteView rest = b.from(7);
            tag_.parseComments(rest.data(), rest.size());
            ++commentHeaders_;
        }
        break;
    case kSpeex:
        if (n == 0) {
            tag_.parseSpeexHeader(data, size);
        } else if (n == 1) {
            tag_.parseComments(data, size);
            ++commentHeaders_;
        }
        break;
    case kFlac:
        if (n == 0) {
            // The first Ogg FLAC packet holds 0x7F, "FLAC", two version bytes, a two-byte header
            // count, "fLaC" at 9, a block header at 13 and the stream information at 17. The low
            // seven bits of byte 13 are the block type, 0 for stream information.
            if ((b.u8(13) & 0x7F) == 0) {
                const ByteView rest = b.from(17);
                tag_.parseStreamInfo(rest.data(), rest.size());
            }
        } else if (n == 1) {
            if ((b.u8(0) & 0x7F) == 4) {
                const ByteView rest = b.from(4);
                tag_.parseComments(rest.data(), rest.size());
                ++commentHeaders_;
            }
        }
        break;
    case kTheora:
        // Theora header packets have the top bit of the first byte set, so video data is passed
        // over here. The type byte, not the packet's number, tells the headers apart.
        if (size == 0 || (data[0] & 0x80) == 0) break;
        if (data[0] == 0x80) {
            parseTheoraId(data, size);
        } else if (data[0] == 0x81) {
            const ByteView rest = b.from(7);
            tag_.parseComments(rest.data(), rest.size());
            ++commentHeaders_;
        }
        break;
    case kUnknown:
        break;
    }
    return true;
}

void OggImporter::parseTheoraId(const uint8_t* data, size_t size) {
    const ByteView b(data, size);
    // Version 3.2 with any revision.
    if (!b.has(0, 42) || b.u8(7) != 3 || b.u8(8) != 2) return;
    width_ = b.be24(14);
    height_ = b.be24(17);
    const uint32_t frn = b.be32(22);
    const uint32_t frd = b.be32(26);
    frameRate_ = frd == 0 ? 0.0f : static_cast<float>(static_cast<double>(frn) / frd);
    uint32_t parn = b.be24(30);
    uint32_t pard = b.be24(33);
    if (parn == 0 || pard == 0) parn = pard = 1;
    pixelAspect_ = static_cast<float>(static_cast<double>(parn) / pard);
    // The shift is five bits across two bytes, the low two of byte 40 and the top three of byte
    // 41: 0x00 and 0xC0 give 6.
    keyframeShift_ = static_cast<uint8_t>(((b.u8(40) & 3) << 3) | (b.u8(41) >> 5));
}

double OggImporter::durationSeconds(const Stream& s) const {
    switch (s.kind) {
    case kVorbis:
    case kSpeex:
    case kFlac:
        // The second test keeps the unsigned subtraction from wrapping, for instance when no page
        // after the headers set lastGranule.
        if (tag_.sampleRate() == 0 || s.lastGranule < s.firstGranule) return 0;
        return static_cast<double>(s.lastGranule - s.firstGranule) / tag_.sampleRate();
    case kTheora: {
        const uint64_t g = s.lastGranule;
        if (g == 0 || !(frameRate_ > 0) || keyframeShift_ == 0) return 0;
        const unsigned shift = keyframeShift_;
        // A Theora granule holds the key frame's number above the shift and the frames since then
        // below it. With shift 6, granule 6420 is 100 and 20, so 120 frames, or 4.8 seconds at 25
        // frames per second.
        const uint64_t frames = (g >> shift) + (g - ((g >> shift) << shift));
        return static_cast<double>(frames) / frameRate_;
    }
    case kUnknown:
        break;
    }
    return 0;
}
