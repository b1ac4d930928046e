#include "share/store/ShareMessages.h"

#include <utility>

#include "core/lists/LL.h"
#include "core/records/MetaTag.h"
#include "core/records/TagIdTable.h"
#include "share/store/AccessGateway.h"
#include "share/store/BCPAccessGateway.h"
#include "share/records/FileMeta.h"
#include "share/store/ShareHooks.h"

AddFileMQM::AddFileMQM(FileMeta* record, AccessInterface* target) : target_(target) {
    if (record) records_.push_back(record);
}

AddFileMQM::AddFileMQM(std::vector<FileMeta*> records, AccessInterface* target, uint64_t generation)
    : records_(std::move(records)), target_(target), anyGeneration_(false), generation_(generation) {}

AddFileMQM::~AddFileMQM() {
    for (FileMeta* record : records_) delete record;
    if (gone_) gone_();
}

void AddFileMQM::execute() {
    if (target_ == nullptr) return;
    // Found for a refresh that a later one has replaced: the later one
    // shares what is still shared.
    if (!anyGeneration_ && generation_ != target_->shareGeneration()) return;
    for (FileMeta*& record : records_) {
        if (record) addOne(record);
    }
}

void AddFileMQM::addOne(FileMeta*& record) {
    if (record->findTag(BCPAccessGateway::kSentTag) == nullptr) {
        const float none = 0.0f;
        record->addTag(MetaTag::makeTag(TAG_FLOAT, BCPAccessGateway::kSentTag, &none));
    }
    if (record->findTagById(TAGID_PRIORITY) == nullptr) {
        const int32_t normal = 0;
        record->addTag(MetaTag::makeTagById(TAGID_PRIORITY, &normal));
    }
    const Hash128 hash = record->getHash();
    // A newly shared record is kept by the store as it is (record is null
    // then), not copied.
    if (target_->addOwnedFile(record)) return;  // an update of a shared file
    if (ShareUI* ui = currentShareUI()) {
        FileMeta* shared = target_->findSharedByHash(hash);
        if (shared || record) ui->sharedFileChanged(shared ? shared : record);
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
