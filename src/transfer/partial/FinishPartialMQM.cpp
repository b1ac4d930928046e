/*
 * Carries news of finished and shared partial files to the task thread in messages that hold their
 * own FileMeta, so they do not refer back to the caller's record. The access pointer is merely
 * kept, so it must stay valid until execute has run. postTransferMessage tries the test queue
 * first, then the application's queue, and otherwise runs the message directly.
 */
#include "transfer/partial/FinishPartialMQM.h"

#include <atomic>

#include "core/app/Application.h"
#include "i4min/file/i4_file_ops.h"
#include "share/store/AccessGateway.h"
#include "share/store/ShareMessages.h"
#include "transfer/TransferUI.h"

namespace {

// The share group's event flag that adds a record (a partial file).
constexpr uint32_t kPartialFileEvent = 0x02;

}  // namespace

FinishPartialMQM::FinishPartialMQM(const char* path, const FileMeta& meta, AccessInterface* access)
    : meta_(meta), access_(access) {
    meta_.setPath(path);
    i4_file_status_struct status;
    // When the status can't be read, the time copied with the record stays.
    if (i4_get_status(path, status)) meta_.setModTime(status.last_modified);
}

void FinishPartialMQM::execute() {
    if (AccessGateway* store = AccessGateway::current()) store->knownFiles().addOrUpdate(&meta_);
    // Shared in the same run, not one more trip through the queue.
    if (access_ != nullptr) AddFileMQM(new FileMeta(meta_), access_).execute();
}

SharePartialMQM::SharePartialMQM(const FileMeta& meta, AccessInterface* access) : meta_(meta), access_(access) {
    meta_.setPath("");
}

void SharePartialMQM::execute() {
    if (access_ == nullptr) return;
    access_->fileEvent(&meta_, kPartialFileEvent);
    if (TransferUI* ui = currentTransferUI()) ui->fileUpdated(&meta_);
}

namespace {
std::atomic<MessageQ*> testQueue{nullptr};
}

void setTransferMessageQueue(MessageQ* queue) { testQueue.store(queue); }

void postTransferMessage(MessageQMessage* message) {
    if (message == nullptr) return;
    if (MessageQ* queue = testQueue.load()) {
        queue->post(message);
        return;
    }
    if (Application* app = Application::instance()) {
        app->messageQ().post(message);
        return;
    }
    // This route deletes the message itself, so callers must create it with new and not touch it
    // after posting.
    message->execute();
    delete message;
}
