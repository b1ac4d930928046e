/*
 * Turns a download's state file into a live partial file. load and restore both go through open,
 * which tries the given path and then its backup: readStateRecord reads the version byte and the
 * record, the version picks the class, and loadState fills the object from the record. The first
 * object whose record read but whose load failed is set aside, and only restore hands it out,
 * after both paths have failed.
 */
#include "transfer/partial/PartialFileLoader.h"

#include <cstring>
#include <memory>

#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_path.h"
#include "share/records/FileMeta.h"
#include "transfer/partial/CompPartialFile.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/partial/PartialFileOwner.h"
#include "transfer/partial/PartialPaths.h"

// On false, version and meta may already be partly filled, so callers must not use them. An i4_err
// thrown by either read ends as a plain false.
bool PartialFileLoader::readStateRecord(const std::string& path, uint8_t& version, FileMeta& meta, bool verbose) {
    std::unique_ptr<i4_file> file(i4_open(path.c_str(), I4_READ));
    if (!file) return false;
    try {
        version = file->read_8();
        if (version != PartialFile::kVersion && version != CompPartialFile::kCompVersion) {
            if (verbose) uiPrintLine("%s: unknown state file version %d", path.c_str(), version);
            return false;
        }
        if (!meta.fromDisk(file.get())) {
            if (verbose) uiPrintLine("%s: damaged state file", path.c_str());
            return false;
        }
    } catch (const i4_err&) {
        if (verbose) uiPrintLine("%s: damaged state file", path.c_str());
        return false;
    }
    return true;
}

PartialFile* PartialFileLoader::load(const char* metPath, PartialFileOwner* owner, bool* fromBackup) {
    return open(metPath, owner, fromBackup, false);
}

PartialFile* PartialFileLoader::restore(const char* metPath, PartialFileOwner* owner, bool* fromBackup) {
    return open(metPath, owner, fromBackup, true);
}

PartialFile* PartialFileLoader::open(const char* metPath, PartialFileOwner* owner, bool* fromBackup, bool keepFailed) {
    if (metPath == nullptr) return nullptr;
    const std::string paths[2] = {metPath, std::string(metPath) + PartialFile::kBakSuffix};
    i4_str dir, base;
    i4_split_path(metPath, dir, base);
    std::string stem = base.c_str();
    const size_t suffix = std::strlen(PartialFile::kMetSuffix);
    // Cuts by length: 12.part.met leaves 12.part, from which isPartFileName takes n = 12.
    if (stem.size() > suffix) stem.resize(stem.size() - suffix);
    uint32_t n = 0;
    if (!isPartFileName(stem, &n)) {
        uiPrintLine("%s: not a download state file", metPath);
        return nullptr;
    }
    // The first record that read but did not load, kept for a failed load.
    std::unique_ptr<PartialFile> failed;
    for (const std::string& path : paths) {
        uint8_t version = 0;
        FileMeta meta;
        if (!readStateRecord(path, version, meta)) continue;
        // The record's path names the state file that was found.
        meta.setPath(metPath);
        // Copied before loadState, which strips gap and transfer tags from meta; a failed load has
        // to keep the full record.
        const FileMeta record(meta);
        std::unique_ptr<PartialFile> partial(version == PartialFile::kVersion ? new PartialFile(owner)
                                                                              : new CompPartialFile(owner));
        // The address comparison is true for the second entry, the backup. metPath is passed
        // either way, so a download loaded from its backup still goes by the main name.
        if (partial->loadState(meta, n, metPath, &path != &paths[0])) {
            if (fromBackup) *fromBackup = &path != &paths[0];
            return partial.release();
        }
        if (!failed) {
            partial->keepFailedLoad(metPath, record);
            failed = std::move(partial);
        }
    }
    if (!keepFailed || !failed) return nullptr;
    // A finished download whose state files the load removed is not listed.
    i4_file_status_struct status;
    if (!i4_get_status(paths[0].c_str(), status) && !i4_get_status(paths[1].c_str(), status)) return nullptr;
    // Stays false even when the kept record came from the backup.
    if (fromBackup) *fromBackup = false;
    // The owner's crumb table follows the file it keeps (a later attempt
    // built it over a file that is gone).
    if (owner) owner->initProgress(*failed);
    return failed.release();
}
