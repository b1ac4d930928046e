#pragma once
// Ql4zDownload: the download of the peer network. Starts new (a partial file
// is created) or restored (a state file is loaded and verified on the hash
// thread), ticks its sources every 600 ms of download time, and completes
// its file on a CompleteFileThread.

#include <atomic>

#include "transfer/download/Download.h"

class Ql4zDownload : public Download {
public:
    static constexpr int32_t kSourceTickMs = 601;
    // Text ids of this class.
    static constexpr int kTextCouldntCreate = 18;

    explicit Ql4zDownload(DownloadHost& host);
    ~Ql4zDownload() override;

    // A new download of meta into incomingDir, shared through group. False
    // (text 18 printed) when the partial file could not be created.
    bool startNew(const FileMeta& meta, const char* incomingDir, AccessInterface* group);
    bool loadFromMeta(FileMeta& meta, uint32_t partNumber, const char* metPath) override;
    // Adopts an already loaded partial file (the pool's loader); one whose
    // load failed is listed as "Error loading." until cancelled.
    void loadFromPartial(PartialFile* partial, int32_t priority, bool paused);

    void tick(int32_t elapsedMs) override;
    void pause() override;
    void resume() override;
    void cancel() override;
    void diskFull() override;
    void diskOk() override;
    void hashDone(bool complete, bool hashedOk) override;
    using Download::hashDone;
    void startCompletion() override;
    void finishCompletion() override;

private:
    // The state file read but its download cannot be restored.
    void listUnloadable(PartialFile* partial);
    // The stored plug-in source links of the record (none are used while no
    // protocol handler exists).
    void readSpecialTags(const FileMeta& meta);

    int64_t sourceTick_ = 600;
    // The completion thread finished: DownloadDoneMQM goes out at the next
    // tick.
    std::atomic<bool> endDue_{false};
};
