/*
 * Runs a download's completion on a worker thread; begin waits for the last run first, since
 * assigning over a joinable thread ends the program.
 */
#include "transfer/partial/CompleteFileThread.h"

#include "transfer/download/Download.h"

CompleteFileThread::CompleteFileThread(Download& download) : download_(download) {}

CompleteFileThread::~CompleteFileThread() { wait(); }

void CompleteFileThread::begin() {
    wait();
    std::lock_guard<std::mutex> lock(mutex_);
    busy_.store(true);
    thread_ = std::thread([this] {
        download_.finishCompletion();
        busy_.store(false);
    });
}

void CompleteFileThread::wait() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    // A thread joining itself would deadlock, so its handle is let go instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    thread_.join();
}
