/*
 * Computes MD4 digests of file parts, either on one background thread fed from a queue or on
 * several short-lived threads at once. add() queues a job and starts the thread when none runs;
 * work() takes jobs in order, hashes each with the mutex released, and stores results until
 * takeResults() collects them. The flag active_ changes only under the mutex and ties this
 * together: it tells add() whether a thread will still look at the queue, and waitIdle() and
 * stop() when it has finished. runAll() uses none of this shared state.
 */
#include "transfer/partial/PartHasher.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

constexpr size_t kReadSize = 256 * 1024;

}  // namespace

PartHasher::~PartHasher() { stop(); }

void PartHasher::add(Job job) {
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(job));
        // A running thread will find the job: work() clears active_ under this same mutex, and
        // only after it has seen the queue empty.
        if (active_) return;
        active_ = true;
        // The old handle is moved out first, because assigning to a std::thread that is still
        // joinable terminates the program.
        finished = std::move(thread_);
        thread_ = std::thread([this] { work(); });
    }
    // A thread that ended with an empty queue only has to be reaped.
    if (finished.joinable()) finished.join();
}

bool PartHasher::hasResults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !results_.empty();
}

std::vector<PartHasher::Result> PartHasher::takeResults() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Result> taken;
    taken.swap(results_);
    return taken;
}

void PartHasher::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !active_; });
}

void PartHasher::stop() {
    std::thread thread;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // With the queue empty, the thread ends after the job it is on. Results are cleared only
        // after the wait, since that last job may still add one. The hasher can be used again
        // afterwards.
        queue_.clear();
        idle_.wait(lock, [this] { return !active_; });
        results_.clear();
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

void PartHasher::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!queue_.empty()) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        Result result = run(job, true);
        lock.lock();
        // A job that only wanted the write-back leaves no result.
        if (job.hash) results_.push_back(result);
    }
    active_ = false;
    idle_.notify_all();
}

PartHasher::Result PartHasher::run(const Job& job, bool writeBack) {
    Result result;
    result.part = job.part;
    result.epoch = job.epoch;
    // Guards the unsigned subtractions below: the offsets must satisfy fileBase <= start <= from
    // <= end.
    if (job.from < job.start || job.end < job.from || job.start < job.fileBase) return result;
    const int fd = ::open(job.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return result;
    MD4Context digest = job.running;
    auto buffer = std::make_unique<unsigned char[]>(job.hash ? kReadSize : 0);
    // Without hashing, reading starts at the end, so the loop is skipped and only the write-back
    // below takes place.
    uint64_t at = job.hash ? job.from : job.end;
    while (at < job.end) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadSize, job.end - at));
        const ssize_t got = ::pread(fd, buffer.get(), want, static_cast<off_t>(at - job.fileBase));
        if (got < 0 && errno == EINTR) continue;
        // An error or an early end of the file leaves at short of job.end, and the result stays
        // not ok.
        if (got <= 0) break;
        md4Update(digest, buffer.get(), static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
    }
    if (at == job.end) {
        md4Final(digest, result.digest);
        result.ok = true;
        // The part is whole: its bytes may go to the disk now rather than
        // all at once when the file is synced.
        if (writeBack)
            ::sync_file_range(fd, static_cast<off_t>(job.start - job.fileBase),
                              static_cast<off_t>(job.end - job.start), SYNC_FILE_RANGE_WRITE);
    }
    ::close(fd);
    return result;
}

bool PartHasher::runAll(const std::vector<Job>& jobs, std::vector<Result>& results) {
    // The results are sized up front, so each thread writes only its own slot and needs no lock.
    // Jobs that are never started keep ok == false.
    results.assign(jobs.size(), Result{});
    if (jobs.empty()) return true;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto worker = [&] {
        // The failure flag is read before an index is taken: after one failure no new job starts,
        // while those already running finish.
        for (size_t i; !failed.load() && (i = next.fetch_add(1)) < jobs.size();) {
            results[i] = run(jobs[i], false);
            if (!results[i].ok) failed.store(true);
        }
    };
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The calling thread works as well, hence the minus one: 8 cores and 3 jobs give 2 helpers.
    // The early return for an empty list keeps this from wrapping below zero.
    const size_t helpers = std::min<size_t>(std::min(cores, kMaxThreads), jobs.size()) - 1;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < helpers; ++t) threads.emplace_back(worker);
    worker();
    for (std::thread& t : threads) t.join();
    return !failed.load();
}
