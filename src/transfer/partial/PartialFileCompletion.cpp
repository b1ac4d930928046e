// Completion of a partial file, one sequence for every kind: the file stops
// taking writes, is checked whole against its hashes (a kind that has
// them), joined into one file (the part-split kind) and moved into the
// incoming directory; a wrong file hash sends the bad parts back as gaps or
// throws the file away. The kinds change single steps (PartialFile.h).
#include <string>
#include <vector>

#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_path.h"
#include "share/import/ImportMaster.h"
#include "share/store/AccessGateway.h"
#include "share/store/ShareMessages.h"
#include "transfer/partial/FilePart.h"
#include "transfer/partial/FinishPartialMQM.h"
#include "transfer/partial/PartHasher.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/partial/PartialFileInternal.h"
#include "transfer/partial/PartialFileOwner.h"
#include "transfer/partial/PartialPaths.h"
#include "transfer/TransferSettings.h"

using partial_file_detail::Lock;
using partial_file_detail::openData;
using partial_file_detail::kTextCorruptedDownload;
using partial_file_detail::kTextCouldNotBeMoved;
using partial_file_detail::numbered;
using partial_file_detail::ull;

bool PartialFile::complete() {
    // Parts still being hashed are verified first: a bad one reopens and
    // the download goes on.
    finishBackgroundHashing();
    const char* stopped = nullptr;
    {
        Lock lock(fileMutex_);
        lastFinish_ = Finish::Failed;
        if (state_ != Active) return false;
        if (!gaps_.isComplete()) {
            lastFinish_ = Finish::PartsReopened;
            return false;
        }
        if (checksHashes() && parts_ > 1 && !meta_.holdsPartHashes()) {
            lastFinish_ = Finish::HashesMissing;
            return false;
        }
        stopped = stopForCompletion();
        // Writes and upload reads are refused, not kept waiting, while the
        // file is checked, joined and moved.
        state_ = Reserved;
        // A record taken before is not written, even should the file be
        // active again after a failed finish.
        savedGeneration_ = ++saveGeneration_;
    }
    step(stopped);
    if (checksHashes()) {
        // The parts are hashed before anything is joined: a file with a bad
        // part is not joined (and split again) for nothing.
        Hash128 fileHash;
        std::vector<Hash128> partHashes;
        if (!completionDigests(partHashes, fileHash)) {
            resumeAfterCompletion();
            return false;
        }
        if (!fileHash.equals(meta_.getHash())) {
            step("complete.hashed");
            return failVerification(partHashes);
        }
    }
    const std::string whole = joinForCompletion();
    if (!whole.empty()) {
        if (checksHashes()) step("complete.hashed");
        if (finishVerified(whole)) return true;
    }
    splitAgain();
    resumeAfterCompletion();
    return false;
}

const char* PartialFile::stopForCompletion() {
    if (AppUI* ui = theAppUI())
        ui->printRaw("File: %s\nTarget Size: %llu\nFile Size: %llu\n", dataPath_.c_str(), ull(size_),
                     ull(dataFileSize_));
    syncData();
    close();
    return "complete.closed";
}

bool PartialFile::completionDigests(std::vector<Hash128>& partHashes, Hash128& fileHash) {
    if (fileDigests(partHashes, fileHash)) return true;
    uiPrintLine("%s %s", dataPath_.c_str(), stringTable().lookupCStr("couldntOpen", "Couldn't be opened."));
    return false;
}

bool PartialFile::fileDigests(std::vector<Hash128>& partHashes, Hash128& fileHash) {
    // Every part is read back from the disk (what was verified as it came
    // may have changed since), on a few threads at once and without the
    // file mutex: upload reads are answered meanwhile.
    std::vector<PartHashJob> jobs;
    {
        Lock lock(fileMutex_);
        for (uint32_t p = 0; p < parts_; ++p) {
            PartHashJob job;
            makeHashJob(p, job);
            jobs.push_back(std::move(job));
        }
    }
    std::vector<PartHashResult> results;
    if (jobs.empty() || !PartHasher::runAll(jobs, results)) return false;
    partHashes.clear();
    for (const PartHashResult& result : results) partHashes.push_back(result.digest);
    fileHash = fileHashOf(partHashes);
    return true;
}

