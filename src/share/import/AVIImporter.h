#pragma once
// Describes avi and divx files from the header list of their RIFF AVI
// header: video, with the video stream's codec and the length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "share/import/Importer.h"

class AVIImporter : public Importer {
public:
    static constexpr size_t kMainHeaderSize = 56;
    static constexpr size_t kStreamHeaderSize = 64;
    static constexpr size_t kVideoFormatSize = 40;
    static constexpr size_t kAudioFormatSize = 20;
    static constexpr size_t kMaxStreamName = 1023;
    // The header list of a real file takes a few kilobytes; of a longer one
    // only this much is read (the headers stand at its start), so a lying
    // list size never makes the reader hold the whole file.
    static constexpr int64_t kMaxHeaderList = 1 << 20;

    bool import(FileMeta* record, i4_file* file, const char* extension) override;

    // Reads the "LIST" ... "hdrl" list at the file's position (at most
    // kMaxHeaderList bytes of it; the whole list must be in the file) and
    // walks it.
    bool readHeaderList(i4_file* file);
    // One chunk at data (end bytes left): the bytes to step over, 0 when the
    // walk ends here, -1 on failure.
    int64_t parseChunk(const uint8_t* data, size_t end, int depth = 0);

    // The video stream header's fields.
    uint32_t videoHandler() const;
    uint32_t videoScale() const;
    uint32_t videoRate() const;
    uint32_t videoLength() const;
    const std::string& videoName() const { return videoName_; }
    const std::string& audioName() const { return audioName_; }

private:
    enum class Current { None, Video, Audio };
    void reset();
    bool walk(const uint8_t* data, size_t size, int depth);

    std::array<uint8_t, kMainHeaderSize> mainHeader_{};
    std::array<uint8_t, kStreamHeaderSize> videoHeader_{};
    std::array<uint8_t, kStreamHeaderSize> audioHeader_{};
    std::array<uint8_t, kVideoFormatSize> videoFormat_{};
    std::array<uint8_t, kAudioFormatSize> audioFormat_{};
    std::string videoName_;
    std::string audioName_;
    Current current_ = Current::None;
};
