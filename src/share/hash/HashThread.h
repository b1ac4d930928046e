#pragma once
// HashThread: the background hasher, the one worker thread of the shared
// files. It turns queued shared directories into file records, taking each
// file from the known-file list when its size, modification time and name
// match, else hashing it crumb by crumb and describing it by its importers;
// and it verifies the partial files that downloads queue with it. It reports
// only through messages posted to the task thread: AddFileMQM with the files
// it finds (the known files of a directory in batches of up to kBatchFiles,
// handed over before each newly hashed file and at the end of the
// directory; a newly hashed file at once), UnshareDirMQM for a directory it
// cannot list, HashDirDoneMQM per
// directory, PartialHashedMQM per partial file and DoneHashingMQM when a
// pass ends.
//
// Each step first requests the thread's own stop, so the thread ends as soon
// as a step passes without new work; queuing work starts or revives it.
// Before every directory, file, partial file and crumb the hasher checks the
// application's running flag: once it is clear (or shutdown() was called)
// the step ends where it is, and the unfinished work stays queued.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ids/RefCounter.h"
#include "core/lists/LL.h"
#include "core/task/Thread.h"
#include "i4min/threads/i4_threads.h"

class AccessInterface;
class FileMeta;
class MessageQ;
class MessageQMessage;

// A download as the hasher sees it: told the outcome of verifying its
// partial file, on the task thread.
class HashedDownload : public RefCounter {
public:
    virtual void hashDone(uint8_t result) = 0;
};

// A download's partial file as the hasher sees it.
class HashablePartialFile : public RefCounter {
public:
    // The download the partial file belongs to.
    virtual HashedDownload* download() = 0;
    // Verifies every part not yet marked done that has no gaps; runs on the
    // hasher's thread.
    virtual uint8_t checkAllParts() = 0;
};

class HashThread : public Thread {
public:
    // Files of this size or more cannot be shared (the size tag is 32-bit).
    static constexpr int64_t kTooLarge = 4'294'967'296;
    // The throttle: sleep before every crumb and every partial file.
    static constexpr int32_t kDefaultSleepMs = 20;
    // Most files one AddFileMQM carries.
    static constexpr size_t kBatchFiles = 256;
    // While the application's task thread runs, the hasher keeps at most
    // this many of its AddFileMQMs waiting in the queue and waits for room
    // before posting another: a console command typed meanwhile finds only
    // a few batches ahead of it.
    static constexpr int kBatchesAhead = 2;

    // The program's hasher, built on first use, stopped and destroyed at
    // exit.
    static HashThread& instance();

    HashThread();
    // Stops the thread (as shutdown) and releases what is still queued.
    ~HashThread() override;

    // Any thread. A copy of path ("" for null), the target of its files and
    // the target's share generation join the directory queue; doneHashing is
    // cleared; the thread starts.
    void addDirectory(const char* path, AccessInterface* target);
    // Any thread. Takes a reference on the partial file and on its download
    // and queues the file for verification; the thread starts. Null is
    // ignored.
    void addPartialFile(HashablePartialFile* partial);

    // Set by DoneHashingMQM when a pass has ended with nothing new queued.
    bool doneHashing() const { return doneHashing_.load(); }
    void setDoneHashing(bool done) { doneHashing_.store(done); }

    // Ends the hashing at its next stop check and waits until the thread
    // has left its loop (idle); onStop then posts nothing. Work queued later
    // waits in the queues.
    void shutdown();
    // The same: Thread::stopAndWait would return at once while a step runs
    // (each step requests its own stop) and would not wait for onStop.
    void stopAndWait() { shutdown(); }
    // No thread runs: the thread is stopped and its onStop has returned.
    bool idle() const;

    // Thread.
    void onStart() override;
    void onStop() override;
    void run() override;

    // One file: the record with its hashes, or null when the file could not
    // be opened or read to its end. The stop check runs after every crumb
    // that left bytes to hash.
    FileMeta* hashOneFile(const char* fullPath);
    void verifyPartialFiles();
    void hashQueuedFiles();

    // Milliseconds to sleep before every crumb and before every partial
    // file (20 each by default; tests and benchmarks set 0).
    void setSleeps(int32_t crumbMs, int32_t partialMs);
    // The queue the messages go to; null (the default) means the
    // application's.
    void setMessageQueue(MessageQ* queue);

    // Requests waiting in the directory queue and work list (for tests and
    // status).
    uint32_t pendingDirectories() const;

private:
    struct DirRequest;
    struct PartialEntry;

    // Raises the internal stop signal when the application is no longer
    // running or shutdown was called.
    void stopCheck();
    void post(MessageQMessage* message);
    // Posts a batch of results, once there is room for it (kBatchesAhead).
    void postBatch(std::vector<FileMeta*>& batch, AccessInterface* target, uint64_t generation);
    // Waits while kBatchesAhead batches wait for a running task thread;
    // returns at once when nothing runs the queue meanwhile (no running task
    // thread, a queue of the caller's own) or the hashing is to stop.
    void waitForRoom();
    void hashDirectory(DirRequest& request);
    // The result for one listed file: a copy of its known record (known set),
    // a newly hashed and imported record, or null (skipped, with its
    // message).
    FileMeta* resultFor(const char* fullPath, AccessInterface* store, const char* name, bool& known);

    mutable i4_recursive_lock queueLock_;
    LL partialQueue_;     // PartialEntry*
    LL partialWork_;      // PartialEntry*, the hasher thread's own
    LL directoryQueue_;   // DirRequest*
    LL directoryWork_;    // DirRequest*, the hasher thread's own
    std::atomic<bool> doneHashing_{false};
    std::atomic<bool> shuttingDown_{false};
    std::atomic<int32_t> crumbSleepMs_{kDefaultSleepMs};
    std::atomic<int32_t> partialSleepMs_{kDefaultSleepMs};
    std::atomic<MessageQ*> queue_{nullptr};
    // AddFileMQMs posted and not yet gone; shared with the messages.
    std::shared_ptr<std::atomic<int>> batchesInQueue_ = std::make_shared<std::atomic<int>>(0);
    // Loops begun (onStart) and ended (the last thing onStop does).
    std::atomic<uint64_t> loopsStarted_{0};
    std::atomic<uint64_t> loopsEnded_{0};
};
