/*
 * Two queue messages: one stores the running thread's id in an atomic that other threads can read,
 * the other drops one reference, at most once.
 */
#include "core/msg/CoreMessages.h"

#include "core/app/Application.h"
#include "core/ids/RefCounter.h"

#include <atomic>

namespace {
std::atomic<i4_thread_id> recordedTaskThread{i4_no_thread};
}  // namespace

void SetThreadIDMQM::execute() {
    recordedTaskThread = i4_get_thread_id();
}

i4_thread_id SetThreadIDMQM::taskThreadId() {
    return recordedTaskThread.load();
}

RemoveRefMQM::RemoveRefMQM(RefCounter* object, bool releaseNowWhenStopped) : object_(object) {
    Application* app = Application::instance();
    if (object_ && releaseNowWhenStopped && app && app->isStopped()) {
        object_->release();
        object_ = nullptr;
    }
}

void RemoveRefMQM::execute() {
    if (!object_) return;
    RefCounter* object = object_;
    // Cleared before the release, so object() already answers null while release() runs.
    object_ = nullptr;
    object->release();
}
