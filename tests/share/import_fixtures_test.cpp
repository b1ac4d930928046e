// The media importers over small files made by Debian's encoders
// (fixtures/make_fixtures.sh), checked against what ffprobe recorded of
// them, and the whole importer list over the same files.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "MediaTestKit.h"
#include "share/import/ImportMaster.h"
#include "share/import/ImportTags.h"
#include "share/import/AVIImporter.h"
#include "share/import/FlacImporter.h"
#include "share/import/MP3Importer.h"
#include "share/import/MediaImporters.h"
#include "share/import/OggImporter.h"
#include "TempDir.h"

using namespace mediakit;
using namespace import_tag;

namespace {

void expectLengthNear(const Result& r, const std::string& fixture, int slack) {
    const auto probe = readProbe(fixture);
    const double seconds = probeNumber(probe, "duration");
    ASSERT_GT(seconds, 0) << fixture;
    EXPECT_LE(std::abs(lengthSeconds(r.text(kLength)) - static_cast<int>(seconds)), slack)
        << fixture << " Length " << r.text(kLength) << " ffprobe " << seconds;
}

void expectAudioValues(const Result& r, const std::string& fixture) {
    const auto probe = readProbe(fixture);
    EXPECT_EQ(r.integer(kSampleRate), static_cast<int>(probeNumber(probe, "sample_rate"))) << fixture;
    EXPECT_EQ(r.integer(kNumChannels), static_cast<int>(probeNumber(probe, "channels"))) << fixture;
}

// Writes a fixture's bytes into the directory under the name and runs the
// whole importer list over it.
std::unique_ptr<FileMeta> importAs(ImportMaster& master, const TempDir& dir, const char* fixture, const char* name) {
    const std::string path = dir.path() + "/" + name;
    const Bytes bytes = readFixture(fixture);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return nullptr;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !written) return nullptr;
    auto record = std::make_unique<FileMeta>();
    record->setPath(path.c_str());
    record->setName(name);
    if (!master.import(record.get())) return nullptr;
    return record;
}

std::string tagById(const FileMeta& record, uint32_t id) {
    char buffer[256];
    return record.getTagTextById(id, buffer, sizeof buffer);
}

}  // namespace

TEST(MediaFixtures, Mp3ConstantRateWithId3v1GivesTagsBitrateAndLength) {
    MP3Importer importer;
    for (const char* name : {"mp3_cbr128_id3v1.mp3", "mp3_cbr128_id3v11.mp3"}) {
        const Result r = run(importer, readFixture(name), "mp3");
        ASSERT_TRUE(r.taken) << name;
        EXPECT_EQ(r.type(), "Audio");
        EXPECT_EQ(r.format(), "mp3");
        EXPECT_EQ(r.text(kArtist), "Fixture Artist");
        EXPECT_EQ(r.text(kAlbum), "Fixture Album");
        EXPECT_EQ(r.integer(kBitrate), 128);
        EXPECT_EQ(r.integer(kBitrate), static_cast<int>(probeNumber(readProbe(name), "bit_rate") / 1000));
        expectLengthNear(r, name, 1);
    }
    EXPECT_EQ(run(importer, readFixture("mp3_cbr128_id3v1.mp3"), "mp3").text(kTitle), "Fixture Title");
    EXPECT_EQ(run(importer, readFixture("mp3_cbr128_id3v11.mp3"), "mp3").text(kTitle), "Track Seven");
}

TEST(MediaFixtures, Mp3XingAtLowSampleRatesGivesRealBitrateAndLength) {
    MP3Importer importer;
    for (const char* name : {"mp3_vbr_22k.mp3", "mp3_vbr_8k.mp3"}) {
        const Result r = run(importer, readFixture(name), "mp3");
        ASSERT_TRUE(r.taken) << name;
        const double kbps = probeNumber(readProbe(name), "bit_rate") / 1000.0;
        EXPECT_NEAR(r.integer(kBitrate), kbps, 1.5) << name;
        expectLengthNear(r, name, 1);
        EXPECT_FALSE(r.has(kTitle));
    }
}

