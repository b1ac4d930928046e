#include "share/store/ShareMessages.h"

#include "core/lists/LL.h"
#include "core/records/MetaTag.h"
#include "core/records/TagIdTable.h"
#include "share/store/AccessGateway.h"
#include "share/store/BCPAccessGateway.h"
#include "share/records/FileMeta.h"
#include "share/store/ShareHooks.h"

AddFileMQM::AddFileMQM(FileMeta* record, AccessInterface* target)
    : record_(record), target_(target) {}

AddFileMQM::~AddFileMQM() { delete record_; }

void AddFileMQM::execute() {
    if (target_ == nullptr || record_ == nullptr) return;
    if (record_->findTag(BCPAccessGateway::kSentTag) == nullptr) {
        const float none = 0.0f;
        record_->addTag(MetaTag::makeTag(TAG_FLOAT, BCPAccessGateway::kSentTag, &none));
    }
    if (record_->findTagById(TAGID_PRIORITY) == nullptr) {
        const int32_t normal = 0;
        record_->addTag(MetaTag::makeTagById(TAGID_PRIORITY, &normal));
    }
    if (target_->addFile(record_)) return;  // an update of a shared file
    if (ShareUI* ui = currentShareUI()) {
        FileMeta* shared = target_->findSharedByHash(record_->getHash());
        ui->sharedFileChanged(shared ? shared : record_);
    }
}

UnshareDirMQM::UnshareDirMQM(AccessGateway* store, const char* path)
    : store_(store), path_(path) {}

void UnshareDirMQM::execute() {
    if (store_) store_->unshareDirectory(path_.c_str());
}

RefreshPathMQM::RefreshPathMQM(const char* path, AccessInterface* target)
    : path_(path), target_(target) {}

void RefreshPathMQM::execute() {
    if (target_) target_->refreshAll(path_.isEmpty() ? nullptr : path_.c_str());
}

DownloadCancelledMQM::DownloadCancelledMQM(AccessGateway* store, const FileMeta& record)
    : store_(store), record_(new FileMeta(record)) {}

DownloadCancelledMQM::~DownloadCancelledMQM() { delete record_; }

void DownloadCancelledMQM::execute() {
    if (store_ == nullptr) return;
    LL sources;
    store_->listInterfaces(sources);
    LLIterator it(sources);
    while (it.hasNext()) static_cast<AccessInterface*>(it.next())->fileEvent(record_, 0);
}
