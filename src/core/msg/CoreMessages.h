#pragma once

#include "core/msg/MessageQ.h"

#include "i4min/threads/i4_threads.h"

class RefCounter;

// Records the id of the thread that runs it; the application posts it when
// it starts the task thread, so it names the task thread.
class SetThreadIDMQM : public MessageQMessage {
public:
    void execute() override;

    // The id recorded by the last SetThreadIDMQM that ran; i4_no_thread
    // before one has run.
    static i4_thread_id taskThreadId();
};

// Releases one reference of a counted object on the task thread. When asked
// to, and the application has already stopped, the release happens at once
// in the constructor instead and the message does nothing.
class RemoveRefMQM : public MessageQMessage {
public:
    RemoveRefMQM(RefCounter* object, bool releaseNowWhenStopped);
    void execute() override;

    // The object still to release; none once released.
    RefCounter* object() const { return object_; }

private:
    RefCounter* object_;
};
