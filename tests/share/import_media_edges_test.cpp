// The media header readers over hand-made bytes: the edge cases of the
// formats and lying headers (no crash, no read past the bytes, a declined
// file keeps its place for the later importers).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "MediaTestKit.h"
#include "share/import/ImportTags.h"
#include "share/import/AVIImporter.h"
#include "share/import/FlacImporter.h"
#include "share/import/Id3v1Tag.h"
#include "share/import/MP3Importer.h"
#include "share/import/Mp3File.h"
#include "share/import/OggImporter.h"
#include "share/import/VorbisTag.h"

using namespace mediakit;
using namespace import_tag;

namespace {

// MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, stereo.
constexpr uint32_t kFrame128 = 0xFFFB9000u;

// The file is offset + 4 + tail bytes long. The zeros around the header cannot form a sync word,
// so the search can stop nowhere but at the given offset. A tail of 0 makes the header the last
// four bytes.
Bytes mp3At(size_t offset, uint32_t header = kFrame128, size_t tail = 64) {
    Bytes b(offset, 0);
    putBE32(b, header);
    b.resize(b.size() + tail, 0);
    return b;
}

// Lays out a record by hand, independently of Id3v1Tag::write: title at 3, artist at 33, album at
// 63 left empty, year at 93, comment at 97, genre at 127. Bytes 125 and 126 are parameters because
// they decide the version: a zero followed by a track number means 1.1, while text at 125 means a
// 30-byte comment. Titles have to stay within 30 characters.
Bytes id3v1(const std::string& title, uint8_t b125, uint8_t b126) {
    Bytes t(128, 0);
    std::copy_n("TAG", 3, t.begin());
    std::copy(title.begin(), title.end(), t.begin() + 3);
    std::copy_n("Someone", 7, t.begin() + 33);
    std::copy_n("1999", 4, t.begin() + 93);
    t[97] = 'c';
    t[125] = b125;
    t[126] = b126;
    t[127] = 17;
    return t;
}

// The block that FLAC and Ogg share: vendor length and text, the number of comments, then a length
// and text for each, with little-endian numbers. With the vendor "v" the count starts at byte 5
// and the first comment's length at byte 9, offsets that the lying-length cases overwrite.
Bytes commentBlock(const std::string& vendor, const std::vector<std::string>& comments) {
    Bytes b;
    putLE32(b, static_cast<uint32_t>(vendor.size()));
    putText(b, vendor);
    putLE32(b, static_cast<uint32_t>(comments.size()));
    for (const auto& c : comments) {
        putLE32(b, static_cast<uint32_t>(c.size()));
        putText(b, c);
    }
    return b;
}

// Bytes 0 to 9, the block and frame sizes, stay zero. The stream values fill bytes 10 to 17, and
// the last 16 hold a checksum of 01 to 10 in hex that is easy to recognise.
Bytes streamInfo(uint32_t rate, uint32_t channels, uint32_t bits, uint64_t samples) {
    Bytes b(34, 0);
    // The fields take 20 + 3 + 5 + 36 = 64 bits. Channels and bits are stored less one, so 2 and
    // 16 go in as 1 and 15. Each value is widened first, because shifting a 32-bit number by 44 is
    // undefined.
    const uint64_t packed = (uint64_t{rate} << 44) | (uint64_t{channels - 1} << 41) | (uint64_t{bits - 1} << 36) | samples;
    for (int i = 0; i < 8; ++i) b[10 + i] = static_cast<uint8_t>(packed >> (56 - 8 * i));
    for (int i = 0; i < 16; ++i) b[18 + i] = static_cast<uint8_t>(i + 1);
    return b;
}

// The top bit of the first byte marks the last metadata block and the other seven hold its type, 0
// for stream info and 4 for comments. The length has three bytes, high byte first, so data must
// stay below 16 MiB.
void flacBlock(Bytes& out, int type, bool last, const Bytes& data) {
    out.push_back(static_cast<uint8_t>(type | (last ? 0x80 : 0)));
    out.push_back(static_cast<uint8_t>(data.size() >> 16));
    out.push_back(static_cast<uint8_t>(data.size() >> 8));
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

// One Ogg page holding whole packets.
void oggPage(Bytes& out, uint32_t serial, uint64_t granule, const std::vector<Bytes>& packets, uint8_t flags = 0) {
    Bytes lacing;
    Bytes body;
    for (const Bytes& p : packets) {
        // A packet becomes a run of 255s and one smaller value that ends it: 300 bytes give 255,
        // 45. An exact multiple needs a closing zero, 510 giving 255, 255, 0, or the packet would
        // seem to continue on the next page.
        size_t n = p.size();
        while (n >= 255) {
            lacing.push_back(255);
            n -= 255;
        }
        lacing.push_back(static_cast<uint8_t>(n));
        body.insert(body.end(), p.begin(), p.end());
    }
    putText(out, "OggS");
    out.push_back(0);
    out.push_back(flags);
    // The granule position is one 64-bit little-endian number, so its low half goes first.
    putLE32(out, static_cast<uint32_t>(granule));
    putLE32(out, static_cast<uint32_t>(granule >> 32));
    putLE32(out, serial);
    // The page sequence number and checksum stay zero; the tests in which such pages are taken
    // show that the reader does not insist on them.
    putLE32(out, 0);
    putLE32(out, 0);
    // The count is a single byte, so the packets given to one page may need at most 255 lacing
    // values together.
    out.push_back(static_cast<uint8_t>(lacing.size()));
    out.insert(out.end(), lacing.begin(), lacing.end());
    out.insert(out.end(), body.begin(), body.end());
}

// Builds the 30-byte identification header. The three bit rates are stored as maximum, nominal,
// minimum, and the parameters keep that order, which is easy to get wrong in a call.
Bytes vorbisId(uint32_t rate, uint8_t channels, uint32_t maximum, uint32_t nominal, uint32_t minimum) {
    Bytes b;
    b.push_back(1);
    putText(b, "vorbis");
    putLE32(b, 0);
    b.push_back(channels);
    putLE32(b, rate);
    putLE32(b, maximum);
    putLE32(b, nominal);
    putLE32(b, minimum);
    b.push_back(0xB8);
    b.push_back(1);
    return b;
}

Bytes vorbisComments(const std::string& vendor, const std::vector<std::string>& comments) {
    Bytes b;
    b.push_back(3);
    putText(b, "vorbis");
    const Bytes block = commentBlock(vendor, comments);
    b.insert(b.end(), block.begin(), block.end());
    // Vorbis in Ogg closes its comment header with a framing bit, which the bare block used by
    // FLAC and Theora does not have.
    b.push_back(1);
    return b;
}

// Theora stores its numbers high byte first, unlike Vorbis. The picture size takes three bytes
// each at 14 and 17, and the frame rate is a fraction with its numerator at 22 and denominator at
// 26. The coded frame size at 10 to 13 stays zero, so a width read from there would show up as
// wrong.
Bytes theoraId(uint32_t width, uint32_t height, uint32_t frn, uint32_t frd, uint8_t revision = 0) {
    Bytes b(42, 0);
    b[0] = 0x80;
    std::copy_n("theora", 6, b.begin() + 1);
    b[7] = 3;
    b[8] = 2;
    b[9] = revision;
    for (int i = 0; i < 3; ++i) {
        b[14 + i] = static_cast<uint8_t>(width >> (16 - 8 * i));
        b[17 + i] = static_cast<uint8_t>(height >> (16 - 8 * i));
    }
    for (int i = 0; i < 4; ++i) {
        b[22 + i] = static_cast<uint8_t>(frn >> (24 - 8 * i));
        b[26 + i] = static_cast<uint8_t>(frd >> (24 - 8 * i));
    }
    // The five-bit shift straddles bytes 40 and 41. Its low three bits are the top of byte 41, so
    // 6 becomes 0xC0 and byte 40 stays zero.
    b[41] = 6 << 5;  // keyframe shift 6
    return b;
}

// Three pages of one stream: the identification header alone, then the comment header with a stub
// for the setup header, then one data page. The last granule counts samples, so 441000 at a rate
// of 44100 makes ten seconds.
Bytes simpleVorbisFile(uint32_t rate, uint32_t maximum, uint32_t nominal, uint32_t minimum,
                       const std::vector<std::string>& comments, uint64_t lastGranule) {
    Bytes f;
    // Flag 2 marks the first page of a stream, and the 4 below marks its last.
    oggPage(f, 7, 0, {vorbisId(rate, 2, maximum, nominal, minimum)}, 2);
    oggPage(f, 7, 0, {vorbisComments("vendor", comments), Bytes{5, 'v', 'o', 'r', 'b', 'i', 's'}});
    oggPage(f, 7, lastGranule, {Bytes(20, 0)}, 4);
    return f;
}

}  // namespace

// --- MPEG audio ---------------------------------------------------------

TEST(Mp3Import, ConstantRateFileWithoutXingOrId3v1) {
    MP3Importer importer;
    // The tail leaves out the four header bytes. The length comes from the size: 160,000 * 8 /
    // 128,000 = 10 s.
    Bytes b = mp3At(0, kFrame128, 160000 - 4);  // 160,000 bytes: 10 s at 128 kbit/s
    const Result r = run(importer, b, "mp3");
    ASSERT_TRUE(r.taken);
    EXPECT_EQ(r.type(), "Audio");
    EXPECT_EQ(r.format(), "mp3");
    EXPECT_EQ(r.integer(kBitrate), 128);
    EXPECT_EQ(r.text(kLength), "00:10");
    EXPECT_FALSE(r.has(kTitle));
}

TEST(Mp3Import, FrameSearchStopsAfterOffset204800) {
    // One reader opens all the files in turn, so an earlier success must not leak into the later
    // failures.
    Mp3File mp3;
    struct Case {
        size_t offset;
        int result;
    } cases[] = {{0, Mp3File::kOpened}, {204800, Mp3File::kOpened}, {204801, Mp3File::kNoFrame}};
    // Offset 204800 is the last place where a header may start, and its word ends at byte 204803.
    // One byte further on, the same valid header is not found.
    for (const Case& c : cases) {
        Bytes b = mp3At(c.offset, kFrame128, 0);  // header ends the file
        i4_ram_file_class f(b.data(), static_cast<int64_t>(b.size()), 0);
        EXPECT_EQ(mp3.open(&f, "x"), c.result) << c.offset;
    }
    EXPECT_EQ(mp3.open(nullptr, "x"), Mp3File::kNoFile);
}

TEST(Mp3Import, HeaderValidityRules) {
    struct Case {
        uint32_t header;
        bool valid;
    } cases[] = {
        {kFrame128, true},
        {0xFFFB0000u, false},  // bit-rate index 0 (free format)
        {0xFFFBF000u, false},  // bit-rate index 15
        {0xFFEB9000u, false},  // version 01 reserved
        {0xFFF99000u, false},  // layer 00
        {0xFFFB9C00u, false},  // sample-rate index 3
        {0xFFFB9002u, false},  // emphasis 2
        {0xFF7B9000u, false},  // sync bits incomplete
    };
    for (const Case& c : cases) EXPECT_EQ(Mp3File::isValidHeader(c.header), c.valid) << std::hex << c.header;
    MP3Importer importer;
    // The same rule seen through the importer: with no usable header word in the file, mp3 as an
    // extension is not enough.
    EXPECT_FALSE(run(importer, mp3At(0, 0xFFFB0000u), "mp3").taken);
}

TEST(Mp3Import, XingFrameCountAndItsAbsence) {
    // MPEG-2 Layer III, 22.05 kHz, 32 kbit/s header, mono: Xing after 4 + 9.
    const uint32_t header = 0xFFF340C0u;
    // Bit 0 of the flags announces the frame count that follows them. The tag sits after the
    // 4-byte header and the 9 bytes of side information of a mono MPEG-2 frame.
    auto withXing = [&](uint8_t flags, uint32_t frames) {
        Bytes b;
        putBE32(b, header);
        b.resize(4 + 9, 0);
        putText(b, "Xing");
        putBE32(b, flags);
        putBE32(b, frames);
        b.resize(22050, 0);
        return b;
    };
    MP3Importer importer;
    // 22,050 bytes over 100 frames of 576 samples at 22,050 Hz: 2.61 s, 67 kbit/s.
    EXPECT_EQ(run(importer, withXing(1, 100), "mp3").integer(kBitrate), 67);
    EXPECT_EQ(run(importer, withXing(0, 100), "mp3").integer(kBitrate), 32);  // frames flag clear
    EXPECT_EQ(run(importer, withXing(1, 0), "mp3").integer(kBitrate), 32);    // count 0: absent
    // A Xing header cut by the end of the file is no Xing header.
    Bytes cut = withXing(1, 100);
    // 19 bytes keep the word "Xing" and two of its four flag bytes, so the name alone must not
    // count.
    cut.resize(4 + 9 + 6);
    Mp3File mp3;
    i4_ram_file_class f(cut.data(), static_cast<int64_t>(cut.size()), 0);
    ASSERT_EQ(mp3.open(&f, "x"), Mp3File::kOpened);
    EXPECT_FALSE(mp3.hasXing());
}

TEST(Mp3Import, Id3v1AndId3v11Records) {
    Id3v1Tag tag;
    // The title ends in spaces, which the parser trims along with the zero padding. A zero at 125
    // before the 7 makes this a 1.1 record.
    ASSERT_TRUE(tag.parse(id3v1("Padded   ", 0, 7).data()));
    EXPECT_STREQ(tag.title(), "Padded");
    EXPECT_EQ(tag.track(), 7);
    EXPECT_FLOAT_EQ(tag.version(), 1.1f);
    EXPECT_EQ(tag.year(), 1999);
    EXPECT_EQ(tag.genre(), 17);
    // The same tag object parses again, so the track 7 from before has to be reset to 0 when the
    // new record is 1.0.
    ASSERT_TRUE(tag.parse(id3v1("T", 'x', 7).data()));
    EXPECT_FLOAT_EQ(tag.version(), 1.0f);
    EXPECT_EQ(tag.track(), 0);
    Bytes notTag = id3v1("T", 0, 0);
    notTag[0] = 'X';
    EXPECT_FALSE(tag.parse(notTag.data()));

    MP3Importer importer;
    Bytes b = mp3At(0);
    const Bytes t = id3v1("", 0, 0);
    b.insert(b.end(), t.begin(), t.end());
    const Result r = run(importer, b, "mp3");
    EXPECT_EQ(r.text(kArtist), "Someone");
    EXPECT_FALSE(r.has(kTitle));  // empty title adds nothing
}

TEST(Mp3Import, OtherExtensionsAndShortFiles) {
    MP3Importer importer;
    // These two are recognised by extension alone: the content is empty and the file is still
    // taken.
    for (const char* ext : {"mod", "m4a"}) {
        const Result r = run(importer, {}, ext);
        EXPECT_TRUE(r.taken);
        EXPECT_EQ(r.format(), ext);
    }
    // The bytes hold a valid frame, so it is the extension that makes the importer decline. The 0
    // to 3 bytes of the next loop cannot hold a four-byte header.
    EXPECT_FALSE(run(importer, mp3At(0), "wav").taken);
    for (size_t n = 0; n < 4; ++n) EXPECT_FALSE(run(importer, Bytes(n, 0xFF), "mp3").taken) << n;
    // A shn file gets the MD5 of the whole file when it can be read.
    const std::string path = fixtureDir() + "divx.avi";
    // The bytes passed in are empty, so the 32 hex digits can only come from the file at the given
    // path. With a path that cannot be read, the hash is left out.
    const Result shn = run(importer, {}, "shn", path.c_str());
    EXPECT_EQ(shn.format(), "shn");
    EXPECT_EQ(shn.text(kMD5Hash).size(), 32u);
    EXPECT_FALSE(run(importer, {}, "shn", "/nonexistent/x.shn").has(kMD5Hash));
}

// --- FLAC -----------------------------------------------------------------

TEST(FlacImport, StreamInfoCommentsAndLimits) {
    FlacImporter importer;
    Bytes f;
    putText(f, "fLaC");
    // 44100 * 75 samples at 44100 Hz are 75 seconds, shown as 01:15.
    flacBlock(f, 0, false, streamInfo(44100, 2, 16, 44100 * 75));
    // The vendor is longer than the 127 characters that are kept. Names match in either case, and
    // the last three entries, without a separator, a name or a value, must not disturb the good
    // ones.
    flacBlock(f, 4, true, commentBlock(std::string(200, 'v'), {"title=Song", "ARTIST=Band", "nokey", "=x", "k="}));
    const Result r = run(importer, f, "flac");
    ASSERT_TRUE(r.taken);
    EXPECT_EQ(r.text(kVendor), std::string(127, 'v'));
    EXPECT_EQ(r.text(kTitle), "Song");
    EXPECT_EQ(r.text(kArtist), "Band");
    EXPECT_EQ(r.integer(kSampleRate), 44100);
    EXPECT_EQ(r.integer(kNumChannels), 2);
    EXPECT_EQ(r.integer(kBitsPerSample), 16);
    EXPECT_EQ(r.text(kLength), "01:15");
    EXPECT_EQ(r.text(kMD5Hash), "0102030405060708090a0b0c0d0e0f10");
}

TEST(FlacImport, CommentsBeforeStreamInfoStopTheRead) {
    FlacImporter importer;
    Bytes f;
    putText(f, "fLaC");
    flacBlock(f, 4, false, commentBlock("v", {"TITLE=Song"}));
    // This block is valid and would give a rate and 22 seconds, so the absence of both shows that
    // reading ended with the comments.
    flacBlock(f, 0, true, streamInfo(44100, 2, 16, 1000000));
    const Result r = run(importer, f, "flac");
    EXPECT_EQ(r.text(kTitle), "Song");
    EXPECT_FALSE(r.has(kSampleRate));
    EXPECT_FALSE(r.has(kLength));
}

TEST(FlacImport, Id3v1TakesPrecedenceAndDamageWarns) {
    FlacImporter importer;
    Bytes f;
    putText(f, "fLaC");
    flacBlock(f, 0, true, streamInfo(44100, 2, 16, 1000000));
    Bytes tagged = f;
    const Bytes t = id3v1("Id3 Title", 0, 0);
    tagged.insert(tagged.end(), t.begin(), t.end());
    const Result r = run(importer, tagged, "flac");
    EXPECT_EQ(r.text(kTitle), "Id3 Title");
    // The ID3v1 record replaces the FLAC metadata as a whole; the two are not merged, so even the
    // sample rate is left out.
    EXPECT_FALSE(r.has(kSampleRate));

    Bytes damaged;
    putText(damaged, "fLaC");
    flacBlock(damaged, 0, false, streamInfo(44100, 2, 16, 1000000));
    damaged.push_back(4);
    damaged.push_back(0x7F);  // comment block of ~8 MB in a tiny file
    damaged.push_back(0);
    damaged.push_back(0);
    // Damage is reported in a warning tag and does not decline the file, so no later importer gets
    // it.
    const Result w = run(importer, damaged, "flac");
    EXPECT_TRUE(w.taken);
    EXPECT_EQ(w.text(kWarning), "fLaC file misformatted");
    EXPECT_EQ(w.format(), "flac");

    const Result plain = run(importer, Bytes(10, 'x'), "flac");
    EXPECT_TRUE(plain.taken);
    EXPECT_EQ(plain.type(), "Audio");
    // Without the fLaC mark the extension still decides, and the record holds just its type and
    // format.
    EXPECT_EQ(plain.record->tagCount(), 2u);
}

TEST(VorbisComments, LyingLengthsAndCounts) {
    VorbisTag tag;
    struct Case {
        const char* what;
        Bytes block;
        uint32_t kept;
    };
    Bytes overCount = commentBlock("v", {"A=1", "B=2"});
    // Byte 5 is the low byte of the count, after a 4-byte length and the one-letter vendor.
    overCount[5] = 9;  // count 9, two present
    Bytes pastBlock = commentBlock("v", {"A=1", "B=2"});
    pastBlock.resize(pastBlock.size() - 1);  // the second runs past the block
    Bytes hugeVendor = commentBlock("v", {"A=1"});
    // Byte 3 is the top byte of the vendor length, which turns 1 into 0x7F000001.
    hugeVendor[3] = 0x7F;
    Bytes longComment = commentBlock("v", {"A=1"});
    // Keeps the vendor and the count of 1, then claims a comment of 1 MiB + 1 byte.
    longComment.resize(9);
    putLE32(longComment, 0x100001);
    // One comment over the limit drops the whole list instead of cutting it at 1500, as the
    // expected 0 shows.
    std::vector<std::string> many(1501, "K=v");
    const Case cases[] = {
        {"count past block", overCount, 2},
        {"comment past block", pastBlock, 1},
        {"vendor past block", hugeVendor, 0},
        {"comment over 1 MiB", longComment, 0},
        {"1501 comments", commentBlock("v", many), 0},
        {"1500 comments", commentBlock("v", std::vector<std::string>(1500, "K=v")), 1500},
        {"empty", Bytes{}, 0},
        {"3 bytes", Bytes{1, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        // One tag serves every case, so it is emptied before each block.
        tag.clear();
        tag.parseComments(c.block.data(), c.block.size());
        EXPECT_EQ(tag.commentCount(), c.kept) << c.what;
    }
}

// --- Ogg ------------------------------------------------------------------

TEST(OggImport, VorbisBitrateRules) {
    OggImporter importer;
    struct Case {
        uint32_t maximum, nominal, minimum;
        int32_t kbps;
    } cases[] = {{0, 128000, 0, 128}, {160000, 0, 96000, 128}, {160000, 0, 0, 0}};
    for (const Case& c : cases) {
        const Result r = run(importer, simpleVorbisFile(44100, c.maximum, c.nominal, c.minimum, {"a=b"}, 441000), "x");
        ASSERT_TRUE(r.taken);
        EXPECT_EQ(r.integer(kBitrate), c.kbps);
        EXPECT_EQ(r.text(kLength), "00:10");
        EXPECT_EQ(r.integer(kNumChannels), 2);
    }
}

TEST(OggImport, TwoFilesInARowShareNothing) {
    OggImporter importer;
    const Result first = run(importer, simpleVorbisFile(44100, 0, 128000, 0, {"title=Song"}, 441000), "ogg");
    EXPECT_EQ(first.text(kTitle), "Song");
    // Every value of the second file is zero or empty, so a tag left over from the first would
    // show. A sample rate of 0 must also not be divided by: the length is simply left out.
    const Result second = run(importer, simpleVorbisFile(0, 0, 0, 0, {"TITLE="}, 0), "ogg");
    ASSERT_TRUE(second.taken);
    EXPECT_FALSE(second.has(kTitle));
    EXPECT_FALSE(second.has(kBitrate));
    EXPECT_FALSE(second.has(kLength));
    EXPECT_FALSE(second.has(kSampleRate));

}

TEST(OggImport, TheoraWithVorbisIsVideo) {
    OggImporter importer;
    // The length has to come out as 10 whole seconds under both bitstream revisions.
    for (uint8_t revision : {0, 1}) {
        Bytes f;
        oggPage(f, 1, 0, {theoraId(320, 240, 25, 1, revision)}, 2);
        // The Vorbis stream adds its comments but not its sample rate: once Theora is present, the
        // record describes video.
        oggPage(f, 2, 0, {vorbisId(44100, 2, 0, 128000, 0)}, 2);
        Bytes tc{0x81};
        putText(tc, "theora");
        const Bytes block = commentBlock("v", {"TITLE=Clip"});
        tc.insert(tc.end(), block.begin(), block.end());
        oggPage(f, 2, 0, {vorbisComments("v", {})});
        oggPage(f, 1, 0, {tc});  // the later comment header's comments stand
        // Bits above the keyframe shift of 6 hold the keyframe number and the low six the frames
        // since then: 250 and 0 here, and 250 / 25 = 10 s.
        oggPage(f, 1, uint64_t{250} << 6, {Bytes(10, 0)});
        oggPage(f, 2, ~uint64_t{0}, {Bytes(10, 0)});  // granule -1 ignored
        // If it counted as Theora, 2^30 >> 6 would be over 16 million frames and swamp the real
        // length.
        oggPage(f, 99, 1u << 30, {Bytes(10, 0)});     // a stream never seen in the headers
        const Result r = run(importer, f, "ogv");
        ASSERT_TRUE(r.taken);
        EXPECT_EQ(r.type(), "Video");
        EXPECT_EQ(r.format(), "theora");
        EXPECT_EQ(r.integer(kWidth), 320);
        EXPECT_EQ(r.integer(kHeight), 240);
        EXPECT_FLOAT_EQ(r.real(kFramerate), 25.0f);
        EXPECT_EQ(r.text(kTitle), "Clip");
        EXPECT_EQ(r.text(kLength), "00:10");
        EXPECT_FALSE(r.has(kSampleRate));
    }
}

TEST(OggImport, LyingPagesAreDeclinedOrSurvived) {
    OggImporter importer;
    const Bytes good = simpleVorbisFile(44100, 0, 128000, 0, {"a=b"}, 441000);
    EXPECT_TRUE(run(importer, good, "ogg").taken);
    // Cuts at every seventh length, from an empty file up, stop inside headers, lacing tables and
    // packets. The result is not checked because either answer may be right.
    for (size_t n = 0; n < good.size(); n += 7) {
        Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        run(importer, cut, "ogg");  // never crashes nor reads past the bytes
    }
    Bytes unknown;
    // A well-formed page whose packet starts like no codec the reader knows, so the page structure
    // alone does not get a file taken.
    oggPage(unknown, 1, 0, {Bytes{1, 'n', 'o', 'p', 'e', 'x', 'y', 'z'}}, 2);
    oggPage(unknown, 1, 0, {Bytes(8, 0)});
    EXPECT_FALSE(run(importer, unknown, "ogg").taken);

    Bytes zeroDenominator;
    // A frame rate of 25 / 0 has no value. The file is still taken, but the rate and the length
    // that depends on it are left out, although the last granule is not zero.
    oggPage(zeroDenominator, 1, 0, {theoraId(16, 16, 25, 0)}, 2);
    Bytes tc{0x81};
    putText(tc, "theora");
    const Bytes block = commentBlock("v", {});
    tc.insert(tc.end(), block.begin(), block.end());
    oggPage(zeroDenominator, 1, 0, {tc});
    oggPage(zeroDenominator, 1, 12345, {Bytes(4, 0)});
    const Result r = run(importer, zeroDenominator, "ogv");
    ASSERT_TRUE(r.taken);
    EXPECT_FALSE(r.has(kFramerate));
    EXPECT_FALSE(r.has(kLength));

    // Headers never completed: fresh serial numbers to the end.
    Bytes fresh;
    // Each page opens another stream that no comment header follows, so the reader has to reach
    // the end and decline, however many streams it has met.
    for (uint32_t s = 0; s < 3000; ++s) oggPage(fresh, s, 0, {vorbisId(8000, 1, 0, 0, 0)}, 2);
    EXPECT_FALSE(run(importer, fresh, "ogg").taken);
    // A last granule that makes a length past 2^64 seconds gives no length
    // (sample rate 1, granule 2^64 - 2); just below, the length stands.
    struct Huge {
        uint32_t rate;
        uint64_t granule;
        const char* length;
    } huge[] = {{1, ~uint64_t{0} - 1, nullptr}, {8, ~uint64_t{0} - 1, "640511947003803:52:32"}};
    for (const Huge& h : huge) {
        const Result r = run(importer, simpleVorbisFile(h.rate, 0, 0, 0, {}, h.granule), "ogg");
        ASSERT_TRUE(r.taken) << h.rate;
        if (h.length == nullptr) {
            EXPECT_FALSE(r.has(kLength)) << h.rate;
        } else {
            EXPECT_EQ(r.text(kLength), h.length) << h.rate;
        }
    }
    // A last granule below the first gives no length.
    Bytes backwards;
    oggPage(backwards, 7, 0, {vorbisId(8000, 1, 0, 0, 0)}, 2);
    // The first granule seen is 80000 and the last is 100. Taken as unsigned numbers their
    // difference would wrap round to an enormous length.
    oggPage(backwards, 7, 80000, {vorbisComments("v", {}), Bytes(4, 0)});
    oggPage(backwards, 7, 100, {Bytes(4, 0)});
    const Result b = run(importer, backwards, "ogg");
    ASSERT_TRUE(b.taken);
    EXPECT_FALSE(b.has(kLength));
}

// --- AVI ------------------------------------------------------------------

namespace {

// The stored size leaves out the padding byte that follows odd data, so a reader must skip it by
// itself to find the next chunk.
void chunk(Bytes& out, const char* code, const Bytes& data) {
    putText(out, code);
    putLE32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() & 1) out.push_back(0);
}

Bytes strh(const char* type, const char* handler, uint32_t scale, uint32_t rate, uint32_t length) {
    Bytes b;
    putText(b, type);
    putText(b, handler);
    // The fields up to byte 20 are zero. This also completes the audio handler, whose text stops
    // at its first NUL after one byte.
    b.resize(20, 0);
    // Scale at 20, rate at 24, start at 28 and length at 32; rate / scale is frames per second and
    // length counts frames.
    putLE32(b, scale);
    putLE32(b, rate);
    putLE32(b, 0);
    putLE32(b, length);
    b.resize(56, 0);
    return b;
}

// Fixes the offsets that later tests patch: the RIFF size at 4, the list size at 16, and the
// list's contents from 20, starting with its name.
Bytes avi(const Bytes& hdrlBody) {
    Bytes list;
    putText(list, "hdrl");
    list.insert(list.end(), hdrlBody.begin(), hdrlBody.end());
    Bytes riffBody;
    putText(riffBody, "AVI ");
    chunk(riffBody, "LIST", list);
    Bytes f;
    chunk(f, "RIFF", riffBody);
    return f;
}

// Gives the contents of a stream list, beginning with its name; the caller wraps them in a LIST
// chunk. The five-byte strn is odd on purpose, so the padding is exercised.
Bytes streamList(const char* type, const char* handler, uint32_t scale, uint32_t rate, uint32_t length) {
    Bytes strl;
    putText(strl, "strl");
    chunk(strl, "strh", strh(type, handler, scale, rate, length));
    chunk(strl, "strf", Bytes(40, 1));
    chunk(strl, "strn", Bytes{'n', 'a', 'm', 'e', 0});
    return strl;
}

}  // namespace

TEST(AviImport, CodecAndLengthFromTheVideoStream) {
    AVIImporter importer;
    Bytes body;
    chunk(body, "avih", Bytes(56, 0));
    // The audio stream comes first, so the reader has to look at the stream type and not settle
    // for the first strh.
    chunk(body, "LIST", streamList("auds", "\1\0\0\0", 1, 44100, 1));
    chunk(body, "LIST", streamList("vids", "XVID", 1, 25, 90000));
    const Result r = run(importer, avi(body), "avi");
    ASSERT_TRUE(r.taken);
    EXPECT_EQ(r.type(), "Video");
    EXPECT_EQ(r.format(), "avi");
    EXPECT_EQ(r.text(kCodec), "XVID");
    // 90000 frames at 25 per second are 3600 s.
    EXPECT_EQ(r.text(kLength), "1h");
    EXPECT_EQ(importer.videoName(), "name");

    // The next file shares nothing with this one.
    Bytes noVideo;
    chunk(noVideo, "avih", Bytes(56, 0));
    const Result second = run(importer, avi(noVideo), "divx");
    ASSERT_TRUE(second.taken);
    EXPECT_FALSE(second.has(kCodec));
    // The length tag is there but empty, which differs from no tag at all; the check on its text
    // alone could not tell the two apart.
    EXPECT_TRUE(second.has(kLength));
    EXPECT_EQ(second.text(kLength), "");
}

TEST(AviImport, JunkEndsTheWalkAndShortMainHeaderDeclines) {
    AVIImporter importer;
    Bytes junk;
    chunk(junk, "avih", Bytes(56, 0));
    chunk(junk, "JUNK", Bytes(10, 0));
    // A valid video stream behind the JUNK chunk: the missing codec shows that the walk never got
    // to it.
    chunk(junk, "LIST", streamList("vids", "DIVX", 1, 25, 250));
    const Result r = run(importer, avi(junk), "avi");
    ASSERT_TRUE(r.taken);
    EXPECT_FALSE(r.has(kCodec));
    EXPECT_EQ(r.text(kLength), "");

    Bytes shortHeader;
    chunk(shortHeader, "avih", Bytes(55, 0));
    // Capturing has to start before the import, because the message goes to standard output and
    // the test compares it exactly.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(run(importer, avi(shortHeader), "avi").taken);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AVI header not correct size!\n");
    // AVI content under another extension is declined, since this importer goes by the name first.
    EXPECT_FALSE(run(importer, avi(junk), "mkv").taken);
}

TEST(AviImport, LyingSizesNeverReadPastTheList) {
    AVIImporter importer;
    Bytes body;
    chunk(body, "avih", Bytes(56, 0));
    chunk(body, "LIST", streamList("vids", "DIVX", 1, 25, 250));
    const Bytes good = avi(body);
    // List sizes 0 to 3 and past the end decline.
    for (uint32_t size : {0u, 1u, 3u, 0x7FFFFFF0u}) {
        Bytes f = good;
        // Overwrites the size of the header list, low byte first. Sizes 0 to 3 cannot even hold
        // the list's four-letter name, and the last one reaches far past the file.
        for (int i = 0; i < 4; ++i) f[16 + i] = static_cast<uint8_t>(size >> (8 * i));
        EXPECT_FALSE(run(importer, f, "avi").taken) << size;
    }
    // A short strh and an unterminated strn inside a list that claims too much.
    Bytes strl;
    putText(strl, "strl");
    Bytes shortStrh;
    // Eight bytes hold the type and the handler and stop before the timing fields, so the codec
    // can still be read.
    putText(shortStrh, "vidsDX50");
    chunk(strl, "strh", shortStrh);
    // Written without chunk(), which would store the true size. The chunk claims 4000 bytes but
    // has 12 and no NUL, so the name must end where the list does.
    putText(strl, "strn");
    putLE32(strl, 4000);
    putText(strl, "unterminated");
    Bytes lying;
    chunk(lying, "avih", Bytes(56, 0));
    chunk(lying, "LIST", strl);
    const Result r = run(importer, avi(lying), "avi");
    ASSERT_TRUE(r.taken);
    EXPECT_EQ(r.text(kCodec), "DX50");
    EXPECT_EQ(importer.videoName(), "unterminated");
    // Every cut of a good file, and files of 0 to 3 bytes.
    for (size_t n = 0; n < good.size(); ++n)
        run(importer, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)), "avi");
}

