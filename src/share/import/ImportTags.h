#pragma once
// The tags the importers add to a file's record, and the rules for adding
// them. The media type and the format are the special tags 3 ("Type") and 4
// ("Format"); every other content tag is named by text.
//
// Integer and float tags are added only when their value is not 0, and
// string tags only when their text is not empty, except where a reader is
// told otherwise (the MPEG audio "Bitrate" and the AVI "Length" are always
// added).

#include <cstdint>

#include "i4min/string/i4_str.h"

class FileMeta;

namespace import_tag {

// Names.
constexpr const char* kArtist = "Artist";
constexpr const char* kAlbum = "Album";
constexpr const char* kTitle = "Title";
constexpr const char* kLength = "Length";
constexpr const char* kBitrate = "Bitrate";
constexpr const char* kNumChannels = "Num Channels";
constexpr const char* kSampleRate = "Sample Rate";
constexpr const char* kBitsPerSample = "Bits per Sample";
constexpr const char* kWidth = "Width";
constexpr const char* kHeight = "Height";
constexpr const char* kFramerate = "Framerate";
constexpr const char* kCodec = "codec";
constexpr const char* kVendor = "Vendor";
constexpr const char* kMD5Hash = "MD5 Hash";
constexpr const char* kWarning = "Warning:";

// Values of the "Type" tag.
constexpr const char* kTypeAudio = "Audio";
constexpr const char* kTypeVideo = "Video";
constexpr const char* kTypeImage = "Image";
constexpr const char* kTypePro = "Pro";
constexpr const char* kTypeDoc = "Doc";
constexpr const char* kTypeCatalog = "Catalog";

// The "Warning:" text of a FLAC file whose metadata cannot be read.
constexpr const char* kFlacMisformatted = "fLaC file misformatted";

}  // namespace import_tag

// Appends the special tag "Type" (id 3) with type, unless type is null.
void addTypeTag(FileMeta& record, const char* type);
// Appends the special tag "Format" (id 4) with format, unless it is null.
void addFormatTag(FileMeta& record, const char* format);
// Appends a string tag; unless always is set, not for a null or empty text.
void addImportString(FileMeta& record, const char* name, const char* text, bool always = false);
// Appends a 32-bit integer tag; unless always is set, not for 0.
void addImportInt(FileMeta& record, const char* name, int32_t value, bool always = false);
// Appends a float tag, not for 0.
void addImportFloat(FileMeta& record, const char* name, float value);

// The tag name of a comment key: its first letter upper case, the rest
// lower case ("ARTIST" gives "Artist").
i4_str commentTagName(const char* key);
