/*
 * Loads the state file of a handler download, falling back to its backup, and supplies the two
 * completion steps that differ for such a file. Both readers try the ordinary path first and the
 * ".bak" second, through one helper that turns every i4_err into a plain failure. Only load()
 * builds a partial file, and it needs a valid part number from the file name before it reads
 * anything.
 */
#include "transfer/handlers/OtherPartialFile.h"

#include <cstring>
#include <memory>

#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_path.h"
#include "share/store/AccessGateway.h"
#include "share/store/ShareMessages.h"
#include "transfer/partial/FinishPartialMQM.h"
#include "transfer/partial/PartialPaths.h"

namespace {

// The part number of a state file's name "N.part.met"; false when it is not
// one.
bool stateFileNumber(const char* metPath, uint32_t& n) {
    // The number comes from the name alone: the suffix is cut off and isPartFileName must accept
    // the rest. A name that is nothing but the suffix is refused.
    i4_str dir, base;
    i4_split_path(metPath, dir, base);
    std::string stem = base.c_str();
    const size_t suffix = std::strlen(PartialFile::kMetSuffix);
    if (stem.size() <= suffix || stem.compare(stem.size() - suffix, suffix, PartialFile::kMetSuffix) != 0)
        return false;
    stem.resize(stem.size() - suffix);
    return isPartFileName(stem, &n);
}

// The version byte and the record of one state file.
bool readStateFile(const std::string& path, FileMeta& meta) {
    // The version byte is checked before the record is parsed, since another version's layout
    // can't be trusted to match.
    std::unique_ptr<i4_file> file(i4_open(path.c_str(), I4_READ));
    if (!file) return false;
    try {
        if (file->read_8() != PartialFile::kVersion) return false;
        return meta.fromDisk(file.get());
    } catch (const i4_err&) {
        return false;
    }
}

}  // namespace

bool OtherPartialFile::readRecord(const char* metPath, FileMeta& meta) {
    if (metPath == nullptr) return false;
    const std::string paths[2] = {metPath, std::string(metPath) + kBakSuffix};
    for (const std::string& path : paths) {
        // A fresh record for each attempt keeps a half-read first file from mixing into the
        // backup's data, and leaves the caller's meta untouched on failure.
        FileMeta record;
        if (!readStateFile(path, record)) continue;
        meta = record;
        return true;
    }
    return false;
}

OtherPartialFile* OtherPartialFile::load(const char* metPath, PartialFileOwner* owner, bool* fromBackup) {
    uint32_t n = 0;
    if (metPath == nullptr || !stateFileNumber(metPath, n)) return nullptr;
    const std::string paths[2] = {metPath, std::string(metPath) + kBakSuffix};
    for (int i = 0; i < 2; ++i) {
        FileMeta meta;
        if (!readStateFile(paths[i], meta)) {
            uiPrintLine("%s: damaged state file", paths[i].c_str());
            continue;
        }
        // The path is the ordinary one even when the record came from the ".bak".
        meta.setPath(metPath);
        auto partial = std::make_unique<OtherPartialFile>(owner);
        // A record that reads but does not load also moves on to the backup. The caller owns the
        // result, and fromBackup is written only on success.
        if (partial->loadFromMeta(meta, n, metPath)) {
            if (fromBackup) *fromBackup = i == 1;
            return partial.release();
        }
    }
    return nullptr;
}

const char* OtherPartialFile::stopForCompletion() {
    syncData();
    close();
    return "complete.closed";
}

void OtherPartialFile::announceFinished(const std::string& finishedPath) {
    postTransferMessage(new RefreshPathMQM(finishedPath.c_str(), accessInterface()));
}
