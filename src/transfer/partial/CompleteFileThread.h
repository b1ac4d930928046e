#pragma once
// CompleteFileThread: finishes one download's file (verification and the
// move into the incoming directory) away from the task thread. Each begin()
// runs the download's finishCompletion once on a new thread; the download
// joins it before a new run and before it is destroyed.

#include <atomic>
#include <mutex>
#include <thread>

class Download;

class CompleteFileThread {
public:
    explicit CompleteFileThread(Download& download);
    ~CompleteFileThread();
    CompleteFileThread(const CompleteFileThread&) = delete;
    CompleteFileThread& operator=(const CompleteFileThread&) = delete;

    // Starts a run; a previous run is joined first.
    void begin();
    // True while a run has begun and not finished.
    bool busy() const { return busy_.load(); }
    // Joins the last run (nothing on the completion thread itself).
    void wait();

private:
    Download& download_;
    std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> busy_{false};
};
