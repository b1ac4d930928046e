#pragma once
// Describes mp3 files from their headers; mod and m4a by extension alone;
// shn by extension with the MD5 of the whole file.

#include "share/import/Importer.h"

class MP3Importer : public Importer {
public:
    bool import(FileMeta* record, i4_file* file, const char* extension) override;
};
