#pragma once
// Describes native FLAC files (extension flac): an ID3v1 record when there
// is one, else the FLAC metadata up to its comment block.

#include "share/import/Importer.h"
#include "share/import/Id3v1Tag.h"
#include "share/import/VorbisTag.h"

class FlacImporter : public Importer {
public:
    bool import(FileMeta* record, i4_file* file, const char* extension) override;

private:
    Id3v1Tag id3_;
    bool hasId3v1_ = false;
    VorbisTag tag_;
};
