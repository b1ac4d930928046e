/*
 * Finds the first plausible MPEG audio frame header near the start of a file and works out bitrate
 * and length from it. open() comes first: it resets the object, stores the header word and file
 * size, then looks for a Xing frame count and an ID3v1 record. The getters decode header_ on
 * demand. With a Xing count the bitrate is an average over the file; without one, the first
 * frame's rate stands for the whole stream, and the duration follows from either.
 */
#include "share/import/Mp3File.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "i4min/file/i4_file.h"
#include "share/import/MediaBytes.h"

namespace {

// kbit/s by index 0-15; 0 and 15 never reach the tables.
constexpr uint16_t kRatesV1[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // Layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // Layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // Layer III
};
// Serves MPEG 2 and 2.5 alike, since getBitrate uses the other table only when version() is 3.
constexpr uint16_t kRatesV2[3][16] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},  // Layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},       // Layer II
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},       // Layer III
};

}  // namespace

// The eleven sync bits can turn up by chance in other data, so reserved values of version, layer,
// sample rate and emphasis are refused too. Bitrate index 0 is refused as well, because it names
// no rate to calculate with.
bool Mp3File::isValidHeader(uint32_t h) {
    if ((h & 0xFFE00000u) != 0xFFE00000u) return false;
    if (((h >> 19) & 3) == 1) return false;
    if (((h >> 17) & 3) == 0) return false;
    const uint32_t rate = (h >> 12) & 15;
    if (rate == 0 || rate == 15) return false;
    if (((h >> 10) & 3) == 3) return false;
    if ((h & 3) == 2) return false;
    return true;
}

int Mp3File::open(i4_file* file, const char* path) {
    *this = Mp3File();
    if (file == nullptr) return kNoFile;
    fileSize_ = file->size();
    path_ = path ? path : "";

    // One read covers every offset searched: the header at the last offset
    // needs four bytes.
    const int64_t want = std::min<int64_t>(fileSize_, kSearchLimit + 4);
    std::vector<uint8_t> head;
    if (want < 4 || !media::readAt(file, 0, want, head)) return kNoFrame;
    const media::ByteView bytes(head);
    bool found = false;
    for (int64_t offset = 0; offset <= kSearchLimit && offset + 4 <= want; ++offset) {
        // The sync starts with a full 0xFF byte, so other offsets are passed over without
        // assembling the word.
        if (head[static_cast<size_t>(offset)] != 0xFF) continue;
        const uint32_t word = bytes.be32(static_cast<size_t>(offset));
        if (isValidHeader(word)) {
            header_ = word;
            headerOffset_ = offset;
            found = true;
            break;
        }
    }
    if (!found) return kNoFrame;

    const bool mono = ((header_ >> 6) & 3) == 3;
    // The Xing block follows the four header bytes and the side information, whose size depends on
    // version and channel mode. For MPEG 1 stereo it begins 36 bytes after the start of the frame.
    const int64_t sideInfo = version() == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    uint8_t xing[12];
    const media::ByteView xingBytes(xing, sizeof xing);
    if (media::readAt(file, headerOffset_ + 4 + sideInfo, 12, xing) && xingBytes.matches(0, "Xing")) {
        hasXing_ = true;
        // Bytes 4 to 7 are big-endian flags, so the lowest bit is in xing[7]; the frame count is
        // present only when it is set.
        if (xing[7] & 1) {
            const uint32_t frames = xingBytes.be32(8);
            // A count of 0 says nothing about the stream.
            if (frames != 0) xingFrames_ = frames;
        }
    }
    hasId3v1_ = id3_.readFrom(file);
    return kOpened;
}

uint32_t Mp3File::getSampleRate() const {
    static constexpr uint32_t kRates[4][3] = {
        {11025, 12000, 8000},  // 2.5
        {0, 0, 0},             // reserved
        {22050, 24000, 16000}, // 2
        {44100, 48000, 32000}, // 1
    };
    const uint32_t index = (header_ >> 10) & 3;
    return index < 3 ? kRates[version()][index] : 0;
}

uint32_t Mp3File::samplesPerFrame() const {
    if (layer() == 3) return 384;
    if (layer() == 1 && version() != 3) return 576;
    return 1152;
}

uint32_t Mp3File::getBitrate() const {
    if (header_ == 0) return 0;
    if (hasXing_ && xingFrames_ != 0xFFFFFFFFu && xingFrames_ != 0) {
        // Bytes per frame times frames per second, in kbit/s.
        const double bytesPerFrame = static_cast<double>(fileSize_) / xingFrames_;
        // 4,180,000 bytes in 10,000 frames make 418 bytes each; at 44100 Hz and 1152 samples per
        // frame that is 128.01, cut to 128. The limit is tested before the cast because converting
        // an out-of-range double is undefined.
        const double kbps = bytesPerFrame * getSampleRate() * 8.0 / samplesPerFrame() / 1000.0;
        return kbps >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(kbps);
    }
    const uint32_t index = (header_ >> 12) & 15;
    const uint32_t layerRow = 3 - layer();  // I -> 0, II -> 1, III -> 2
    if (layerRow > 2) return 0;
    // Index 9 with layer() 1 and version() 3 picks row 2 of the first table, 128 kbit/s.
    return version() == 3 ? kRatesV1[layerRow][index] : kRatesV2[layerRow][index];
}

uint32_t Mp3File::getDurationSeconds() const {
    const uint32_t rate = getBitrate();
    if (rate == 0 || fileSize_ <= 0) return 0;
    // 4,000,000 bytes are 32,000 kbit, which at 128 kbit/s last 250 seconds. Widening to 64 bits
    // first keeps the product from overflowing for large files.
    const uint64_t kbits = static_cast<uint64_t>(fileSize_) * 8 / 1000;
    const uint64_t seconds = kbits / rate;
    return seconds > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds);
}

void Mp3File::getDurationText(i4_str& out) const { out = media::lengthText(getDurationSeconds()); }

void Mp3File::getDescription(i4_str& out) const {
    const double number = version() == 3 ? 1.0 : version() == 2 ? 2.0 : 2.5;
    const uint32_t bits = layer();
    // Repeats the letter I: layer() 1 gives "III", 3 gives "I", and 0 gives an empty text.
    const std::string layerText(bits == 0 ? 0 : 4 - bits, 'I');
    char text[64];
    std::snprintf(text, sizeof text, "MPEG %g Layer %s", number, layerText.c_str());
    out = text;
}

const char* Mp3File::getChannelModeText() const {
    static constexpr const char* kModes[] = {"stereo", "joint stereo", "dual channel", "single channel"};
    // Masking to two bits keeps the index within the four entries.
    return kModes[(header_ >> 6) & 3];
}
