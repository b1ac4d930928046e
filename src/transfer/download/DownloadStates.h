#pragma once
// The states of a download, one class each. The download hands every event
// to its current state object (with the download mutex held); a state that
// changes the state installs a new object through Download::setState, which
// deletes the old one after the new one is in, so a state must not touch its
// own members after calling setState.
//
//   Queued (1) --tick, pool may start--> Downloading (2)
//   Downloading --no gap left, every part verified--> Done (10 completing,
//               11 complete, 12 corrupted); a file of several parts whose
//               part hashes are missing takes its parts' own digests when
//               they make the file hash, else waits in Downloading for them
//   Queued/Downloading/DiskFull --pause--> Paused (4) --resume--> Queued
//   Queued/Downloading --disk full--> DiskFull (5) --disk ok--> Queued
//   restored: Hashing / PausedHashing (8) --verified--> Queued / Paused / Done
//             ErrorLoading (9) when the state file does not load
//   every state but Done and the hashing ones --cancel--> Done (7)

#include <cstdint>
#include <utility>
#include <vector>

#include "transfer/download/Download.h"

class ConnectionInterface;
class FileSourceInterface;
class UserMeta;

class DownloadState {
public:
    DownloadState(Download& download, int32_t status) : download_(download), status_(status) {}
    virtual ~DownloadState() = default;
    DownloadState(const DownloadState&) = delete;
    DownloadState& operator=(const DownloadState&) = delete;

    int32_t status() const { return status_; }

    // The smaller of the file size and 9,728,000.
    virtual uint64_t getMaxRequest();
    virtual uint64_t getRequestLimit() { return 0; }
    virtual bool isStopped() const { return false; }
    virtual bool isActive() const { return true; }
    virtual void tick(int32_t) {}
    virtual void pause() {}
    virtual void resume() {}
    // The partial file is cancelled, DownloadDoneMQM, Done (7).
    virtual void cancel();
    virtual void diskFull() {}
    virtual bool diskOk() { return false; }
    virtual void hashDone(bool) {}
    // Bytes [start, end) came from the source `from` (null: a handler's
    // write), which asked for them.
    virtual DataVerdict dataReceived(const uint8_t*, uint64_t, uint64_t, FileSourceInterface*)
    {
        return DataVerdict::Ignored;
    }
    virtual bool offerConnection(ConnectionInterface*) { return false; }
    virtual void sourceNotice(UserMeta*) {}
    // The download waits for its hash set with no connected source left to
    // ask: a source is to connect although no range is missing.
    virtual bool wantsHashSource() const { return false; }

protected:
    Download& download_;
    int32_t status_;
};

// Makes the state object of a status for a download (the codes above;
// kDlDone takes the code given).
class DLS_Queued : public DownloadState {
public:
    explicit DLS_Queued(Download& d) : DownloadState(d, kDlQueued) {}
    uint64_t getRequestLimit() override { return getMaxRequest(); }
    void tick(int32_t elapsedMs) override;
    void pause() override;
    void diskFull() override;
};

// The hash set: a download that lacks the part hashes of a file of several
// parts, or its crumb hashes, asks each source that has a live connection,
// one at a time, the next when the last asked has not answered within
// kHashAnswerWaitMs (a download whose bytes are all there asks them round
// and round). Besides, every source is asked in turn on the timer
// (kHashAskEveryMs after a pass that sent an ask, 10 s after one that sent
// none), also while bad data was seen since the hashes arrived. A crumb-hash
// set shown wrong starts the asking afresh: the sets the others sent while
// it was held were passed over.
class DLS_Downloading : public DownloadState {
public:
    static constexpr int64_t kHashAskEveryMs = 60'000;
    static constexpr int64_t kHashAskRetryAtMs = 50'000;
    static constexpr int64_t kHashAnswerWaitMs = 5'000;
    // Sources asked for their crumb-hash sets in one tick at most.
    static constexpr size_t kHashAsksPerTick = 8;

    explicit DLS_Downloading(Download& d) : DownloadState(d, kDlLooking) {}
    uint64_t getRequestLimit() override { return getMaxRequest(); }
    void tick(int32_t elapsedMs) override;
    void pause() override;
    void diskFull() override;
    DataVerdict dataReceived(const uint8_t* data, uint64_t start, uint64_t end, FileSourceInterface* from) override;
    bool offerConnection(ConnectionInterface* c) override;
    void sourceNotice(UserMeta* peer) override;
    bool wantsHashSource() const override;

    int64_t timer() const { return timer_; }

private:
    // No gap is left and every part verified: completion (at once, or every
    // minute after one that failed without finding bad data).
    void startOrRetryCompletion(PartialFile& partial, int32_t elapsedMs);
    void askForHashSet(PartialFile& partial, int32_t elapsedMs);
    // Asks the source; remembers it with its connection.
    bool ask(FileSourceInterface& source);
    bool asked(const FileSourceInterface& source) const;

    int64_t timer_ = kHashAskEveryMs;
    int64_t sinceAsk_ = kHashAnswerWaitMs;
    // The sources asked, each with the connection it was asked on.
    std::vector<std::pair<const FileSourceInterface*, const ConnectionInterface*>> asked_;
    // The crumb-hash sets shown wrong when last looked.
    uint32_t setsShownWrong_ = 0;
};

class DLS_Paused : public DownloadState {
public:
    explicit DLS_Paused(Download& d);
    bool isStopped() const override { return true; }
    bool isActive() const override { return false; }
    void resume() override;
};

class DLS_DiskFull : public DownloadState {
public:
    explicit DLS_DiskFull(Download& d);
    bool isStopped() const override { return true; }
    bool isActive() const override { return false; }
    void pause() override;
    bool diskOk() override;
};

class DLS_Done : public DownloadState {
public:
    DLS_Done(Download& d, int32_t code);
    bool isActive() const override { return false; }
    void cancel() override {}
};

class DLS_Hashing : public DownloadState {
public:
    explicit DLS_Hashing(Download& d, bool paused = false);
    bool isStopped() const override { return paused_; }
    // Only a download restored paused is out of the running for highest.
    bool isActive() const override { return !paused_; }
    // "Can't cancel while hashing."
    void cancel() override;
    void hashDone(bool complete) override;

private:
    bool paused_;
};

class DLS_ErrorLoading : public DownloadState {
public:
    explicit DLS_ErrorLoading(Download& d);
    bool isStopped() const override { return true; }
    bool isActive() const override { return false; }
};
