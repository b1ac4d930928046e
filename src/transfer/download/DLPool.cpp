/*
 * Keeps the list of downloads and drives them: a periodic task ticks each one, adds up their
 * speeds, checks disk space and saves state, while other entry points route sources, connections
 * and priority changes to the downloads. The list owns one reference to each entry and is guarded
 * by a recursive lock, so methods that hold it can call others that take it. Walks that call deep
 * into downloads mostly use a snapshot with references of its own, which has to be given back
 * through releaseAll. At most one download is held as the highest, with its own priority put aside
 * meanwhile; the list is sorted again after such changes, because its order decides who is offered
 * a connection first.
 */
#include "transfer/download/DLPool.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>

#include "core/ids/Hash128.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_path.h"
#include "net/ConnectionOptions.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileMeta.h"
#include "share/store/AccessGateway.h"
#include "transfer/partial/CompPartialFile.h"
#include "transfer/download/Download.h"
#include "transfer/sources/FileSourceInterface.h"
#include "transfer/handlers/OtherDownload.h"
#include "transfer/handlers/OtherPartialFile.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/partial/PartialFileLoader.h"
#include "transfer/partial/PartialPaths.h"
#include "transfer/download/Ql4zDownload.h"
#include "transfer/sources/SourceList.h"
#include "transfer/gateway/TransferMessages.h"
#include "transfer/TransferSettings.h"
#include "transfer/TransferUI.h"
#include "transfer/UploadHooks.h"