Hash128 PartialFile::fileHashOf(const std::vector<Hash128>& partHashes) {
    if (partHashes.size() == 1) return partHashes.front();
    // A file of several parts is hashed as the MD4 of its part hashes.
    MD4Context root;
    md4Begin(root);
    for (const Hash128& hash : partHashes) md4Update(root, hash.data(), Hash128::kSize);
    Hash128 fileHash;
    md4Final(root, fileHash);
    return fileHash;
}

bool PartialFile::failVerification(const std::vector<Hash128>& partHashes) {
    if (!reopenBadParts(partHashes)) {
        finishCorrupt(dataPath_.c_str());
        return false;
    }
    uiPrintLine("%s: %s", numbered(kTextCorruptedDownload), recordCopy().getName());
    return goOnWithReopenedParts();
}

bool PartialFile::goOnWithReopenedParts() {
    resumeAfterCompletion();
    lastFinish_ = Finish::PartsReopened;
    save();
    return false;
}

bool PartialFile::reopenBadParts(const std::vector<Hash128>& partHashes) {
    bool reopened = false;
    for (uint32_t p = 0; p < parts_ && p < partHashes.size(); ++p) {
        const Hash128* expected = meta_.getPartHash(p);
        if (expected == nullptr || expected->equals(partHashes[p])) continue;
        clearPartVerification(p);
        reopened = true;
    }
    if (reopened) tellChange();
    return reopened;
}

std::string PartialFile::makeUniqueTargetPath(const char* source, const char* fileName, const char* directory) {
    // Separators in the name are neutralised, not followed.
    const std::string name = i4_safe_path_component(fileName ? fileName : "");
    const std::string dir = directory ? directory : "";
    std::string candidate = joinPath(dir, name);
    for (uint32_t k = 2;; ++k) {
        const int moved = i4_move_file_no_replace(source, candidate.c_str());
        if (moved == 0) return candidate;
        if (moved != 2 || k > 99) break;
        candidate = joinPath(dir, std::to_string(k) + "_" + name);
    }
    uiPrintLine("%s %s %s", source, numbered(kTextCouldNotBeMoved), candidate.c_str());
    return "";
}

bool PartialFile::finishVerified(const std::string& path) {
    const std::string dir = incomingDirectory();
    i4_make_path(dir.c_str());
    // The record is read under the file mutex: the task thread may be
    // setting its tags meanwhile.
    FileMeta record = recordCopy();
    const std::string moved = makeUniqueTargetPath(path.c_str(), record.getName(), dir.c_str());
    if (moved.empty()) {
        lastFinish_ = Finish::MoveFailed;
        return false;
    }
    // The file is moved before the state files go: a crash in between
    // leaves a state file whose data is gone, which the next start drops.
    i4_sync_parent_dir(moved.c_str());
    step("complete.moved");
    removeStateFiles();
    i4_sync_parent_dir(metPath().c_str());
    step("complete.cleaned");
    announceFinished(moved);
    {
        Lock lock(fileMutex_);
        completedPath_ = moved;
        state_ = Completed;
    }
    lastFinish_ = Finish::Moved;
    return true;
}

void PartialFile::announceFinished(const std::string& finishedPath) {
    FileMeta record = recordCopy();
    record.setPath(finishedPath.c_str());
    ImportMaster::instance().pluginImport(&record);
    postTransferMessage(new FinishPartialMQM(finishedPath.c_str(), record, access_));
}

void PartialFile::finishCorrupt(const char* path) {
    FileMeta record = recordCopy();
    uiPrintLine("%s: %s", numbered(kTextCorruptedDownload), record.getName());
    if (access_ != nullptr) postTransferMessage(new DownloadCancelledMQM(access_->getGateway(), record));
    bool kept = false;
    if (theTransferSettings().saveCor) {
        const std::string temp = theTransferSettings().tempDir();
        kept = !makeUniqueTargetPath(path, record.getName(), temp.c_str()).empty();
    }
    if (!kept) i4_unlink(path);
    removeStateFiles();
    setState(Cancelled);
    lastFinish_ = Finish::Corrupt;
}

void PartialFile::resumeAfterCompletion() {
    Lock lock(fileMutex_);
    reopenData();
    state_ = Active;
}

bool PartialFile::reopenData() {
    if (dataFile_ != nullptr) return true;
    dataFile_ = openData(dataPath_.c_str(), I4_READ | I4_WRITE);
    for (auto& part : partObjects_) part->setSharedFile(dataFile_);
    return dataFile_ != nullptr;
}
