#pragma once
// SaveWorker: the thread a partial file writes its state file from when the
// caller must not wait for the disk (a save in the middle of a download
// first syncs every byte written so far, which can take a second). Jobs run
// one at a time, in order; a job posted while another waits to start
// replaces it, the newer record making the older one pointless. stop()
// drops what waits and joins the one that runs. The thread starts with the
// first job.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class SaveWorker {
public:
    SaveWorker() = default;
    ~SaveWorker();
    SaveWorker(const SaveWorker&) = delete;
    SaveWorker& operator=(const SaveWorker&) = delete;

    void post(std::function<void()> job);
    // Returns once no job runs or waits.
    void drain();
    // No job runs after it returns; later posts are dropped.
    void stop();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::function<void()> waiting_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
