/*
 * Delivers the hasher's results to the objects that wait for them. Each constructor only stores
 * what it is given, and execute makes the calls later. The directory target and the hasher are
 * held without a reference, so both must outlive the queued message.
 */
#include "share/hash/HashMessages.h"

#include "share/store/AccessGateway.h"
#include "share/store/BCPAccessGateway.h"
#include "share/records/FileList.h"
#include "share/hash/HashThread.h"
#include "share/store/ShareHooks.h"

HashDirDoneMQM::HashDirDoneMQM(const char* path, AccessInterface* target)
    : path_(path), target_(target) {}

void HashDirDoneMQM::execute() {
    if (target_) target_->directoryHashed(path_.c_str());
}

PartialHashedMQM::PartialHashedMQM(HashablePartialFile* partial, HashedDownload* download,
                                   uint8_t result)
    : partial_(partial), download_(download), result_(result) {}

PartialHashedMQM::~PartialHashedMQM() { releaseReferences(); }

void PartialHashedMQM::execute() {
    if (download_) download_->hashDone(result_);
    releaseReferences();
}

// Both execute and the destructor come here, so each pointer is cleared after its release;
// otherwise a message that has run would release the same references again when destroyed.
void PartialHashedMQM::releaseReferences() {
    refRelease(download_);
    download_ = nullptr;
    refRelease(partial_);
    partial_ = nullptr;
}

DoneHashingMQM::DoneHashingMQM(HashThread& hasher) : hasher_(hasher) {}

void DoneHashingMQM::execute() {
    if (hasher_.state() != Thread::Stopped) return;  // revived since: a later pass will post again
    hasher_.setDoneHashing(true);
    ShareUI* ui = currentShareUI();
    if (ui == nullptr) return;
    // Without a store or a source the interface still receives this list, with nothing filled in.
    auto* list = new OwnedFileList();
    AccessGateway* store = AccessGateway::current();
    if (AccessInterface* source = store ? store->findInterface(BCPAccessGateway::kName) : nullptr) {
        source->hashingDone();
        source->getAllSharedFiles(kShareListKind, *list);
    }
    ui->setSharedFiles(list);
}