namespace {

// A file of the given size that holds head at its start and zeros after it,
// without holding the zeros anywhere; it remembers the longest read asked of it.
class SparseFile : public i4_file {
public:
    SparseFile(Bytes head, int64_t size) : head_(std::move(head)), size_(size) {}
    // Serves bytes past the head as zeros. Near the end it returns fewer than asked, and 0 at the
    // end.
    int64_t read(void* buffer, int64_t n) override {
        // Notes the size asked for, not the size delivered, so an oversized request shows even
        // when the file is too short to fill it.
        longestRead = std::max(longestRead, n);
        const int64_t got = std::min(n, size_ - pos_);
        auto* out = static_cast<uint8_t*>(buffer);
        for (int64_t i = 0; i < got; ++i) {
            const int64_t at = pos_ + i;
            out[i] = at < static_cast<int64_t>(head_.size()) ? head_[static_cast<size_t>(at)] : 0;
        }
        pos_ += got;
        return got;
    }
    int64_t write(const void*, int64_t) override { return -1; }
    // Keeping the position between 0 and the size is what stops read() from working out a negative
    // count.
    int64_t seek(int64_t position) override { return pos_ = std::clamp<int64_t>(position, 0, size_); }
    int64_t size() override { return size_; }
    int64_t tell() override { return pos_; }