namespace {

using PoolLock = std::lock_guard<i4_recursive_lock>;

// Keys into the string table, resolved by numbered(); an id the table lacks prints as empty text
// rather than passing null to a %s.
constexpr int kTextComplete = 11;
constexpr int kTextAlreadyDownloading = 15;
constexpr int kTextDownloading = 16;
constexpr int kTextCouldntLoadPartials = 42;
// The spare rate updateMayStart asks for: a tenth of the limit, but at least kMinThreshold, so
// that a small limit still needs a noticeable gap.
constexpr double kHeadroomShare = 10.0;
constexpr double kMinThreshold = 0.5;

void printLine(const char* format, const char* a, const char* b = nullptr) {
    if (AppUI* ui = theAppUI()) ui->printLine(format, a, b);
}

void logLine(const char* format, const char* a) {
    if (AppUI* ui = theAppUI()) ui->log(format, a);
}

const char* numbered(int id) {
    const char* text = stringTable().getById(id);
    return text ? text : "";
}

// The text must be longer than the suffix, so a file named just ".met" is not taken for a state
// file.
bool endsWith(const std::string& text, const char* suffix) {
    const std::string tail = suffix;
    return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

DLPool::DLPool() = default;

// Gives back the list's references without calling shutdown on the downloads; after removeAll the
// list is empty and nothing is left to do here.
DLPool::~DLPool() {
    for (Download* download : downloads_) download->release();
}

void DLPool::setFreeSpaceProbe(FreeSpaceProbe probe) { freeSpace_ = std::move(probe); }

void DLPool::setWallClock(WallClock clock) { wallClock_ = std::move(clock); }

// Whole seconds from the clock that was set, or from the system clock when none was set or an
// empty one was passed.
int64_t DLPool::wallSeconds() const {
    if (wallClock_) return wallClock_();
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// --- the task ---------------------------------------------------------------------------

bool DLPool::doTask(int32_t elapsedMs) {
    sinceLastStart_ += elapsedMs;
    // Runs before this pass stores its total, so the decision rests on a rate measured earlier,
    // not on the ticks below.
    updateMayStart();

    // checkDiskSpace sets the countdown again itself. A countdown already at zero or below means a
    // check is due now, without waiting for another interval.
    if (diskCheckCountdown_ > 0) {
        diskCheckCountdown_ -= elapsedMs;
        if (diskCheckCountdown_ <= 0) checkDiskSpace();
    } else {
        checkDiskSpace();
    }

    double total = 0.0;
    {
        PoolLock hold(lock_);
        const Download* before = turn_;
        // Walk a snapshot: a tick may end a download (its message runs later,
        // but a test queue may run it at once).
        std::vector<Download*> walk = snapshot();
        for (Download* download : walk) {
            // Passes the turn along the list, one download per pass. With A, B and C and no turn
            // set, successive passes end with the turn at A, B, C, then nobody, then A again: the
            // holder clears it when reached, and the next download in the same walk picks it up.
            if (turn_ == nullptr)
                turn_ = download;
            else if (turn_ == download)
                turn_ = nullptr;
            download->tick(elapsedMs);
            total += download->speed();
        }
        // An unchanged turn means the walk did not meet its holder (or had no downloads). Without
        // this reset a turn left on a download no longer listed would block the rotation for good.
        if (turn_ == before) turn_ = nullptr;
        releaseAll(walk);
    }

    ConnectionOptions& options = theConnectionOptions();
    options.setCurrentDownRate(total);
    // The peak only grows here; updateMayStart compares it with the line speed when no download
    // limit is set.
    if (total > options.peakDownRate()) options.setPeakDownRate(total);

    // While a source transfers, the task thread keeps its short pause, so
    // data and answers waiting on the sockets are taken within about a
    // millisecond rather than after an idle pause.
    const bool transferring = transferringSources_ > 0;
    // The subtraction may reach zero or less, and then the save happens in this same pass. Both
    // exits return the same flag, so saving does not change the pause the caller chooses.
    if (saveCountdown_ > 0) {
        saveCountdown_ -= elapsedMs;
        if (saveCountdown_ > 0) return transferring;
    }
    options.setMaxUp(options.getMaxUp());
    if (AppUI* ui = theAppUI()) ui->printLine("Saving downloads.\n");
    saveCountdown_ = kSaveEveryMs;
    saveAll();
    return transferring;
}

// Decides whether another source may start connecting. The time since the last start comes first;
// after that the spare download rate counts, but only while more than one source transfers, so a
// nearly idle pool is not held back by a low limit.
void DLPool::updateMayStart() {
    if (sinceLastStart_ < kStartSpacingMs) {
        mayStart_ = false;
        return;
    }
    const ConnectionOptions& options = theConnectionOptions();
    double limit = options.getMaxDown();
    // Zero means no limit was set. Once the peak has reached the stated line speed, that speed
    // says nothing about the room left and starting is allowed; until then it serves as the limit.
    if (limit == 0.0) {
        if (options.lineDown() <= options.peakDownRate()) {
            mayStart_ = true;
            return;
        }
        limit = options.lineDown();
    }
    const double headroom = limit - options.currentDownRate();
    // With a limit of 100 the threshold is 10, so a current rate of 93 leaves 7 and blocks a start
    // while two sources transfer. With a limit of 3 a tenth would be 0.3, so 0.5 applies.
    const double threshold = std::max(limit / kHeadroomShare, kMinThreshold);
    mayStart_ = !(transferringSources_ > 1 && headroom < threshold);
}

// Closes the gate at once instead of at the next pass, so several sources cannot start within one
// pass; it stays shut until kStartSpacingMs has been counted again.
void DLPool::sourceStartedConnecting() {
    mayStart_ = false;
    sinceLastStart_ = 0;
}

void DLPool::saveAll() {
    PoolLock hold(lock_);
    for (Download* download : downloads_)
        if (PartialFile* partial = download->partialFile()) partial->save();
}

// --- the list ----------------------------------------------------------------------------

bool DLPool::less(Download* a, Download* b) const {
    if (a == b || a == nullptr) return false;
    if (b == nullptr) return true;
    if (a->getPriority() != b->getPriority()) return a->getPriority() > b->getPriority();
    return std::less<Download*>()(a, b);
}

void DLPool::sortList() {
    PoolLock hold(lock_);
    std::stable_sort(downloads_.begin(), downloads_.end(), [this](Download* a, Download* b) { return less(a, b); });
}

bool DLPool::contains(Download* download) {
    PoolLock hold(lock_);
    return std::find(downloads_.begin(), downloads_.end(), download) != downloads_.end();
}

// Copies the list and adds a reference to each entry, so a download that is ended during the walk
// stays alive until releaseAll. The copy does not follow later changes: a walk may still meet a
// download that has left the list.
std::vector<Download*> DLPool::snapshot() {
    PoolLock hold(lock_);
    std::vector<Download*> copy = downloads_;
    for (Download* download : copy) download->addRef();
    return copy;
}

void DLPool::releaseAll(std::vector<Download*>& downloads) {
    for (Download* download : downloads) download->release();
    downloads.clear();
}

uint32_t DLPool::downloadCount() {
    PoolLock hold(lock_);
    return static_cast<uint32_t>(downloads_.size());
}

// The caller gets a reference of its own and has to release it. Indexes shift whenever the list is
// sorted or changed, so one is good only for the moment; past the end the result is null.
Download* DLPool::downloadAt(uint32_t index) {
    PoolLock hold(lock_);
    if (index >= downloads_.size()) return nullptr;
    downloads_[index]->addRef();
    return downloads_[index];
}

Download* DLPool::findDownload(const Hash128& hash) { return findByHash(hash, false); }

Download* DLPool::findListedDownload(const Hash128& hash) { return findByHash(hash, true); }

// Returns a reference the caller must release, or null. A download that loaded wins over one that
// failed with the same hash, wherever they stand in the list; the first failed one is only a
// fallback, and only for findListedDownload.
Download* DLPool::findByHash(const Hash128& hash, bool orFailedToLoad) {
    // Downloads of protocol handlers have no file hash, so a null hash must not pick one of them.
    if (hash.isNull()) return nullptr;
    PoolLock hold(lock_);
    Download* failedToLoad = nullptr;
    for (Download* download : downloads_) {
        if (!download->fileHash().equals(hash)) continue;
        // A download listed as "Error loading." takes nothing by its hash.
        const PartialFile* partial = download->partialFile();
        if (partial != nullptr && partial->loadFailed()) {
            if (failedToLoad == nullptr) failedToLoad = download;
            continue;
        }
        download->addRef();
        return download;
    }
    if (!orFailedToLoad || failedToLoad == nullptr) return nullptr;
    failedToLoad->addRef();
    return failedToLoad;
}

int DLPool::startDownload(const FileMeta* meta, const char* incomingDir, AccessInterface* group) {
    if (meta == nullptr) return kNoMeta;
    // Only existence matters here, so the reference is given back at once. A listed download that
    // failed to load is not found by this search and does not stop a new start of the same file.
    if (Download* existing = findDownload(meta->getHash())) {
        existing->release();
        return kAlreadyDownloading;
    }
    if (group != nullptr && group->isSharedHash(meta->getHash())) return kAlreadyShared;
    FileMeta copy(*meta);
    printLine("%s: %s", numbered(kTextDownloading), copy.getName());
    logLine("Start Download: %s", copy.getName());
    auto* download = new Ql4zDownload(*this);
    // This reference becomes the list's own: appendDownload adds none, and endDownload, removeAll
    // or the destructor releases it. When startNew fails, the release below drops it instead.
    download->addRef();
    if (download->startNew(copy, incomingDir, group)) {
        appendDownload(download);
    } else {
        download->release();
    }
    // Tells the new download the state of the disk now rather than at the next periodic check.
    checkDiskSpace();
    return kStarted;
}

// Brings back one download from its state file. The record is read first to tell the kind, since
// handler downloads are restored by a class of their own. False means nothing was added to the
// list; a part file that read but failed to load is still listed and counts as restored.
bool DLPool::restoreDownload(const std::string& metPath) {
    // A protocol handler's download: no file hash, and the link tag.
    FileMeta record;
    if (OtherPartialFile::readRecord(metPath.c_str(), record) && OtherDownload::isHandlerRecord(record))
        return restoreHandlerDownload(metPath);
    auto* download = new Ql4zDownload(*this);
    download->addRef();
    bool fromBackup = false;
    PartialFile* partial = PartialFileLoader::restore(metPath.c_str(), download, &fromBackup);
    if (partial == nullptr) {
        printLine("%s", "Download failed to load.");
        download->release();
        return false;
    }
    // Held for this method's own use of the partial file; each path below releases it once.
    partial->addRef();
    // The state file that loaded survives; its twin goes. A state file that
    // read but did not load stays, with its twin, until the download is
    // cancelled.
    if (!partial->loadFailed())
        i4_unlink(fromBackup ? metPath.c_str() : (metPath + PartialFile::kBakSuffix).c_str());
    // The new download is not in the list yet, so a match is always another one. A file that
    // failed to load skips the test and is listed even beside a working download with the same
    // hash.
    Download* existing = partial->loadFailed() ? nullptr : findDownload(partial->meta().getHash());
    if (existing != nullptr) {
        FileMeta meta(partial->meta());
        printLine("%s %s.", numbered(kTextAlreadyDownloading), meta.getName());
        existing->release();
        partial->close();
        partial->release();
        download->release();
        return false;
    }
    {
        PoolLock hold(lock_);
        downloads_.push_back(download);
    }
    download->loadFromPartial(partial, -1, false);
    partial->release();
    logLine("Start Old Download: %s", download->fileName().c_str());
    // Sorted only after loadFromPartial, so that the order reflects the priority the download has
    // once loaded. No highest download is chosen here; loadTemps sees to that after the scan.
    sortList();
    return true;
}

// Takes over the caller's reference. A download that is alone in the list is tried as the highest
// at once, outside the lock block but before the sort, which then sees its final priority.
void DLPool::appendDownload(Download* download) {
    bool only = false;
    {
        PoolLock hold(lock_);
        downloads_.push_back(download);
        only = downloads_.size() == 1;
    }
    if (only) setHighest(download);
    sortList();
}

// The download joins the list only after the link was accepted; otherwise its single reference is
// dropped and nothing remains of it.
bool DLPool::startHandlerDownload(const char* link) {
    auto* download = new OtherDownload(*this);
    download->addRef();
    if (!download->startFromLink(link)) {
        download->release();
        return false;
    }
    printLine("%s: %s", numbered(kTextDownloading), link);
    logLine("Start Download: %s", link);
    appendDownload(download);
    return true;
}

bool DLPool::restoreHandlerDownload(const std::string& metPath) {
    auto* download = new OtherDownload(*this);
    download->addRef();
    if (!download->restore(metPath.c_str())) {
        printLine("%s", "Download failed to load.");
        download->release();
        return false;
    }
    logLine("Start Old Download: %s", download->fileName().c_str());
    appendDownload(download);
    return true;
}

// Restores the downloads found in the temp directory and one level below it. Files are sorted into
// kinds first and restored afterwards, because moving part-split state files changes the
// directories that the second half walks.
void DLPool::scanTempDir(const std::string& tempDir) {
    std::vector<i4_str> files, dirs;
    if (!i4_get_directory(tempDir.c_str(), files, dirs)) {
        printLine("%s: %s", numbered(kTextCouldntLoadPartials), tempDir.c_str());
        return;
    }
    // The state files in the temp directory itself: each ".met", and each
    // ".bak" whose ".met" is missing (the crash fell between the two renames
    // of a save). A part-split one first moves into a directory of its own,
    // where the walk below finds it.
    std::vector<std::string> loose;
    bool moved = false;
    for (const i4_str& file : files) {
        const std::string name = file.c_str();
        // Both names lead to the same state path: "a.met.bak" becomes "a.met", and "a.met" stays
        // as it is. What does not then end in the state suffix is no state file.
        std::string met = name;
        if (endsWith(name, PartialFile::kBakSuffix)) met.resize(name.size() - std::strlen(PartialFile::kBakSuffix));
        if (!endsWith(met, PartialFile::kMetSuffix)) continue;
        const std::string path = joinPath(tempDir, met);
        i4_file_status_struct status;
        // A backup whose main file exists is passed over, since the main file has its own entry in
        // the listing; otherwise the same download would be queued twice.
        if (met != name && i4_get_status(path.c_str(), status)) continue;
        // The state file that reads (the ".bak" when the ".met" does not)
        // tells the kind.
        uint8_t version = 0;
        FileMeta record;
        const bool read = PartialFileLoader::readStateRecord(path, version, record, false) ||
                          PartialFileLoader::readStateRecord(path + PartialFile::kBakSuffix, version, record, false);
        // A state file that cannot be read in either copy also goes this way, so that
        // restoreDownload gets to report or list it instead of it being passed over silently.
        if (!read || version != CompPartialFile::kCompVersion) {
            loose.push_back(path);
            continue;
        }
        CompPartialFile::moveIntoOwnDirectory(tempDir, path);
        moved = true;
    }
    // The first listing lacks the directories just created, so it is read again. The loose paths
    // were copied out before and are not affected.
    if (moved) {
        dirs.clear();
        files.clear();
        i4_get_directory(tempDir.c_str(), files, dirs);
    }
    for (const std::string& path : loose) restoreDownload(path);
    // Part-split downloads keep their state file in a directory of their own.
    for (const i4_str& dir : dirs) {
        const std::string name = dir.c_str();
        if (name == "." || name == "..") continue;
        const std::string path = joinPath(tempDir, name);
        std::vector<i4_str> inner, innerDirs;
        if (!i4_get_directory(path.c_str(), inner, innerDirs)) continue;
        for (const i4_str& file : inner)
            if (endsWith(file.c_str(), PartialFile::kMetSuffix)) restoreDownload(joinPath(path, file.c_str()));
        // A directory with only a ".bak" left is restored from it.
        for (const i4_str& file : inner) {
            const std::string bak = file.c_str();
            // For a name shorter than the suffix the unsigned subtraction wraps round and substr
            // returns the whole name; the endsWith test on the next line then drops it.
            const std::string met = bak.substr(0, bak.size() - std::string(PartialFile::kBakSuffix).size());
            if (!endsWith(bak, PartialFile::kBakSuffix) || !endsWith(met, PartialFile::kMetSuffix)) continue;
            i4_file_status_struct status;
            if (!i4_get_status(joinPath(path, met).c_str(), status)) restoreDownload(joinPath(path, met));
        }
    }
}

void DLPool::loadTemps(const char* tempDir) {
    scanTempDir(tempDir ? tempDir : "");
    // Posted once, after the whole scan, so that the choice is made among all the restored
    // downloads and not among the first few.
    postTransferMessage(new EnsureHighestDLMQM(*this));
}

// Takes a download out of the pool. It may be called again for one already removed, provided the
// caller holds a reference: the removed flag keeps the list's reference from being released twice.
void DLPool::endDownload(Download* download) {
    if (download == nullptr) return;
    const bool wasHighest = download == highest_;
    // Done while the download is still listed and alive, so that it gets its own priority back and
    // highest_ does not keep pointing at it.
    if (wasHighest) setHighest(nullptr);
    // An ended download may be a cancelled one, so completion is announced only for a known size
    // that was fully transferred.
    if (download->fileSize() > 0 && download->transferred() >= static_cast<int64_t>(download->fileSize()))
        printLine("%s: %s", numbered(kTextComplete), download->fileName().c_str());
    logLine("End Download: %s", download->fileName().c_str());
    theUploadHooks().setFileUploadsPaused(download->fileHash(), false);
    bool removed = false;
    {
        PoolLock hold(lock_);
        auto at = std::find(downloads_.begin(), downloads_.end(), download);
        if (at != downloads_.end()) {
            downloads_.erase(at);
            removed = true;
        }
        if (turn_ == download) turn_ = nullptr;
    }
    if (removed) {
        // Here, on the task thread where its finds arrive, the download's
        // source search lets go of it: a search still running finds for
        // nobody, even while something else keeps the download alive.
        download->setDownloadSources(nullptr);
        if (TransferUI* ui = currentTransferUI()) ui->downloadRemoved(download);
        // May be the last reference, so the download is not touched after this; the steps below
        // use only the flag taken at the start.
        download->release();
    }
    postTransferMessage(new CheckDiskSpaceMQM(*this));
    if (wasHighest) figureHighestDownload();
}

// Empties the pool for closing. The flag goes up first so that no new highest download is chosen
// while the list shrinks. Entries are taken one at a time and shut down outside the lock block,
// with the list read afresh each round, so a shutdown that changes the list does no harm to the
// loop.
void DLPool::removeAll() {
    closing_ = true;
    for (;;) {
        Download* download = nullptr;
        {
            PoolLock hold(lock_);
            if (downloads_.empty()) break;
            download = downloads_.front();
            downloads_.erase(downloads_.begin());
        }
        if (download == highest_) highest_ = nullptr;
        download->shutdown();
        download->release();
    }
    turn_ = nullptr;
}

// --- sources ---------------------------------------------------------------------------------

void DLPool::addSource(const Hash128& hash, const UserMeta& user, ConnectionInterface* connection) {
    if (Download* download = findDownload(hash)) {
        download->addSourceForUser(user, connection);
        download->release();
    }
}

void DLPool::addSourceToDownload(const Hash128& hash, const char* locator) {
    if (Download* download = findDownload(hash)) {
        download->addSourceByLocator(locator);
        download->release();
    }
}

// Asks in list order, so downloads of higher priority come first, and stops at the first that
// takes the connection.
bool DLPool::askDownloadsUntil(ConnectionInterface* connection) {
    std::vector<Download*> walk = snapshot();
    bool taken = false;
    for (Download* download : walk) {
        if (download->askSourcesUntil(connection)) {
            taken = true;
            break;
        }
    }
    releaseAll(walk);
    return taken;
}

// A null connection skips the queue rank, which needs a peer, but the downloads are still told.
void DLPool::userChanged(ConnectionInterface* connection, uint32_t rank) {
    if (connection != nullptr) theSourceList().setQueueRank(connection->getPeer(), rank);
    std::vector<Download*> walk = snapshot();
    for (Download* download : walk) download->tellSources(connection, rank);
    releaseAll(walk);
}

void DLPool::openDownloadSlot(const UserMeta& user, ConnectionInterface* held) {
    // The connection is looked up by user and not taken from held. When there is no service or no
    // connection, nothing is offered, yet the hold is still released at the end.
    ConnectionService* service = theConnectionService;
    ConnectionInterface* connection = service ? service->findConnection(&user) : nullptr;
    if (connection != nullptr) {
        std::vector<Download*> walk = snapshot();
        for (Download* download : walk)
            if (download->offerConnection(connection)) break;
        releaseAll(walk);
    }
    // The hold that kept the connection for this offer is let go: a
    // connection no download took closes once nothing else holds it.
    if (held != nullptr) held->release();
}

// Appends up to n sources to the list, best score first, across the downloads that are not
// stopped. Each download's mutex is held only while its sources are collected; the ranking follows
// once all are gathered.
void DLPool::rankSources(std::vector<FileSourceInterface*>& list, size_t n) {
    std::vector<std::pair<double, FileSourceInterface*>> ranked;
    std::vector<Download*> walk = snapshot();
    for (Download* download : walk) {
        if (download->isStopped()) continue;
        Download::Guard guard(download->mutex());
        for (FileSourceInterface* source : download->sources()) {
            if (!source->wantsConnection()) continue;
            const double score = source->getScore();
            if (score <= 0.0 || !source->isReachable() || !source->peerNeedsOurParts()) continue;
            ranked.emplace_back(score, source);
        }
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return std::less<FileSourceInterface*>()(a.second, b.second);
    });
    size_t appended = 0;
    for (const auto& entry : ranked) {
        if (appended >= n) break;
        const UserMeta* user = entry.second->getUser();
        const bool listed = std::any_of(list.begin(), list.end(),
                                        [user](FileSourceInterface* other) { return other->matchesUser(user); });
        // A peer can be a source of several downloads but is listed once, with its best score. A
        // skipped one does not use up n: with n = 2 and scores 9 (peer P), 7 (P again) and 4 (peer
        // Q), the sources with 9 and 4 are appended. Peers already in the list on entry count too.
        if (listed) continue;
        list.push_back(entry.second);
        ++appended;
    }
    releaseAll(walk);
}

// Hands out one source per call and remembers the place between calls. If A has two willing
// sources and B one, the calls give A's first, A's second, B's, then null, and then start over.
// The cursors are indexes, so a list that changes between calls may make a round skip or repeat a
// source.
FileSourceInterface* DLPool::nextSourceToConnect() {
    std::vector<Download*> walk = snapshot();
    FileSourceInterface* found = nullptr;
    while (found == nullptr && cursorDownload_ < walk.size()) {
        Download* download = walk[cursorDownload_];
        if (download->isStopped()) {
            ++cursorDownload_;
            cursorSource_ = 0;
            continue;
        }
        Download::Guard guard(download->mutex());
        const auto& sources = download->sources();
        while (cursorSource_ < sources.size()) {
            // The cursor moves on before the test, so the next call begins after this source
            // whether or not it was chosen.
            FileSourceInterface* source = sources[cursorSource_++];
            if (source->wantsConnection() && source->isReachable()) {
                found = source;
                break;
            }
        }
        if (found == nullptr) {
            ++cursorDownload_;
            cursorSource_ = 0;
        }
    }
    // Null marks the end of a round, also when the list has become shorter than the cursor; the
    // next call starts from the front.
    if (found == nullptr) cursorDownload_ = cursorSource_ = 0;
    releaseAll(walk);
    return found;
}

// --- priority ----------------------------------------------------------------------------------

void DLPool::setPriority(Download* download, int32_t priority) {
    if (download == nullptr) return;
    if (priority == Download::kHighestPriority) {
        setHighest(download);
    } else if (download->getPriority() == Download::kHighestPriority) {
        // The order matters: setHighest(nullptr) first writes back the priority put aside, and the
        // new one then replaces it. The other way round the old value would win. The same download
        // may be picked again if it still sorts first.
        setHighest(nullptr);
        download->setPriority(priority);
        figureHighestDownload();
    } else {
        download->setPriority(priority);
    }
    sortList();
}

// Moves the highest place to a download, or clears it for null. Refusal comes before any change,
// so a download that cannot be highest leaves the present one in place. The list is not sorted
// here, which lets figureHighestDownload call this while looping over it; callers sort afterwards.
bool DLPool::setHighest(Download* download) {
    if (download == nullptr) {
        if (highest_ != nullptr) highest_->setPriority(highestOwnPriority_);
        highest_ = nullptr;
        return true;
    }
    if (!download->canBeHighest()) return false;
    // Also needed when the download already is the highest: its own priority is put back first, so
    // the next line saves that value and not the raised one.
    if (highest_ != nullptr) highest_->setPriority(highestOwnPriority_);
    // Capped one below the highest, so a download that already carried the top priority does not
    // keep it after losing the place.
    highestOwnPriority_ = std::min(download->getPriority(), Download::kHighestPriority - 1);
    download->setPriority(Download::kHighestPriority);
    highest_ = download;
    return true;
}

void DLPool::figureHighestDownload() {
    if (closing_ || !theTransferSettings().hordeEnabled) return;
    PoolLock hold(lock_);
    // The present holder goes back to its own priority before the sort, so it competes on equal
    // terms with the rest.
    setHighest(nullptr);
    sortList();
    for (Download* download : downloads_)
        if (setHighest(download)) break;
    // Leaves at most one download at the top value: another that carries it, for instance from its
    // saved state, is lowered by one and sorted below the holder.
    for (Download* download : downloads_)
        if (download != highest_ && download->getPriority() == Download::kHighestPriority)
            download->setPriority(Download::kHighestPriority - 1);
    sortList();
}

// Keeps a highest download that is still listed, even if another would now sort before it; a new
// choice is made only when there is none.
void DLPool::ensureHighestDownload() {
    if (closing_ || !theTransferSettings().hordeEnabled) return;
    if (highest_ == nullptr || !contains(highest_)) figureHighestDownload();
}

// --- disk --------------------------------------------------------------------------------------

void DLPool::checkDiskSpace() {
    const std::string temp = theTransferSettings().tempDir();
    const std::string incoming = theTransferSettings().incomingDir();
    auto probe = [this](const std::string& path) {
        return freeSpace_ ? freeSpace_(path.c_str()) : i4_get_free_space(path.c_str());
    };
    // The tighter of the two directories decides: with 5 GB free for temp files and 1 GB for
    // incoming ones, 1 GB is compared with the reserve. Free space equal to the reserve already
    // counts as full.
    const uint64_t free = std::min(probe(temp), probe(incoming));
    diskCheckCountdown_ = kDiskCheckEveryMs;
    const bool ok = free > theTransferSettings().resHD;
    // The downloads are told the result at each check, not only when it changes, so one added
    // since the last check learns it too.
    std::vector<Download*> walk = snapshot();
    for (Download* download : walk) {
        if (ok)
            download->diskOk();
        else
            download->diskFull();
    }
    releaseAll(walk);
}

// Calls reregisterShared on the partial files; writing their state is left to saveAll.
void DLPool::flushAllFiles() {
    PoolLock hold(lock_);
    for (Download* download : downloads_)
        if (PartialFile* partial = download->partialFile()) partial->reregisterShared();
}

// --- connection events ----------------------------------------------------------------------

void DLPool::onConnectionAdded(ConnectionInterface* connection) {
    PoolLock hold(lock_);
    for (Download* download : downloads_) download->onConnectionAdded(connection);
}

void DLPool::onConnectionRemoved(ConnectionInterface* connection) {
    PoolLock hold(lock_);
    for (Download* download : downloads_) download->onConnectionRemoved(connection);
}

void DLPool::onConnectionEvent(UserMeta* peer) {
    PoolLock hold(lock_);
    for (Download* download : downloads_) download->onConnectionEvent(peer);
}

void DLPool::dump() {
    AppUI* ui = theAppUI();
    if (ui == nullptr) return;
    PoolLock hold(lock_);
    ui->printLine("\nDLPool:");
    // The number printed is the position in the sorted list, the same index downloadAt takes.
    int index = 0;
    for (Download* download : downloads_)
        ui->printLine("%d) %s %d", index++, download->fileName().c_str(), download->getPriority());
}
