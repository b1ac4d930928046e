#pragma once
// The ID3v1 record at the end of an audio file (128 bytes starting with
// "TAG"), with its 1.1 variant that carries a track number.

#include <cstdint>

class i4_file;
class i4_str;

class Id3v1Tag {
public:
    static constexpr int kSize = 128;

    // Reads the record from 128 bytes: false (and an empty record) unless
    // they begin with "TAG".
    bool parse(const uint8_t* bytes);
    // Reads the last 128 bytes of the file and parses them; false for a file
    // shorter than that.
    bool readFrom(i4_file* file);
    void clear();

    void getTitle(i4_str& out) const;
    void getArtist(i4_str& out) const;
    void getAlbum(i4_str& out) const;
    const char* title() const { return title_; }
    const char* artist() const { return artist_; }
    const char* album() const { return album_; }
    const char* comment() const { return comment_; }
    int32_t year() const { return year_; }
    int32_t track() const { return track_; }
    float version() const { return version_; }
    uint8_t genre() const { return genre_; }

    // Writing the record back (nothing in the client does): the setters cut
    // a text to 30 characters; setYear refuses a year outside 1000 to 3000,
    // setTrack a track outside -1 to 255 (-1: no track, version 1.0; any
    // other: version 1.1, which leaves 28 characters to the comment).
    void setTitle(const char* text);
    void setArtist(const char* text);
    void setAlbum(const char* text);
    void setComment(const char* text);
    bool setYear(int32_t year);
    bool setTrack(int32_t track);
    void setGenre(uint8_t genre) { genre_ = genre; }
    // The 128 bytes: "TAG", the fields NUL-padded, the year as decimal
    // text, and for version 1.1 byte 125 = 0 and byte 126 = the track.
    void write(uint8_t* out) const;

    // The name of the genre from the ID3v1 genre list (0 to 125); "not
    // supported" for any other number.
    const char* genreName() const { return genreName(genre_); }
    static const char* genreName(int genre);
    static constexpr int kGenreCount = 126;

private:
    char title_[31] = {};
    char artist_[31] = {};
    char album_[31] = {};
    char comment_[31] = {};
    int32_t year_ = 0;
    int32_t track_ = 0;
    float version_ = 1.0f;
    uint8_t genre_ = 0;
};
