/*
 * Ties the message queue, the task thread and the base library into one life cycle. Construction
 * registers the queue and the tick task without running them; start posts a message and then lets
 * the thread run. Shutdown stops the thread before it drains the queue, saves the settings and
 * waits for the workers.
 */
#include "core/app/Application.h"

#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"
#include "core/msg/CoreMessages.h"
#include "core/options/AppOptions.h"
#include "core/task/TickThread.h"
#include "core/ui/AppUI.h"
#include "i4min/init/i4_init.h"
#include "i4min/threads/i4_threads.h"
#include "i4min/time/i4_time.h"

#include <atomic>

namespace {

std::atomic<Application*> globalApplication{nullptr};

AppOptions& settings() {
    AppOptions* options = theAppOptions();
    return options ? *options : theGorbleOptions();
}

}  // namespace

Application* Application::instance() {
    return globalApplication.load();
}

Application::Application(int argc, const char* const* argv) {
    setCommandQueue(&queue_);

    uint32_t seed = static_cast<uint32_t>(i4_clock());
    for (int i = 0; argv && i < argc; ++i) {
        if (argv[i]) seed += md4HashString(argv[i]).getWord(0);
    }

    Application* none = nullptr;
    // Only an empty slot is taken, so a second instance leaves the first in place.
    globalApplication.compare_exchange_strong(none, this);

    i4_init();
    i4_seed_random(seed);

    // The queue and the tick task are the first two tasks of every cycle.
    taskThread_.addTask(&queue_);
    taskThread_.addTask(&TickThread::instance());

    settings().setStartTimeNow();
}

Application::~Application() {
    // The task thread must not outlive the queue and the tasks it calls.
    taskThread_.stopAndWait();
    i4_uninit();
    // Clears the slot only if it holds this object; an instance that never got it changes nothing.
    Application* self = this;
    globalApplication.compare_exchange_strong(self, nullptr);
}

void Application::start() {
    queue_.post(new SetThreadIDMQM());
    if (AppUI* ui = theAppUI()) ui->appStarted();
    stopped_ = false;
    taskThread_.start();
}

void Application::shutdown() {
    taskThread_.stopAndWait();
    // Leftover messages run before the save so that settings they change are still written.
    queue_.runAll();
    stopped_ = true;
    saveSettings();
    if (AppUI* ui = theAppUI()) ui->appStopped();
    while (i4_get_running_thread_count() != 0) i4_sleep_ms(5);
}

void Application::saveSettings() {
    settings().save();
}

void Application::startServices() {}
