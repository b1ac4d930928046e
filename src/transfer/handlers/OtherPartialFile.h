#pragma once
// OtherPartialFile: the partial file of a download from a protocol handler.
// The file's hashes are not known, so nothing is verified; the state file
// "N.part.met" (with its ".bak") is the ordinary one, and the record carries
// the handler's link tag, from which a restart brings the source back.
// Completion moves the data file into the incoming directory (under the
// sanitised name, never replacing a file), then deletes the state files and
// has the share store rescan its directories.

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

protected:
    bool checksHashes() const override { return false; }
    const char* stopForCompletion() override;
    void announceFinished(const std::string& finishedPath) override;
};
