#pragma once

#include "core/app/Servant.h"
#include "core/msg/MessageQ.h"
#include "core/task/TaskThread.h"

#include <atomic>

// The skeleton of the client program: owns the message queue and the task
// thread, is the one global application, starts the base library and gives
// the order of start and shutdown. The client derives from it.
class Application : public Servant {
public:
    // The optional arguments only stir the random seed.
    explicit Application(int argc = 0, const char* const* argv = nullptr);
    ~Application() override;

    // Posts the thread-id message, tells the user interface, clears the
    // stopped flag and starts the task thread.
    virtual void start();
    // Stops the task thread, runs every queued message on the calling
    // thread, sets the stopped flag, saves the settings, tells the user
    // interface and waits until every worker thread has ended.
    virtual void shutdown();
    // Writes "pref.xml"; the client saves its own parts first.
    virtual void saveSettings();
    // Empty here; the client starts its parts before the task thread runs.
    virtual void startServices();
    virtual bool isStopped() const { return stopped_.load(); }

    MessageQ& messageQ() { return queue_; }
    TaskThread& taskThread() { return taskThread_; }

    // The global application: the first one constructed, until it is
    // destroyed; none otherwise.
    static Application* instance();

private:
    std::atomic<bool> stopped_{false};
    MessageQ queue_;
    TaskThread taskThread_;
};
