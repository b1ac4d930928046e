/*
 * Tags a file with the extension flac from one of two sources: an ID3v1 record at its end wins,
 * and only without one are the FLAC metadata read. Type and format go in before any read, so they
 * stand even if the content turns out unreadable. One importer object serves many files, so id3_
 * and tag_ are cleared before use.
 */
#include "share/import/FlacImporter.h"

#include <cstdio>
#include <cstring>

#include "i4min/file/i4_file.h"
#include "share/records/FileMeta.h"
#include "share/import/ImportTags.h"
#include "share/import/MediaBytes.h"

using namespace import_tag;

bool FlacImporter::import(FileMeta* record, i4_file* file, const char* extension) {
    if (record == nullptr || extension == nullptr || std::strcmp(extension, "flac") != 0) return false;
    id3_.clear();
    hasId3v1_ = false;
    tag_.clear();
    addTypeTag(*record, kTypeAudio);
    addFormatTag(*record, "flac");
    if (file == nullptr) return false;

    hasId3v1_ = id3_.readFrom(file);
    if (hasId3v1_) {
        addImportString(*record, kArtist, id3_.artist());
        addImportString(*record, kAlbum, id3_.album());
        addImportString(*record, kTitle, id3_.title());
        return true;
    }
    char magic[4];
    // A missing marker still answers true: the extension has claimed the file, and no later
    // importer should try it.
    if (!media::readAt(file, 0, 4, magic) || std::memcmp(magic, "fLaC", 4) != 0) return true;
    if (!tag_.readFlac(file)) {
        addImportString(*record, kWarning, kFlacMisformatted);
        return true;
    }
    i4_str text;
    tag_.getVendor(text);
    addImportString(*record, kVendor, text.c_str());
    tag_.addCommentTags(*record);
    addImportInt(*record, kNumChannels, static_cast<int32_t>(tag_.channels()));
    addImportInt(*record, kSampleRate, static_cast<int32_t>(tag_.sampleRate()));
    addImportInt(*record, kBitsPerSample, static_cast<int32_t>(tag_.bitsPerSample()));
    tag_.getDurationText(text);
    addImportString(*record, kLength, text.c_str());
    if (tag_.hasMd5()) {
        uint8_t md5[16];
        tag_.getMd5(md5);
        char hex[33];
        // Each call also writes a NUL that the next one overwrites; the last lands in hex[32].
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md5[i]);
        addImportString(*record, kMD5Hash, hex);
    }
    return true;
}
