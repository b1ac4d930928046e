#include "share/import/Id3v1Tag.h"

#include <cstring>

#include "i4min/file/i4_file.h"
#include "i4min/string/i4_str.h"
#include "share/import/MediaBytes.h"

namespace {

// Copies n bytes, stops at a NUL, and drops trailing spaces and NULs.
void copyField(char* out, const uint8_t* in, size_t n) {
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
    for (int i = 93; i < 97 && bytes[i] >= '0' && bytes[i] <= '9'; ++i) year = year * 10 + (bytes[i] - '0');
    year_ = year;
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
