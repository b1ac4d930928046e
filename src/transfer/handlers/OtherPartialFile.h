#pragma once
// OtherPartialFile: the partial file of a download from a protocol handler.
// The file's hashes are not known, so nothing is verified; the state file
// "N.part.met" (with its ".bak") is the ordinary one, and the record carries
// the handler's link tag, from which a restart brings the source back.
// Completion moves the data file into the incoming directory and has the
// share store rescan its directories.

#include <cstdint>
#include <string>

#include "transfer/partial/PartialFile.h"

class OtherPartialFile : public PartialFile {
public:
    explicit OtherPartialFile(PartialFileOwner* owner) : PartialFile(owner) {}

    // Reads the state file (or its ".bak" when the file is missing or
    // damaged) into a new handler partial file; null when neither loads.
    static OtherPartialFile* load(const char* metPath, PartialFileOwner* owner, bool* fromBackup = nullptr);
    // Reads the record of a state file (or its ".bak") without loading it;
    // false when neither reads.
    static bool readRecord(const char* metPath, FileMeta& meta);

    uint8_t checkAllParts() override { return 1; }
    // The data file is moved into the incoming directory (under the
    // sanitised name, never replacing a file), then the state files are
    // deleted and the share store rescans; state Completed. False when the
    // file could not be moved (the download stays).
    bool complete() override;

protected:
    void afterWrite(uint32_t, uint64_t, uint64_t) override {}
    void trustUnchangedParts() override {}
};