TEST(MediaFixtures, OggVorbisGivesCommentsStreamValuesAndBitrate) {
    OggImporter importer;
    const Result r = run(importer, readFixture("vorbis_comments.ogg"), "ogg");
    ASSERT_TRUE(r.taken);
    EXPECT_EQ(r.type(), "Audio");
    EXPECT_EQ(r.format(), "vorbis");
    EXPECT_EQ(r.text(kTitle), "Ogg Song");
    EXPECT_EQ(r.text(kArtist), "Ogg Artist");
    EXPECT_EQ(r.text(kAlbum), "Ogg Album");
    expectAudioValues(r, "vorbis_comments.ogg");
    expectLengthNear(r, "vorbis_comments.ogg", 0);

    for (const char* name : {"vorbis_b128.ogg", "vorbis_managed.ogg"}) {
        const Result b = run(importer, readFixture(name), "ogg");
        ASSERT_TRUE(b.taken) << name;
        EXPECT_EQ(b.integer(kBitrate), static_cast<int>(probeNumber(readProbe(name), "bit_rate") / 1000)) << name;
        expectAudioValues(b, name);
        expectLengthNear(b, name, 0);
    }
}

TEST(MediaFixtures, NativeFlacGivesVendorCommentsStreamValuesAndMd5) {
    FlacImporter importer;
    const Result r = run(importer, readFixture("flac_tags.flac"), "flac");
    ASSERT_TRUE(r.taken);
    EXPECT_EQ(r.type(), "Audio");
    EXPECT_EQ(r.format(), "flac");
    EXPECT_FALSE(r.text(kVendor).empty());
    EXPECT_EQ(r.text(kTitle), "Flac Song");
    EXPECT_EQ(r.text(kArtist), "Flac Artist");
    EXPECT_EQ(r.integer(kBitsPerSample), 16);
    EXPECT_EQ(r.text(kMD5Hash).size(), 32u);
    EXPECT_FALSE(r.has(kWarning));
    expectAudioValues(r, "flac_tags.flac");
    expectLengthNear(r, "flac_tags.flac", 0);
}

TEST(MediaFixtures, FlacSpeexAndTheoraInOgg) {
    OggImporter importer;
    const Result flac = run(importer, readFixture("flac_in_ogg.oga"), "oga");
    ASSERT_TRUE(flac.taken);
    EXPECT_EQ(flac.format(), "flac");
    EXPECT_EQ(flac.text(kTitle), "Ogg Flac");
    expectAudioValues(flac, "flac_in_ogg.oga");
    expectLengthNear(flac, "flac_in_ogg.oga", 0);

    const Result speex = run(importer, readFixture("speex.spx"), "spx");
    ASSERT_TRUE(speex.taken);
    EXPECT_EQ(speex.format(), "speex");
    EXPECT_EQ(speex.text(kTitle), "Speex Song");
    expectAudioValues(speex, "speex.spx");
    expectLengthNear(speex, "speex.spx", 0);

    const Result theora = run(importer, readFixture("theora_vorbis.ogv"), "ogv");
    ASSERT_TRUE(theora.taken);
    EXPECT_EQ(theora.type(), "Video");
    EXPECT_EQ(theora.format(), "theora");
    EXPECT_EQ(theora.integer(kWidth), 64);
    EXPECT_EQ(theora.integer(kHeight), 48);
    EXPECT_FLOAT_EQ(theora.real(kFramerate), 10.0f);
    EXPECT_FALSE(theora.has(kSampleRate));
    EXPECT_FALSE(theora.has(kBitrate));
    expectLengthNear(theora, "theora_vorbis.ogv", 0);
}

TEST(MediaFixtures, AviWithDivxHandlerAsAviAndDivx) {
    AVIImporter importer;
    for (const char* ext : {"avi", "divx"}) {
        const Result r = run(importer, readFixture("divx.avi"), ext);
        ASSERT_TRUE(r.taken) << ext;
        EXPECT_EQ(r.type(), "Video");
        EXPECT_EQ(r.format(), ext);
        EXPECT_EQ(r.text(kCodec), "DIVX");
        EXPECT_EQ(r.text(kLength), "2s");
    }
}

