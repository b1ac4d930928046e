/*
 * Carries out queued transfer work: a message captures its arguments when it is built and acts on
 * them when the queue calls execute. Many bodies are one forwarded call to the download host, the
 * pool or the download. Two do more: DownloadMQM turns the pool's result code into a line for the
 * user, and LoadTempsMQM first moves downloads from another directory into the temp directory,
 * then has the pool load that directory.
 */
#include "transfer/gateway/TransferMessages.h"

#include <vector>

#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_path.h"
#include "net/peer/ConnectionInterface.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/partial/PartialPaths.h"
#include "transfer/TransferSettings.h"

namespace {

constexpr int kTextAlreadyDownloading = 15;
constexpr int kTextAlreadyHave = 17;

// Prints through the application's UI and drops the text when there is none. A format with a
// single placeholder leaves b unused.
void printError(const char* format, const char* a, const char* b = nullptr) {
    if (AppUI* ui = theAppUI()) ui->printLine(format, a, b);
}

}  // namespace

void CheckDiskSpaceMQM::execute() { host_.checkDiskSpace(); }

void FigureHighestDLMQM::execute() { host_.figureHighestDownload(); }

void EnsureHighestDLMQM::execute() { host_.ensureHighestDownload(); }

DownloadRefMQM::DownloadRefMQM(Download* download) : download_(download) {
    if (download_ != nullptr) download_->addRef();
}

DownloadRefMQM::~DownloadRefMQM() {
    if (download_ != nullptr) download_->release();
}

// The message's own reference stands until its destructor runs, so the download outlives this call
// even if the host gives up its reference inside endDownload.
void DownloadDoneMQM::execute() {
    if (download_ != nullptr) download_->host().endDownload(download_);
}

void DownloadCancelMQM::execute() {
    if (download_ != nullptr) download_->cancel();
}

void DownloadPauseMQM::execute() {
    if (download_ != nullptr) download_->pause();
}

void DownloadResumeMQM::execute() {
    if (download_ != nullptr) download_->resume();
}

DownloadPriorityMQM::DownloadPriorityMQM(DLPool& pool, Download* download, int32_t priority)
    : DownloadRefMQM(download), pool_(pool), priority_(priority) {}

void DownloadPriorityMQM::execute() { pool_.setPriority(download_, priority_); }

OpenDLSlotMQM::OpenDLSlotMQM(DownloadHost& host, const UserMeta& user, ConnectionInterface* held)
    : DownloadHostMQM(host), user_(user), held_(held) {}

OpenDLSlotMQM::~OpenDLSlotMQM() {
    if (held_ != nullptr) held_->release();
}

void OpenDLSlotMQM::execute() {
    ConnectionInterface* held = held_;
    // Cleared before the call because the hold passes to the host with the argument; left set, the
    // destructor would release it a second time.
    held_ = nullptr;
    host_.openDownloadSlot(user_, held);
}

// A null directory becomes an empty one, since a std::string must not be built from a null
// pointer.
DownloadMQM::DownloadMQM(DLPool& pool, const FileMeta& meta, AccessInterface* group, const char* directory)
    : pool_(pool), meta_(meta), group_(group), directory_(directory ? directory : "") {}

void DownloadMQM::execute() {
    const int result = pool_.startDownload(&meta_, directory_.c_str(), group_);
    // Zero doubles as "nothing to print": a result other than the two tested below leaves no
    // message here.
    int text = 0;
    if (result == DLPool::kAlreadyDownloading) text = kTextAlreadyDownloading;
    if (result == DLPool::kAlreadyShared) text = kTextAlreadyHave;
    if (text != 0) printError("%s %s.", stringTable().getById(text), meta_.getName());
}

AddSourceMQM::AddSourceMQM(DownloadHost& host, const Hash128& hash, const char* locator)
    : DownloadHostMQM(host), hash_(hash), locator_(locator ? locator : "") {}

void AddSourceMQM::execute() { host_.addSourceToDownload(hash_, locator_.c_str()); }

LoadTempsMQM::LoadTempsMQM(DLPool& pool, const char* directory)
    : pool_(pool), directory_(directory ? directory : "") {}

namespace {

// "name.part.met" with its data file "name.part" beside it.
bool isMovableStateFile(const std::string& name) {
    const std::string met = PartialFile::kMetSuffix;
    const std::string part = PartialFile::kPartSuffix;
    // At least one character must precede the two suffixes, which also keeps the subtractions
    // below from wrapping. "1.part.met" has 10 characters against 9 for the suffixes and passes;
    // ".part.met" alone is refused.
    if (name.size() <= met.size() + part.size()) return false;
    if (name.compare(name.size() - met.size(), met.size(), met) != 0) return false;
    const std::string base = name.substr(0, name.size() - met.size());
    return base.compare(base.size() - part.size(), part.size(), part) == 0;
}

// Moves the downloads of directory (data file and state file) into the temp
// directory under fresh numbered names.
void moveDownloads(const std::string& directory, const std::string& tempDir) {
    std::vector<i4_str> files, dirs;
    if (directory.empty() || !i4_get_directory(directory.c_str(), files, dirs)) {
        printError("that directory %s does not exist.\n", directory.c_str());
        return;
    }
    for (const i4_str& file : files) {
        const std::string name = file.c_str();
        if (!isMovableStateFile(name)) continue;
        const std::string dataName = name.substr(0, name.size() - std::string(PartialFile::kMetSuffix).size());
        const std::string dataPath = joinPath(directory, dataName);
        i4_file_status_struct status;
        // A state file whose data file is gone has nothing to resume, so it is left where it is.
        if (!i4_get_status(dataPath.c_str(), status)) continue;
        // Chosen anew for each download, after the previous data file has been moved in, so that a
        // name just used counts as taken.
        const std::string target = joinPath(tempDir, PartialFile::makeUniquePartName(tempDir));
        // The data file goes first. If that move fails, the state file has not been touched and
        // the pair stays together in the old directory; the loop goes on with the next download.
        if (i4_move_file(dataPath.c_str(), target.c_str()) != 0) {
            printError("error attempting to copy %s to %s\n", dataPath.c_str(), target.c_str());
            continue;
        }
        const std::string metTarget = target + PartialFile::kMetSuffix;
        // A state file already under this name describes other data, so it is removed to make way
        // for the one that belongs to the moved file.
        if (i4_get_status(metTarget.c_str(), status)) i4_unlink(metTarget.c_str());
        const std::string metPath = joinPath(directory, name);
        if (i4_move_file(metPath.c_str(), metTarget.c_str()) != 0)
            printError("error attempting to copy %s to %s\n", metPath.c_str(), metTarget.c_str());
    }
}

}  // namespace

void LoadTempsMQM::execute() {
    const std::string tempDir = theTransferSettings().tempDir();
    if (directory_ != tempDir) moveDownloads(directory_, tempDir);
    // Runs whatever came of the moves, so a missing source directory costs only its own downloads
    // and those already in the temp directory still load.
    pool_.loadTemps(tempDir.c_str());
}
