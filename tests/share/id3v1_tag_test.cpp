// What the MPEG readers carry beyond the importers' needs: writing an ID3v1
// record back, its setters and genre names, and the stream's description.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "i4min/file/i4_ram_file.h"
#include "i4min/string/i4_str.h"
#include "share/import/Id3v1Tag.h"
#include "share/import/Mp3File.h"

TEST(Id3v1Tag, WrittenRecordsParseBackToTheSameFields) {
    struct Case {
        const char* name;
        int32_t track;
        const char* comment;
        float version;
        const char* commentBack;
    };
    // The cases keep pointers into this string, so it has to outlive them unchanged.
    const std::string long30 = std::string(30, 'c');
    const Case cases[] = {
        {"1.1 with a track", 7, "short note", 1.1f, "short note"},
        {"1.1 cuts the comment to 28", 255, long30.c_str(), 1.1f, "cccccccccccccccccccccccccccc"},
        {"1.0 keeps 30", -1, long30.c_str(), 1.0f, long30.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Id3v1Tag tag;
        tag.setTitle("A title that is far longer than thirty characters");
        tag.setArtist("Someone");
        tag.setAlbum("");
        tag.setComment(c.comment);
        ASSERT_TRUE(tag.setYear(1999));
        ASSERT_TRUE(tag.setTrack(c.track));
        tag.setGenre(17);
        uint8_t bytes[Id3v1Tag::kSize];
        tag.write(bytes);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "TAG");
        // The year follows three 30-byte fields after the 3-byte mark: 3 + 3 * 30 = 93.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes) + 93, 4), "1999");
        // The artist field starts at 3 + 30 = 33 and "Someone" fills 7 bytes, so byte 40 is the
        // first one of padding.
        EXPECT_EQ(bytes[33 + 7], 0);  // fields are NUL-padded

        Id3v1Tag back;
        ASSERT_TRUE(back.parse(bytes));
        EXPECT_STREQ(back.title(), "A title that is far longer tha");
        EXPECT_STREQ(back.artist(), "Someone");
        EXPECT_STREQ(back.album(), "");
        EXPECT_STREQ(back.comment(), c.commentBack);
        EXPECT_EQ(back.year(), 1999);
        EXPECT_FLOAT_EQ(back.version(), c.version);
        // A 1.0 record has no place for a track, so the -1 that was set comes back as 0.
        EXPECT_EQ(back.track(), c.track < 0 ? 0 : c.track);
        EXPECT_EQ(back.genre(), 17);
    }
}

TEST(Id3v1Tag, SettersRefuseYearsAndTracksOutOfRange) {
    Id3v1Tag tag;
    struct Year {
        int32_t year;
        bool taken;
    };
    for (const Year& y : {Year{999, false}, Year{1000, true}, Year{3000, true}, Year{3001, false}}) {
        EXPECT_EQ(tag.setYear(y.year), y.taken) << y.year;
    }
    // The refused 3001 came last, so 3000 here shows that a refusal leaves the earlier value
    // alone.
    EXPECT_EQ(tag.year(), 3000);
    struct Track {
        int32_t track;
        bool taken;
    };
    for (const Track& t : {Track{-2, false}, Track{256, false}, Track{255, true}, Track{-1, true}}) {
        EXPECT_EQ(tag.setTrack(t.track), t.taken) << t.track;
    }
    // The last accepted track was -1, which means no track and puts the tag at version 1.0.
    EXPECT_FLOAT_EQ(tag.version(), 1.0f);
}

TEST(Id3v1Tag, GenresAreNamedFromTheListOf126) {
    struct Case {
        int genre;
        const char* name;
    };
    // The numbers sit on the edges: 79 and 80 where the original list meets its extension, 125 and
    // 126 at the end of the table, and -1 below it.
    const Case cases[] = {{0, "Blues"},      {17, "Rock"},        {79, "Hard Rock"},       {80, "Folk"},
                          {125, "Dance Hall"}, {126, "not supported"}, {255, "not supported"}, {-1, "not supported"}};
    for (const Case& c : cases) EXPECT_STREQ(Id3v1Tag::genreName(c.genre), c.name) << c.genre;
    Id3v1Tag tag;
    tag.setGenre(13);
    EXPECT_STREQ(tag.genreName(), "Pop");
}

TEST(Mp3File, DescribesVersionLayerAndChannelMode) {
    struct Case {
        uint32_t header;
        const char* description;
        const char* mode;
    };
    const Case cases[] = {
        {0xFFFB9000u, "MPEG 1 Layer III", "stereo"},
        {0xFFFB9040u, "MPEG 1 Layer III", "joint stereo"},
        {0xFFFD9080u, "MPEG 1 Layer II", "dual channel"},
        {0xFFF340C0u, "MPEG 2 Layer III", "single channel"},
        {0xFFE79000u, "MPEG 2.5 Layer I", "stereo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        ASSERT_TRUE(Mp3File::isValidHeader(c.header));
        // The header goes in most significant byte first, the order in which MPEG audio stores it.
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(c.header >> 24), static_cast<uint8_t>(c.header >> 16),
                                      static_cast<uint8_t>(c.header >> 8), static_cast<uint8_t>(c.header)};
        bytes.resize(2000, 0);
        Id3v1Tag tag;
        tag.setComment("a comment");
        tag.setGenre(8);
        bytes.resize(bytes.size() + Id3v1Tag::kSize);
        // The record must fill the very last bytes, because ID3v1 is looked for at a fixed
        // distance from the end of the file.
        tag.write(bytes.data() + bytes.size() - Id3v1Tag::kSize);
        i4_ram_file_class file(bytes.data(), static_cast<int64_t>(bytes.size()), 0);
        Mp3File mp3;
        ASSERT_EQ(mp3.open(&file, "/music/x.mp3"), Mp3File::kOpened);
        i4_str text;
        mp3.getDescription(text);
        EXPECT_STREQ(text.c_str(), c.description);
        EXPECT_STREQ(mp3.getChannelModeText(), c.mode);
        // The same string is used again, so the comment has to replace the description and not be
        // added to it.
        mp3.getComment(text);
        EXPECT_STREQ(text.c_str(), "a comment");
        EXPECT_STREQ(mp3.getGenreName(), "Jazz");
        EXPECT_STREQ(mp3.path().c_str(), "/music/x.mp3");
    }
}
