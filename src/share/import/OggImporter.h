#pragma once
// Describes any file that is an Ogg stream of Vorbis, Speex, FLAC or Theora,
// whatever its extension: the headers within the first 65,536 bytes, then
// the granule positions of every page for the length.

#include <cstdint>
#include <vector>

#include "share/import/Importer.h"
#include "share/import/VorbisTag.h"

class OggImporter : public Importer {
public:
    static constexpr int64_t kHeaderLimit = 65536;

    bool import(FileMeta* record, i4_file* file, const char* extension) override;

    enum Kind : uint8_t { kUnknown = 0, kSpeex = 1, kVorbis = 2, kFlac = 3, kTheora = 4 };

private:
    struct Page {
        uint8_t flags = 0;
        uint64_t granule = 0;
        uint32_t serial = 0;
        std::vector<uint8_t> lacing;
        int64_t dataStart = 0;
        int64_t dataSize = 0;
    };
    struct Stream {
        uint32_t serial = 0;
        Kind kind = kUnknown;
        uint32_t packets = 0;
        bool hasFirstGranule = false;
        uint64_t firstGranule = 0;
        uint64_t lastGranule = 0;
        std::vector<uint8_t> partial;  // a packet continued on the next page
    };

    void reset();
    bool readPage(i4_file* file, int64_t& position, Page& page);
    Stream* findStream(uint32_t serial);
    bool handlePacket(Stream& stream, const uint8_t* data, size_t size);
    void parseTheoraId(const uint8_t* data, size_t size);
    double durationSeconds(const Stream& stream) const;

    const char* audioCodec_ = nullptr;
    const char* videoCodec_ = nullptr;
    std::vector<Stream> streams_;
    uint32_t commentHeaders_ = 0;
    VorbisTag tag_;
    float frameRate_ = 0;
    float pixelAspect_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint8_t keyframeShift_ = 0;
};
