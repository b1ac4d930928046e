/*
 * Runs posted jobs on one thread that starts lazily, with mutex_ guarding waiting_, running_ and
 * stopping_. run() lets go of the mutex only around the job itself, so post() can replace the
 * waiting job while another runs.
 */
#include "transfer/partial/SaveWorker.h"

#include <utility>

SaveWorker::~SaveWorker() { stop(); }

void SaveWorker::post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    waiting_ = std::move(job);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
}

void SaveWorker::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !running_ && !waiting_; });
}

void SaveWorker::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        waiting_ = nullptr;
        wake_.notify_one();
    }
    // The lock is released before the join because run() needs it to see stopping_ and leave; a
    // thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.notify_all();
}

void SaveWorker::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || waiting_; });
        if (stopping_) break;
        std::function<void()> job = std::exchange(waiting_, nullptr);
        running_ = true;
        lock.unlock();
        job();
        lock.lock();
        running_ = false;
        idle_.notify_all();
    }
    running_ = false;
    idle_.notify_all();
}