TEST(MediaFixtures, ImporterListPlacesTheReadersInOrder) {
    ImportMaster master;
    installMediaImporters(master);
    TempDir dir;
    struct Case {
        const char* fixture;
        const char* name;
        const char* type;
        const char* format;
    };
    const Case cases[] = {
        {"mp3_cbr128_id3v1.mp3", "song.MP3", "Audio", "mp3"},
        {"divx.avi", "clip.DIVX", "Video", "divx"},
        {"flac_tags.flac", "a.flac", "Audio", "flac"},
        {"vorbis_comments.ogg", "x.dat", "Audio", "vorbis"},
        {"theora_vorbis.ogv", "movie.ogv", "Video", "theora"},
    };
    for (const Case& c : cases) {
        const auto record = importAs(master, dir, c.fixture, c.name);
        ASSERT_NE(record, nullptr) << c.name;
        EXPECT_EQ(tagById(*record, TAGID_TYPE), c.type) << c.name;
        EXPECT_EQ(tagById(*record, TAGID_FORMAT), c.format) << c.name;
    }
}

// The MPEG reader stands before the Ogg reader and takes the first word
// anywhere in the first 204,804 bytes that passes its header checks. Ogg
// pages hold such words: a run of 255 lacing values (FF FF) followed by a
// byte that reads as a usable bit-rate and sample-rate index, or a page
// checksum that happens to start with FF Fx. So Ogg bytes named *.mp3 are
// described as MPEG audio from that word (its table bit rate, a length from
// the file size) and the Ogg headers are never read; named *.dat, the same
// bytes are Ogg.
TEST(MediaFixtures, OggBytesNamedMp3AreTakenByTheMpegReaderAtAFalseFrameSync) {
    ImportMaster master;
    installMediaImporters(master);
    TempDir dir;
    struct Case {
        const char* fixture;
        const char* oggFormat;
        int32_t mp3Bitrate;     // of the false header word
        const char* mp3Length;  // file size / that bit rate
    };
    const Case cases[] = {
        {"vorbis_comments.ogg", "vorbis", 384, "00:00"},  // lacing FF FF C1 03 at 98: MPEG-1 Layer I
        {"vorbis_b128.ogg", "vorbis", 40, "00:02"},       // checksum FF F3 53 + count 01 at 23: MPEG-2 Layer III
        {"vorbis_managed.ogg", "vorbis", 448, "00:00"},
        {"speex.spx", "speex", 256, "00:00"},
        {"theora_vorbis.ogv", "theora", 288, "00:00"},
        {"flac_in_ogg.oga", "flac", 64, "00:04"},
    };
    for (const Case& c : cases) {
        const auto asData = importAs(master, dir, c.fixture, "x.dat");
        ASSERT_NE(asData, nullptr) << c.fixture;
        EXPECT_EQ(tagById(*asData, TAGID_FORMAT), c.oggFormat) << c.fixture;

        const auto asMp3 = importAs(master, dir, c.fixture, "x.mp3");
        ASSERT_NE(asMp3, nullptr) << c.fixture;
        EXPECT_EQ(tagById(*asMp3, TAGID_TYPE), "Audio") << c.fixture;
        EXPECT_EQ(tagById(*asMp3, TAGID_FORMAT), "mp3") << c.fixture;
        EXPECT_EQ(asMp3->getTagInt(kBitrate), c.mp3Bitrate) << c.fixture;
        char buffer[64];
        EXPECT_STREQ(asMp3->getTagText(kLength, buffer, sizeof buffer), c.mp3Length) << c.fixture;
        // Nothing of the Ogg headers: no comments, no stream values.
        EXPECT_EQ(asMp3->findTag(kTitle), nullptr) << c.fixture;
        EXPECT_EQ(asMp3->findTag(kSampleRate), nullptr) << c.fixture;
        EXPECT_EQ(asMp3->findTag(kNumChannels), nullptr) << c.fixture;
    }
}
