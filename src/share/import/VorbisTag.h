#pragma once
// The description of one audio stream read from FLAC, Vorbis, Speex and
// Ogg FLAC headers: stream values, vendor text and the comments of a Vorbis
// comment block.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "i4min/string/i4_str.h"

class FileMeta;
class i4_file;

class VorbisTag {
public:
    static constexpr uint32_t kMaxComments = 1500;
    static constexpr uint32_t kMaxCommentLength = 0x100000;
    static constexpr size_t kMaxVendor = 127;

    virtual ~VorbisTag() = default;

    // Back to an empty description.
    void clear();

    // Native FLAC metadata after "fLaC": stream information, and the comment
    // block, where reading stops. False on a block that runs past the file.
    bool readFlac(i4_file* file);
    // The 34 bytes of a STREAMINFO block (a shorter block leaves the missing
    // values 0).
    void parseStreamInfo(const uint8_t* data, size_t size);
    // A Vorbis identification header from byte 7 of its packet.
    void parseVorbisIdHeader(const uint8_t* data, size_t size);
    // A Speex header packet.
    void parseSpeexHeader(const uint8_t* data, size_t size);
    // A Vorbis comment block: vendor, count, comments. Only comments wholly
    // inside the block are kept; over the limits, none.
    void parseComments(const uint8_t* data, size_t size);

    void getVendor(i4_str& out) const { out = vendor_.c_str(); }
    // The key and value of a comment, each cut to fit bufferSize bytes with
    // its NUL; false for a null entry, one without '=', a key of bufferSize
    // characters or more or a value of bufferSize - 1 or more.
    bool getComment(uint32_t index, char* key, char* value, size_t bufferSize) const;
    // 16 bytes, all zero when the file gives none.
    void getMd5(uint8_t out[16]) const;
    bool hasMd5() const;
    // "" unless both the total samples and the sample rate are known.
    void getDurationText(i4_str& out) const;

    // Adds a string tag per usable comment (key capitalised).
    void addCommentTags(FileMeta& record) const;

    uint32_t commentCount() const { return static_cast<uint32_t>(comments_.size()); }
    uint32_t sampleRate() const { return sampleRate_; }
    uint32_t channels() const { return channels_; }
    uint32_t bitsPerSample() const { return bitsPerSample_; }
    uint32_t bitrate() const { return bitrate_; }
    uint64_t totalSamples() const { return totalSamples_; }

private:
    bool readFlacBlocks(i4_file* file);

    struct Comment {
        bool present = false;
        std::string text;
    };
    std::vector<Comment> comments_;
    uint32_t sampleRate_ = 0;
    uint32_t channels_ = 0;
    uint32_t bitsPerSample_ = 0;
    uint32_t bitrate_ = 0;
    uint64_t totalSamples_ = 0;
    std::string vendor_;
    std::array<uint8_t, 16> md5_{};
};
