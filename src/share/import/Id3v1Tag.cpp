/*
 * Converts between the 128-byte ID3v1 record and the fields held here. readFrom fetches the end of
 * the file and hands it to parse, and write puts the fields back at the same offsets. version_
 * decides whether bytes 125 and 126 belong to the comment or carry a track, so it has to change
 * together with track_.
 */
#include "share/import/Id3v1Tag.h"

#include <cstdio>
#include <cstring>

#include "i4min/file/i4_file.h"
#include "i4min/string/i4_str.h"
#include "share/import/MediaBytes.h"

namespace {

// Copies n bytes, stops at a NUL, and drops trailing spaces and NULs.
void copyField(char* out, const uint8_t* in, size_t n) {
    // out needs n + 1 bytes: a field without a NUL fills all n, and the terminator comes after it.
    size_t len = 0;
    while (len < n && in[len] != 0) {
        out[len] = static_cast<char>(in[len]);
        ++len;
    }
    while (len > 0 && out[len - 1] == ' ') --len;
    out[len] = '\0';
}

}  // namespace

void Id3v1Tag::clear() { *this = Id3v1Tag(); }

bool Id3v1Tag::parse(const uint8_t* bytes) {
    clear();
    if (bytes == nullptr || std::memcmp(bytes, "TAG", 3) != 0) return false;
    copyField(title_, bytes + 3, 30);
    copyField(artist_, bytes + 33, 30);
    copyField(album_, bytes + 63, 30);
    int32_t year = 0;
    // Stops at the first non-digit: "1999" gives 1999, "19" and two blanks give 19, four blanks
    // give 0.
    for (int i = 93; i < 97 && bytes[i] >= '0' && bytes[i] <= '9'; ++i) year = year * 10 + (bytes[i] - '0');
    year_ = year;
    // A 1.0 comment padded with NULs has zeros in both bytes, so byte 126 must be non-zero before
    // it counts as a track.
    if (bytes[125] == 0 && bytes[126] != 0) {
        version_ = 1.1f;
        track_ = bytes[126];
        copyField(comment_, bytes + 97, 28);
    } else {
        version_ = 1.0f;
        track_ = 0;
        copyField(comment_, bytes + 97, 30);
    }
    genre_ = bytes[127];
    return true;
}

bool Id3v1Tag::readFrom(i4_file* file) {
    clear();
    if (file == nullptr) return false;
    const int64_t size = file->size();
    if (size < kSize) return false;
    uint8_t bytes[kSize];
    if (!media::readAt(file, size - kSize, kSize, bytes)) return false;
    return parse(bytes);
}

void Id3v1Tag::getTitle(i4_str& out) const { out = title_; }
void Id3v1Tag::getArtist(i4_str& out) const { out = artist_; }
void Id3v1Tag::getAlbum(i4_str& out) const { out = album_; }

namespace {

constexpr size_t kFieldBytes = 30;

void setField(char* field, const char* text) {
    // Clearing all 31 bytes supplies the terminator, since strncpy adds none to a text of 30
    // characters or more.
    std::memset(field, 0, kFieldBytes + 1);
    if (text) std::strncpy(field, text, kFieldBytes);
}

}  // namespace

void Id3v1Tag::setTitle(const char* text) { setField(title_, text); }
void Id3v1Tag::setArtist(const char* text) { setField(artist_, text); }
void Id3v1Tag::setAlbum(const char* text) { setField(album_, text); }
void Id3v1Tag::setComment(const char* text) { setField(comment_, text); }

bool Id3v1Tag::setYear(int32_t year) {
    if (year < 1000 || year > 3000) return false;
    year_ = year;
    return true;
}

bool Id3v1Tag::setTrack(int32_t track) {
    if (track < -1 || track > 255) return false;
    if (track == -1) {
        track_ = 0;
        version_ = 1.0f;
    } else {
        track_ = track;
        version_ = 1.1f;
    }
    return true;
}

void Id3v1Tag::write(uint8_t* out) const {
    std::memset(out, 0, kSize);
    std::memcpy(out, "TAG", 3);
    std::memcpy(out + 3, title_, std::strlen(title_));
    std::memcpy(out + 33, artist_, std::strlen(artist_));
    std::memcpy(out + 63, album_, std::strlen(album_));
    char year[12];
    const int n = std::snprintf(year, sizeof year, "%d", year_);
    // The cap keeps the year inside bytes 93 to 96, clear of the comment at 97.
    std::memcpy(out + 93, year, n > 4 ? 4 : static_cast<size_t>(n));
    // version_ is either 1.0f or 1.1f; a threshold between them avoids comparing floats for
    // equality.
    const bool withTrack = version_ > 1.05f;
    const size_t commentRoom = withTrack ? 28 : 30;
    const size_t commentLength = std::strlen(comment_);
    // A 30-character comment loses its last two characters here when there is a track, though
    // comment_ keeps them.
    std::memcpy(out + 97, comment_, commentLength < commentRoom ? commentLength : commentRoom);
    if (withTrack) {
        out[125] = 0;
        out[126] = static_cast<uint8_t>(track_);
    }
    out[127] = genre_;
}
