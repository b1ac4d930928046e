/*
 * Answers questions about the upload in a slot and passes slot changes to the current transfer UI,
 * if there is one. Each query takes the slot's lock and copies its result out, so the answer stays
 * usable after the upload ends.
 */
#include "transfer/upload/UploadSlotInterface.h"

#include "net/peer/UserMeta.h"
#include "transfer/TransferUI.h"
#include "transfer/upload/Upload.h"

using Guard = std::lock_guard<std::recursive_mutex>;

double UploadSlotInterface::getRate() {
    Guard g(mutex_);
    return upload_ ? upload_->rate() : 0.0;
}

// When the slot is free, out keeps its earlier contents, so the result must be tested before out
// is used.
bool UploadSlotInterface::getUser(UserMeta& out) {
    Guard g(mutex_);
    if (upload_ == nullptr) return false;
    out = upload_->peer();
    return true;
}

std::string UploadSlotInterface::getFileName() {
    Guard g(mutex_);
    return upload_ ? upload_->fileName() : std::string();
}

bool UploadSlotInterface::getFileHash(Hash128& out) {
    Guard g(mutex_);
    if (upload_ == nullptr) return false;
    out = upload_->fileHash();
    return true;
}

uint64_t UploadSlotInterface::getBytesSent() {
    Guard g(mutex_);
    return upload_ ? upload_->bytesSent() : 0;
}

bool UploadSlotInterface::isFree() {
    Guard g(mutex_);
    return upload_ == nullptr;
}

void tellUploadSlotChanged(UploadSlotInterface* slot) {
    if (TransferUI* ui = currentTransferUI()) ui->uploadSlotChanged(slot);
}

void tellUploadSlotRemoved(UploadSlotInterface* slot) {
    if (TransferUI* ui = currentTransferUI()) ui->uploadSlotRemoved(slot);
}
