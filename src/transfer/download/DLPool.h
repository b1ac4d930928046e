#pragma once
// DLPool: the one registry of downloads and a task of the task thread. Each
// cycle it decides whether a new source connection may start (one per
// 500 ms, and none while two or more sources transfer close to the download
// limit), ticks every download in priority order with one of them holding
// the turn to start a source, sums the speeds into the own-user record,
// checks the free disk space every minute and saves every state file every
// five minutes. It starts downloads, restores them from the temp directory,
// ends them, keeps one highest download and passes connection events and
// peer notices on to the downloads.
//
// The download list is walked under the pool lock (recursive), ticks
// included. The start gate, the turn and the countdowns belong to the task
// thread. Times are milliseconds of task time (the task thread's monotonic
// clock); tests call doTask with the elapsed time they want.
//
// The pool is its downloads' DownloadHost: every download it makes is
// handed the pool, never finds it as a global. The transfer gateway owns
// the process's pool; a test builds its own.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/task/TimeSliceTask.h"
#include "i4min/threads/i4_threads.h"
#include "net/ConnectionService.h"
#include "transfer/download/DownloadHost.h"

class AccessInterface;
class ConnectionInterface;
class Download;
class FileMeta;
class FileSourceInterface;
class Hash128;
class UserMeta;

class DLPool : public TimeSliceTask, public ConnectionEventHandler, public DownloadHost {
public:
    static constexpr int32_t kStartSpacingMs = 500;
    static constexpr int32_t kSaveEveryMs = 300'000;
    static constexpr int32_t kDiskCheckEveryMs = 60'000;

    enum StartResult : int { kStarted = 0, kAlreadyDownloading = 1, kAlreadyShared = 2, kNoMeta = 3 };

    DLPool();
    ~DLPool() override;
    DLPool(const DLPool&) = delete;
    DLPool& operator=(const DLPool&) = delete;

    // TimeSliceTask; answers true while a source is transferring.
    bool doTask(int32_t elapsedMs) override;

    // --- downloads ---------------------------------------------------------------
    int startDownload(const FileMeta* meta, const char* incomingDir, AccessInterface* group);
    // Restores the download of one state file (its ".bak" twin as fall-back:
    // the twin that did not load is deleted). A state file that reads but
    // whose download cannot be restored is listed as "Error loading." (both
    // twins kept) until the user cancels it. False when neither reads or the
    // file is already being downloaded.
    bool restoreDownload(const std::string& metPath);
    // The same for the state file of a protocol handler's download.
    bool restoreHandlerDownload(const std::string& metPath);
    // Every download of the temp directory: state files in it and in its
    // subdirectories (the part-split kind; one found in the temp directory
    // itself first moves into a directory of its own).
    void loadTemps(const char* tempDir);
    // The download with a reference added, or null (also for a zero hash);
    // one listed as "Error loading." is never found.
    Download* findDownload(const Hash128& hash);
    // The same, but when no such download is running one listed as "Error
    // loading." under the hash is found too (to be cancelled by hash).
    Download* findListedDownload(const Hash128& hash);
    void endDownload(Download* download) override;
    // Program end: every download is shut down and released.
    void removeAll();
    // A snapshot of the list in order, each with a reference added; release
    // them with releaseAll.
    std::vector<Download*> snapshot();
    static void releaseAll(std::vector<Download*>& downloads);
    uint32_t downloadCount();
    // The download at index (from 0) with a reference added, or null.
    Download* downloadAt(uint32_t index);

    // --- sources -----------------------------------------------------------------
    void addSource(const Hash128& hash, const UserMeta& user, ConnectionInterface* connection);
    void addSourceToDownload(const Hash128& hash, const char* locator) override;
    bool askDownloadsUntil(ConnectionInterface* connection);
    void userChanged(ConnectionInterface* connection, uint32_t rank);
    // The peer opened a download slot for us: the user's live connection is
    // offered to each download until one takes it. held, when given, carries
    // one hold that is released once the offer was made.
    void openDownloadSlot(const UserMeta& user, ConnectionInterface* held = nullptr) override;
    void rankSources(std::vector<FileSourceInterface*>& list, size_t n);
    FileSourceInterface* nextSourceToConnect();

    // --- priority ------------------------------------------------------------------
    void setPriority(Download* download, int32_t priority);
    bool setHighest(Download* download);
    void figureHighestDownload() override;
    void ensureHighestDownload() override;
    Download* highest() const override { return highest_; }

    // --- disk ------------------------------------------------------------------------
    void checkDiskSpace() override;
    void flushAllFiles();
    void saveAll();

    // --- links -----------------------------------------------------------------------
    // A pasted link: "ql4z://..." links are read here; other texts would go
    // to a protocol handler (none is registered: refused with a message).
    void downloadFromLink(const char* text);
    // A download from a protocol handler's link; false when no handler
    // makes a source for it.
    bool startHandlerDownload(const char* link);
    void handleQl4zLink(const char* text);

    // --- ConnectionEventHandler --------------------------------------------------------
    void onConnectionAdded(ConnectionInterface* connection) override;
    void onConnectionRemoved(ConnectionInterface* connection) override;
    void onConnectionEvent(UserMeta* peer) override;

    // --- the start gate, for the downloads and their sources ---------------------------
    bool mayStart() const override { return mayStart_; }
    // A source begins to connect: no other starts for kStartSpacingMs.
    void sourceStartedConnecting() override;
    // The download whose turn it is during this cycle's walk (or null).
    bool isTurn(const Download* download) const override { return turn_ == download && turn_ != nullptr; }
    // +1 when a source enters the transferring state, -1 when it leaves.
    void transferringChanged(int32_t delta) override { transferringSources_ += delta; }
    int32_t transferringSources() const { return transferringSources_; }
    bool closing() const { return closing_; }

    // "\nDLPool:" and one line per download.
    void dump();

    // The pool lock: hold it to keep the list still over several calls.
    i4_recursive_lock& lock() const { return lock_; }

    // --- seams ------------------------------------------------------------------------
    // Free bytes of the file system holding a path.
    using FreeSpaceProbe = std::function<uint64_t(const char* path)>;
    void setFreeSpaceProbe(FreeSpaceProbe probe);
    // Wall-clock seconds for "Last Seen Complete".
    using WallClock = std::function<int64_t()>;
    void setWallClock(WallClock clock);
    int64_t wallSeconds() const override;

private:
    void updateMayStart();
    void sortList();
    // Appends a started download (the pool takes its reference).
    void appendDownload(Download* download);
    bool less(Download* a, Download* b) const;
    bool contains(Download* download);
    void scanTempDir(const std::string& tempDir);
    // The running download with the hash (a reference added), or else, with
    // orFailedToLoad, one listed as "Error loading.".
    Download* findByHash(const Hash128& hash, bool orFailedToLoad);

    mutable i4_recursive_lock lock_;
    std::vector<Download*> downloads_;  // one reference each
    Download* highest_ = nullptr;
    int32_t highestOwnPriority_ = 0;
    int64_t saveCountdown_ = kSaveEveryMs;
    int64_t diskCheckCountdown_ = 0;
    int64_t sinceLastStart_ = kStartSpacingMs;
    bool closing_ = false;
    bool mayStart_ = false;
    const Download* turn_ = nullptr;
    int32_t transferringSources_ = 0;
    size_t cursorDownload_ = 0;
    size_t cursorSource_ = 0;
    FreeSpaceProbe freeSpace_;
    WallClock wallClock_;
};
