#pragma once
// PartHasher: hashes whole parts of a partial file away from the thread that
// writes them. A job names the file a part lives in and the range still to
// hash; the hasher reads it through a descriptor of its own, finishes the
// MD4 digest the job brought (the bytes before `from` were digested as they
// were written), and starts the write-back of the part's bytes to the disk,
// so that a later sync finds little left to write.
//
// A job may also ask for the write-back alone (a part that nothing can
// verify yet). One thread runs while jobs are queued and ends when the queue
// is empty.
// The hasher never takes its owner's locks: results wait in a list until the
// owner takes them (takeResults), and stop() may be called with the owner's
// locks held.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"

// One part to hash: the part, the file and range to read, the digest so far.
struct PartHashJob {
    uint32_t part = 0;
    uint64_t epoch = 0;      // the owner's mark of the part's content
    std::string path;        // the file holding the part
    uint64_t fileBase = 0;   // the absolute offset of the file's byte 0
    uint64_t start = 0;      // the part's range, absolute
    uint64_t end = 0;
    uint64_t from = 0;       // hashing continues here (start..end)
    MD4Context running{};    // the digest of [start, from)
    bool hash = true;        // false: only the write-back (no result)
};
// What a job came to.
struct PartHashResult {
    uint32_t part = 0;
    uint64_t epoch = 0;
    bool ok = false;         // false when the bytes could not be read
    Hash128 digest;
};

class PartHasher {
public:
    using Job = PartHashJob;
    using Result = PartHashResult;

    PartHasher() = default;
    ~PartHasher();
    PartHasher(const PartHasher&) = delete;
    PartHasher& operator=(const PartHasher&) = delete;

    // Queues a job (a job for a part already queued or running is added
    // anyway; the owner's epoch tells which result still counts).
    void add(Job job);
    // Whether results wait to be taken (cheap).
    bool hasResults() const;
    std::vector<Result> takeResults();
    // Waits until every queued job is done.
    void waitIdle();
    // Drops the queued jobs and their results and waits for the running one.
    void stop();

    // Hashes the job's range from the disk (on the calling thread).
    static Result run(const Job& job, bool writeBack);
    // Runs the jobs on up to kMaxThreads threads at once (the calling one
    // among them); results in the jobs' order. False when one failed.
    static constexpr unsigned kMaxThreads = 4;
    static bool runAll(const std::vector<Job>& jobs, std::vector<Result>& results);

private:
    void work();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<Job> queue_;
    std::vector<Result> results_;
    bool active_ = false;            // the thread runs
    std::thread thread_;
};
