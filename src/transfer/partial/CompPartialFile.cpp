/*
 * Runs a download whose parts each lie in a file of their own, inside a directory for that
 * download. A new download gets its directory from makeTempDir, a loaded one uses the directory
 * its state file lies in, and moveIntoOwnDirectory can first give a loose one a directory. At
 * completion assemble appends the later part files to the first and deletes them in batches.
 * resplit is the reverse: it cuts a joined file back into parts, after loading or when parts turn
 * out to be missing before the digests. Cleaning up takes the files first and the directory last.
 */
#include "transfer/partial/CompPartialFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>

#include "core/hash/FileHash.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_path.h"
#include "i4min/string/i4_str.h"
#include "share/records/FileMeta.h"
#include "transfer/partial/FilePart.h"
#include "transfer/partial/PartialFileInternal.h"
#include "transfer/partial/PartialFileLoader.h"
#include "transfer/partial/PartialPaths.h"
#include "transfer/TransferSettings.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The text is passed as an argument, not as the format, so a percent sign in it prints as it
// stands. Without a UI nothing is printed.
void printRaw(const char* text) {
    if (AppUI* ui = theAppUI()) ui->printRaw("%s", text);
}

// "/tmp/a//" becomes "/tmp/a", while a lone "/" is kept, since stripping it would leave an empty
// path.
std::string withoutTrailingSeparator(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

CompPartialFile::CompPartialFile(PartialFileOwner* owner) : PartialFile(owner, kCompVersion) {}

CompPartialFile::~CompPartialFile() = default;

// The unchecked cast relies on makePart, which builds nothing but CompFilePart objects.
CompFilePart* CompPartialFile::part(uint32_t index) const {
    return static_cast<CompFilePart*>(&filePart(index));
}

std::string CompPartialFile::tempDirectory() const { return ownDir_; }

void CompPartialFile::removeStrayParts() {
    // Only in a directory of its own: every part-split download names its
    // parts alike.
    const std::string own = withoutTrailingSeparator(ownDir_);
    if (own.empty() || sameDirectory(own, theTransferSettings().tempDir())) return;
    std::vector<i4_str> files, dirs;
    if (!i4_get_directory(own.c_str(), files, dirs)) return;
    const std::string prefix = std::to_string(number()) + ".";
    for (const i4_str& file : files) {
        const std::string name = file.c_str();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        uint32_t p = 0;
        // Part numbers in file names start at 1, so a name with part 0 is left alone. For download
        // 1, the name "1.3" plus the part suffix is matched by the prefix "1." and then read as
        // part 3.
        if (isPartFileName(name.substr(prefix.size()), &p) && p > 0) i4_unlink(joinPath(own, name).c_str());
    }
}

void CompPartialFile::removeOwnDirectory() {
    // Only an empty directory goes, and never the temp directory itself (a
    // state file found lying in it names it as its own).
    const std::string own = withoutTrailingSeparator(ownDir_);
    if (own.empty() || sameDirectory(own, theTransferSettings().tempDir())) return;
    i4_rmdir(own.c_str());
}

// Tries the cleaned name, then name.1, name.2 and so on up to kMaxDirSuffix, and takes the first
// that does not exist yet. The result ends in a separator; an empty string means no directory was
// made.
std::string CompPartialFile::makeTempDir(const std::string& tempDir, const char* fileName) {
    const std::string name = i4_safe_path_component(fileName ? fileName : "");
    i4_make_path(tempDir.c_str());
    for (int k = 0; k <= kMaxDirSuffix; ++k) {
        const std::string candidate = joinPath(tempDir, k == 0 ? name : name + "." + std::to_string(k));
        i4_file_status_struct status;
        if (i4_get_status(candidate.c_str(), status)) continue;
        if (i4_mkdir(candidate.c_str())) return candidate + "/";
        // EEXIST means someone else made the directory since the status check, so the next suffix
        // is tried. Another error would hit the other candidates too, so the search ends.
        if (errno != EEXIST) break;
    }
    if (AppUI* ui = theAppUI())
        ui->printLine("Error: Couldn't make temp dir for some reason (do you have write access to this drive?) "
                      "Cancelling download");
    return "";
}

namespace {

// A directory the loose state file may move into: one it makes, or one that
// holds no state file but this download's own (a move cut short).
bool takesLooseDownload(const std::string& dir, const std::string& stateName, const Hash128& hash) {
    if (i4_mkdir(dir.c_str())) return true;
    std::vector<i4_str> files, dirs;
    // The directory was not made here, so it is accepted only if it can be listed and its state
    // files prove to be this download's. One with no state file in it passes, as after a move that
    // got no further than the parts.
    if (!i4_get_dir_status(dir.c_str()) || !i4_get_directory(dir.c_str(), files, dirs)) return false;
    for (const i4_str& file : files) {
        const std::string name = file.c_str();
        if (name.find(PartialFile::kMetSuffix) == std::string::npos) continue;
        uint8_t version = 0;
        FileMeta record;
        const bool ours = (name == stateName || name == stateName + PartialFile::kBakSuffix) &&
                          PartialFileLoader::readStateRecord(joinPath(dir, name), version, record, false) &&
                          record.getHash().equals(hash);
        if (!ours) return false;
    }
    return true;
}

}  // namespace

// Returns the new path of the state file, or an empty string when the download stays loose. A
// repeated call can finish a move cut short: takesLooseDownload accepts the same directory again,
// and files already moved are skipped because they are gone from the temp directory.
std::string CompPartialFile::moveIntoOwnDirectory(const std::string& tempDir, const std::string& metPath) {
    const std::string bakPath = metPath + kBakSuffix;
    uint8_t version = 0;
    FileMeta record;
    // The backup stands in when the state file itself cannot be read; the name, size, hash and
    // version below come from whichever was readable.
    if (!PartialFileLoader::readStateRecord(metPath, version, record, false) &&
        !PartialFileLoader::readStateRecord(bakPath, version, record, false))
        return "";
    i4_str dir, base;
    i4_split_path(metPath.c_str(), dir, base);
    const std::string stateName = base.c_str();
    std::string stem = stateName;
    uint32_t n = 0;
    if (stem.size() > std::strlen(kMetSuffix)) stem.resize(stem.size() - std::strlen(kMetSuffix));
    if (version != kCompVersion || !isPartFileName(stem, &n)) return "";
    const std::string name = i4_safe_path_component(record.getName());
    std::string own;
    for (int k = 0; k <= kMaxDirSuffix && own.empty(); ++k) {
        const std::string candidate = joinPath(tempDir, k == 0 ? name : name + std::to_string(k));
        if (takesLooseDownload(candidate, stateName, record.getHash())) own = candidate;
    }
    if (own.empty()) {
        uiPrintLine("%s: no directory of its own could be made", metPath.c_str());
        return "";
    }
    // The parts first, the state files last: while the state file lies in the
    // temp directory the move is not done.
    const uint64_t size = record.getSize();
    // A size above kMaxSize counts as no parts, so a damaged record cannot make the list below
    // grow without bound.
    const uint64_t parts = size <= kMaxSize ? ::partCount(size) : 0;
    std::vector<std::string> moving;
    // For download 3 with two parts the list starts with "3.1" and "3.2", each with the part
    // suffix.
    for (uint64_t p = 1; p <= parts; ++p) moving.push_back(std::to_string(n) + "." + std::to_string(p) + kPartSuffix);
    moving.push_back(stateName + kBakSuffix);
    moving.push_back(stateName);
    for (const std::string& file : moving) {
        const std::string from = joinPath(tempDir, file);
        i4_file_status_struct status;
        if (!i4_get_status(from.c_str(), status)) continue;
        // A file of that name already there stays; so does this one.
        if (i4_move_file_no_replace(from.c_str(), joinPath(own, file).c_str()) == 1) {
            uiPrintLine("%s %s %s", from.c_str(), stringTable().getById(41), own.c_str());
            return "";
        }
    }
    return joinPath(own, stateName);
}

// The index counts from 0 but the file name from 1: for download 1, part 0 uses the tag "0mod" and
// the file "1.1" plus the part suffix. The tag is taken out of the record once read, as the part
// now carries its value.
std::unique_ptr<FilePart> CompPartialFile::makePart(uint32_t p, FileMeta& record) {
    char tag[24];
    std::snprintf(tag, sizeof tag, "%umod", p);
    uint32_t expected = 0;
    if (record.getTagU32(tag, expected)) record.removeTag(tag);
    const std::string path = joinPath(ownDir_, std::to_string(number()) + "." + std::to_string(p + 1) + kPartSuffix);
    return std::make_unique<CompFilePart>(partStart(p), partEnd(p), path, expected, theTransferSettings().bufferFiles);
}

// Flushes every part and collects the non-empty paths that flush gives back; parts returning an
// empty path are left out.
std::vector<std::string> CompPartialFile::flushData() {
    std::vector<std::string> paths;
    for (uint32_t p = 0; p < partCount(); ++p)
        if (std::string path = filePart(p).flush(); !path.empty()) paths.push_back(std::move(path));
    return paths;
}

bool CompPartialFile::placeNewDownload(const FileMeta& meta) {
    setNumber(kNumber);
    FileMeta copy(meta);
    ownDir_ = makeTempDir(theTransferSettings().tempDir(), copy.getName());
    return !ownDir_.empty();
}

bool CompPartialFile::openNewDownload() {
    tellChange();
    return true;
}

// The directory is simply where the state file was found, which may be the temp directory itself.
// That is why removeStrayParts and removeOwnDirectory compare the two before touching anything.
void CompPartialFile::placeLoadedDownload(uint32_t n, const char* metPath) {
    setNumber(n);
    i4_str dir, base;
    i4_split_path(metPath, dir, base);
    ownDir_ = std::string(dir.c_str()) + "/";
}

bool CompPartialFile::openLoadedDownload() {
    countPresentBytes();
    tellChange();
    // An assembly cut short is undone before the parts are looked at, since until then the first
    // file may hold the bytes of later parts.
    if (!resplit(false)) return false;
    // All bytes are recorded as present but the first part's file is gone, so there is nothing
    // left to go on with; only the state is cleaned up.
    if (isComplete() && !part(0)->fileExists()) {
        uiPrintLine("%s %s", part(0)->path().c_str(), stringTable().lookupCStr("notFound", "not found."));
        dropFinishedState();
        return false;
    }
    return true;
}

void CompPartialFile::dropFinishedState() {
    // Part files still there are left alone (and so is the directory).
    removeStateFiles();
    removeOwnDirectory();
}

void CompPartialFile::deleteFiles() {
    for (uint32_t p = 0; p < partCount(); ++p) filePart(p).deleteFile();
    // Without part objects the loop above had no paths to delete, so the part files are looked for
    // by name instead.
    if (loadFailed() && !hasParts()) removeStrayParts();
    removeStateFiles();
    removeOwnDirectory();
}

// A file longer than its part still counts as ready, because assemble cuts each one to its length
// before joining.
bool CompPartialFile::partsReady() const {
    for (uint32_t p = 0; p < partCount(); ++p) {
        const CompFilePart* fp = part(p);
        if (!fp->fileExists() || fp->fileSize() < fp->length()) return false;
    }
    return true;
}

void CompPartialFile::closeParts() {
    for (uint32_t p = 0; p < partCount(); ++p) filePart(p).closeFile();
}

// Cuts whatever lies beyond the first part off the joined file and gives it back to the part
// files. It returns true when there is nothing to split: a single part, no first file, or a first
// file no longer than kPartSize.
bool CompPartialFile::resplit(bool withProgress) {
    Lock lock(fileMutex());
    const uint32_t parts = partCount();
    if (parts <= 1) return true;
    closeParts();
    CompFilePart* first = part(0);
    if (!first->fileExists()) return true;
    uint64_t joined = first->fileSize();
    if (joined > size()) {
        if (!i4_truncate(first->path().c_str(), size())) return false;
        joined = size();
    }
    if (joined <= kPartSize) return true;
    // Going from the last part down keeps each piece at the end of the joined file, where it can
    // be cut off. With three parts and 2.5 part sizes joined, part 2 gets the last half, then part
    // 1 a full part, and one part size stays in the first file.
    for (uint32_t p = parts - 1; p >= 1; --p) {
        const uint64_t start = partStart(p);
        if (joined <= start) continue;
        const uint64_t tail = joined - start;
        CompFilePart* target = part(p);
        bool ok;
        // A part file at least as long as the tail was not deleted yet, so the joined copy is
        // simply dropped. This also covers an append that stopped halfway, where the tail is
        // shorter than the part file.
        if (target->fileExists() && target->fileSize() >= tail)
            ok = i4_truncate(first->path().c_str(), start);  // the part file still holds its data
        else
            ok = i4_split_off_file_tail(first->path().c_str(), target->path().c_str(), tail);
        if (!ok) {
            printRaw("Error splitting assembled file\n");
            progress_ = 0;
            return false;
        }
        step("resplit.part");
        joined = start;
        if (withProgress) {
            // With four parts this gives 25, 50 and 75 percent for parts 3, 2 and 1.
            progress_ = static_cast<int>((parts - p) * 100 / parts);
            tellChange();
        }
    }
    progress_ = 0;
    return true;
}

// Joins in place: the first part's file grows into the complete file, so no second full copy is
// needed. A failure leaves the file partly joined, a state that resplit can take apart again.
bool CompPartialFile::assemble() {
    const uint32_t parts = partCount();
    closeParts();
    const std::string& target = part(0)->path();
    // Bytes beyond the first part's length would shift every later part away from its start
    // offset, so they are cut off before anything is appended.
    if (!i4_truncate(target.c_str(), part(0)->length())) {
        printRaw("Error assembling complete file\n");
        return false;
    }
    step("assembly.truncated");
    // Appended parts are deleted in batches, each after one sync of the
    // joined file: their bytes are on the disk before their part files go.
    // A batch is synced and its part files deleted on a helper thread while
    // the next batch is copied (the disk writes while the copy goes on, and
    // freeing a file's blocks costs about as much as copying it); the
    // assembly ends only once every batch is synced and deleted. A failed
    // sync deletes nothing and fails the assembly.
    std::vector<std::string> appended;
    std::future<bool> syncing;
    bool synced = true;
    auto waitDeleted = [&syncing, &synced] {
        if (!syncing.valid()) return;
        if (!syncing.get()) {
            synced = false;
            return;
        }
        step("assembly.deleted");
    };
    for (uint32_t p = 1; p < parts && synced; ++p) {
        CompFilePart* source = part(p);
        if (!i4_truncate(source->path().c_str(), source->length()) ||
            !i4_copy_file(source->path().c_str(), target.c_str())) {
            printRaw("Error assembling complete file\n");
            // Returning here still waits for a running helper, because a future from std::async
            // blocks in its destructor until the task is done.
            return false;
        }
        step("assembly.appended");
        progress_ = static_cast<int>(p * 100 / parts);
        tellChange();
        appended.push_back(source->path());
        // The last part closes a batch even if it is not full. Were kPartsPerSync 4, ten parts
        // would give the batches 1 to 4, 5 to 8, and 9 alone.
        if (appended.size() == kPartsPerSync || p + 1 == parts) {
            // At most one helper runs at a time, and its result is known before the next batch is
            // handed over.
            waitDeleted();
            if (!synced) break;
            // The path and the batch are captured by value, so the helper shares no strings with
            // the loop, which goes on filling appended.
            syncing = std::async(std::launch::async, [target, batch = std::move(appended)] {
                if (!i4_sync_file(target.c_str())) return false;
                for (const std::string& path : batch) i4_unlink(path.c_str());
                return true;
            });
            appended.clear();
        }
    }
    waitDeleted();
    if (!synced) {
        printRaw("Error assembling complete file\n");
        return false;
    }
    progress_ = 100;
    return true;
}

const char* CompPartialFile::stopForCompletion() {
    syncData();
    save();
    return "assembly.saved";
}

bool CompPartialFile::completionDigests(std::vector<Hash128>& partHashes, Hash128& fileHash) {
    if (partCount() == 0) {
        printRaw("ERROR: CompPartialFile::complete NULL\n");
        return false;
    }
    // The parts may still be joined from an earlier assembly, so one resplit is tried. Its result
    // is not looked at: the second check decides.
    if (!partsReady()) {
        resplit(true);
        if (!partsReady()) {
            printRaw("ERROR: CompPartialFile::complete inner part NULL\n");
            return false;
        }
    }
    return fileDigests(partHashes, fileHash);
}

// An empty path tells the caller that joining failed. The first part must exist here;
// completionDigests refuses a download without parts.
std::string CompPartialFile::joinForCompletion() { return assemble() ? part(0)->path() : std::string(); }

// Names the download to the user, reopens the parts whose hashes are bad, and lets the result of
// goOnWithReopenedParts decide what is returned.
bool CompPartialFile::failVerification(const std::vector<Hash128>& partHashes) {
    FileMeta record = recordCopy();
    using partial_file_detail::numbered;
    uiPrintLine("%s: %s", numbered(partial_file_detail::kTextCorruptedDownload), record.getName());
    reopenBadParts(partHashes);
    tellChange();
    return goOnWithReopenedParts();
}

void CompPartialFile::announceFinished(const std::string& finishedPath) {
    PartialFile::announceFinished(finishedPath);
    // Comes after the base class has announced the file, and has an effect only if nothing is left
    // in the directory.
    removeOwnDirectory();
}
