/*
 * Splits audio files by extension into three kinds of work: mp3 is parsed through Mp3File, mod and
 * m4a are tagged unread, and shn is hashed. An mp3 is opened before any tag is added, so one
 * without a usable frame header is declined untouched and can go on to a later importer.
 */
#include "share/import/MP3Importer.h"

#include <strings.h>

#include "core/hash/MD5.h"
#include "i4min/string/i4_str.h"
#include "share/records/FileMeta.h"
#include "share/import/ImportTags.h"
#include "share/import/Mp3File.h"

using namespace import_tag;

bool MP3Importer::import(FileMeta* record, i4_file* file, const char* extension) {
    if (record == nullptr || extension == nullptr) return false;
    if (strcasecmp(extension, "mp3") == 0) {
        Mp3File mp3;
        if (mp3.open(file, record->getPath().c_str()) != Mp3File::kOpened) return false;
        addTypeTag(*record, kTypeAudio);
        addFormatTag(*record, "mp3");
        if (mp3.hasId3v1()) {
            i4_str text;
            mp3.getArtist(text);
            addImportString(*record, kArtist, text.c_str());
            mp3.getAlbum(text);
            addImportString(*record, kAlbum, text.c_str());
            mp3.getTitle(text);
            addImportString(*record, kTitle, text.c_str());
        }
        i4_str length;
        mp3.getDurationText(length);
        // An unknown duration of 0 gives "00:00", which is not empty, so the tag is added anyway.
        addImportString(*record, kLength, length.c_str());
        addImportInt(*record, kBitrate, static_cast<int32_t>(mp3.getBitrate()), true);
        return true;
    }
    if (strcasecmp(extension, "mod") == 0 || strcasecmp(extension, "m4a") == 0) {
        addTypeTag(*record, kTypeAudio);
        addFormatTag(*record, strcasecmp(extension, "mod") == 0 ? "mod" : "m4a");
        return true;
    }
    if (strcasecmp(extension, "shn") == 0) {
        addTypeTag(*record, kTypeAudio);
        addFormatTag(*record, "shn");
        char hex[2 * kMD5DigestSize + 1] = {};
        md5FileHex(record->getPath().c_str(), hex);
        // hex starts as all NULs; if the hash call writes nothing, the text is empty and no tag is
        // added.
        addImportString(*record, kMD5Hash, hex);
        return true;
    }
    return false;
}
