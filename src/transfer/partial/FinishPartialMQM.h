#pragma once
// Messages of partial files to the task thread. FinishPartialMQM: a finished
// download has been moved into the incoming directory; the file becomes a
// known file and is shared through its share group (an AddFileMQM run at
// once: completion posts one message).

#include "core/msg/MessageQ.h"
#include "share/records/FileMeta.h"

class AccessInterface;

class FinishPartialMQM : public MessageQMessage {
public:
    // Copies the record, sets its path and the file's modification time.
    FinishPartialMQM(const char* path, const FileMeta& meta, AccessInterface* access);
    void execute() override;

    const FileMeta& meta() const { return meta_; }

private:
    FileMeta meta_;
    AccessInterface* access_;
};

// A download's partial file is shared (kind 2: under "!Incomplete Files",
// without a path), on the task thread whatever thread verified it; the
// transfer user interface is told.
class SharePartialMQM : public MessageQMessage {
public:
    SharePartialMQM(const FileMeta& meta, AccessInterface* access);
    void execute() override;

private:
    FileMeta meta_;
    AccessInterface* access_;
};

// Posts to the application's task thread; without an application (tools,
// tests) the message runs at once on the calling thread.
void postTransferMessage(MessageQMessage* message);
// Tests: the queue transfer messages go to instead (null: as above).
void setTransferMessageQueue(MessageQ* queue);
