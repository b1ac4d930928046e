#pragma once
// PartialFileLoader: reads a download's state file and builds the partial
// file of the kind its version byte names (0xE0 PartialFile, 0xE1
// CompPartialFile), falling back to the ".bak" when the state file is
// missing, cut short or refused.

#include <cstdint>
#include <string>

class FileMeta;
class PartialFile;
class PartialFileOwner;

class PartialFileLoader {
public:
    // The loaded partial file; null, with a message, when neither file
    // loads. fromBackup, when given, tells whether the ".bak" was the one
    // taken.
    static PartialFile* load(const char* metPath, PartialFileOwner* owner, bool* fromBackup = nullptr);
    // As load, but a state file that reads whose download cannot be restored
    // (its data gone, a size refused) gives a partial file that holds only
    // its record (loadFailed): it refuses data, uploads, saves and sharing,
    // and its cancel deletes its state files and whatever data files they
    // name. Null when no state file reads, or when the failed load removed
    // the state files of a download that had finished.
    static PartialFile* restore(const char* metPath, PartialFileOwner* owner, bool* fromBackup = nullptr);
    // The version byte and record of a state file; false when it does not
    // read (with a message, when verbose, unless the file is missing).
    static bool readStateRecord(const std::string& path, uint8_t& version, FileMeta& meta, bool verbose = true);

private:
    // With keepFailed, a record that read but did not load is kept as a
    // failed load.
    static PartialFile* open(const char* metPath, PartialFileOwner* owner, bool* fromBackup, bool keepFailed);
};
