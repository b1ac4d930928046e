#pragma once
// An MPEG audio file as the importer sees it: the first valid frame header
// within the first 204,800 offsets, an optional Xing header after it and an
// optional ID3v1 record at the end.

#include <cstdint>

#include "i4min/string/i4_str.h"
#include "share/import/Id3v1Tag.h"

class i4_file;

class Mp3File {
public:
    enum OpenResult { kOpened = 0, kNoFile = 2, kNoFrame = 4 };
    // The last offset at which a frame header is looked for.
    static constexpr int64_t kSearchLimit = 204800;

    // Finds the first frame header, the Xing frame count and the ID3v1
    // record. kNoFrame when no valid header starts at an offset from 0 to
    // kSearchLimit with four bytes in the file.
    int open(i4_file* file, const char* path);

    // Whether a 32-bit header word (first byte in the top bits) is a frame
    // header the reader accepts.
    static bool isValidHeader(uint32_t header);

    // kbit/s: from the Xing frame count when there is one, else the header's.
    uint32_t getBitrate() const;
    // Samples per second of the header.
    uint32_t getSampleRate() const;
    // Whole seconds from the file size and the bit rate (0 without one).
    uint32_t getDurationSeconds() const;
    void getDurationText(i4_str& out) const;
    void getTitle(i4_str& out) const { id3_.getTitle(out); }
    void getArtist(i4_str& out) const { id3_.getArtist(out); }
    void getAlbum(i4_str& out) const { id3_.getAlbum(out); }
    void getComment(i4_str& out) const { out = id3_.comment(); }
    const char* getGenreName() const { return id3_.genreName(); }
    // "MPEG 1 Layer III", "MPEG 2.5 Layer I" and so on.
    void getDescription(i4_str& out) const;
    // "stereo", "joint stereo", "dual channel" or "single channel".
    const char* getChannelModeText() const;

    bool hasXing() const { return hasXing_; }
    bool hasId3v1() const { return hasId3v1_; }
    uint32_t xingFrames() const { return xingFrames_; }
    uint32_t header() const { return header_; }
    int64_t headerOffset() const { return headerOffset_; }
    const Id3v1Tag& id3v1() const { return id3_; }
    const i4_str& path() const { return path_; }

private:
    uint32_t version() const { return (header_ >> 19) & 3; }  // 0 v2.5, 2 v2, 3 v1
    uint32_t layer() const { return (header_ >> 17) & 3; }    // 1 III, 2 II, 3 I
    uint32_t samplesPerFrame() const;

    uint32_t header_ = 0;
    int64_t headerOffset_ = 0;
    uint32_t xingFrames_ = 0xFFFFFFFFu;
    Id3v1Tag id3_;
    bool hasXing_ = false;
    bool hasId3v1_ = false;
    i4_str path_;
    int64_t fileSize_ = 0;
};