    int64_t longestRead = 0;

private:
    Bytes head_;
    int64_t size_;
    int64_t pos_ = 0;
};

}  // namespace

TEST(AviImport, AHugeHeaderListIsReadOnlyAsFarAsTheCap) {
    // A 256 MiB file whose header list claims all of it: the headers at the
    // list's start are read, and no read asks for more than the cap.
    constexpr int64_t kFileSize = int64_t{256} << 20;
    Bytes body;
    chunk(body, "avih", Bytes(56, 0));
    chunk(body, "LIST", streamList("vids", "XVID", 1, 25, 90000));
    Bytes f = avi(body);
    // A chunk size leaves out what comes before its contents: 8 bytes for RIFF, and 12 + 8 = 20
    // for the list. Both chunks therefore claim to end exactly with the file.
    const uint32_t riffSize = static_cast<uint32_t>(kFileSize - 8);
    const uint32_t listSize = static_cast<uint32_t>(kFileSize - 20);
    for (int i = 0; i < 4; ++i) {
        f[4 + i] = static_cast<uint8_t>(riffSize >> (8 * i));
        f[16 + i] = static_cast<uint8_t>(listSize >> (8 * i));
    }
    AVIImporter importer;
    SparseFile file(f, kFileSize);
    FileMeta record;
    ASSERT_TRUE(importer.import(&record, &file, "avi"));
    // The list claims nearly 256 MiB, so a reader that trusted the size would ask for far more
    // than the cap.
    EXPECT_LE(file.longestRead, AVIImporter::kMaxHeaderList);
    char text[64];
    EXPECT_STREQ(record.getTagText(kCodec, text, sizeof text), "XVID");
    EXPECT_STREQ(record.getTagText(kLength, text, sizeof text), "1h");

    // A list that claims one byte more than the file holds is still refused.
    SparseFile cut(f, kFileSize - 1);
    FileMeta none;
    EXPECT_FALSE(importer.import(&none, &cut, "avi"));
}
