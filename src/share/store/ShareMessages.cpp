/*
 * Carries out share operations as queued messages: what each needs is stored at construction, and
 * execute later applies it to the store or passes a filled list to the user interface. Stores and
 * sources are held as plain pointers that are tested for null but not owned, so they must outlive
 * the queued message. Records given to a message, or copied into it, are deleted by its destructor
 * whether or not it ran, except those the store has taken over.
 */
#include "share/store/ShareMessages.h"

#include <atomic>
#include <utility>

#include "core/lists/LL.h"
#include "core/records/MetaTag.h"
#include "core/records/TagIdTable.h"
#include "share/store/AccessGateway.h"
#include "share/store/BCPAccessGateway.h"
#include "share/records/FileMeta.h"
#include "share/store/ShareHooks.h"
#include "share/records/FileList.h"
#include "i4min/string/i4_text.h"

AddFileMQM::AddFileMQM(FileMeta* record, AccessInterface* target) : target_(target) {
    // A null record leaves the list empty, so execute has nothing to add.
    if (record) records_.push_back(record);
}

AddFileMQM::AddFileMQM(std::vector<FileMeta*> records, AccessInterface* target, uint64_t generation)
    : records_(std::move(records)), target_(target), anyGeneration_(false), generation_(generation) {}

AddFileMQM::~AddFileMQM() {
    // Entries the store kept were set to null by addOne, and deleting null does nothing; what
    // remains was not taken over.
    for (FileMeta* record : records_) delete record;
    // Called after the deletions, so the listener counts the message as gone once its records are
    // freed.
    if (gone_) gone_();
}

void AddFileMQM::execute() {
    if (target_ == nullptr) return;
    // Found for a refresh that a later one has replaced: the later one
    // shares what is still shared.
    if (!anyGeneration_ && generation_ != target_->shareGeneration()) return;
    // The loop variable must be a reference: addOne passes it on to the store, which nulls it when
    // it keeps the record. With a copy the destructor would delete a record the store still uses.
    for (FileMeta*& record : records_) {
        if (record) addOne(record);
    }
}

void AddFileMQM::addOne(FileMeta*& record) {
    // Both tags are added before the handover, since record may be null afterwards. A tag that is
    // already present keeps its value.
    if (record->findTag(BCPAccessGateway::kSentTag) == nullptr) {
        const float none = 0.0f;
        record->addTag(MetaTag::makeTag(TAG_FLOAT, BCPAccessGateway::kSentTag, &none));
    }
    if (record->findTagById(TAGID_PRIORITY) == nullptr) {
        const int32_t normal = 0;
        record->addTag(MetaTag::makeTagById(TAGID_PRIORITY, &normal));
    }
    // Read now because record may be null once the store has it; the lookup below needs the hash.
    const Hash128 hash = record->getHash();
    // A newly shared record is kept by the store as it is (record is null
    // then), not copied.
    if (target_->addOwnedFile(record)) return;  // an update of a shared file
    if (ShareUI* ui = currentShareUI()) {
        FileMeta* shared = target_->findSharedByHash(hash);
        // The store's own record is preferred; the message's record stands in when the lookup
        // finds nothing.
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
    if (target_ && refreshPathEnabled()) target_->refreshAll(path_.isEmpty() ? nullptr : path_.c_str());
}

namespace {

// Shared by the message that sets it and the refresh messages that read it when they run.
std::atomic<bool> refreshSwitch{true};

}  // namespace

bool refreshPathEnabled() { return refreshSwitch.load(); }

void EnableRefreshPathMQM::execute() { refreshSwitch.store(on_ != 0); }

SetSharedMQM::SetSharedMQM(std::vector<std::string> paths) : paths_(std::move(paths)) {}

void SetSharedMQM::execute() {
    TransferHooks* hooks = transferHooks();
    AccessGateway* store = hooks ? hooks->gatewayShareStore() : nullptr;
    if (store == nullptr) return;
    // The list below holds the addresses of these strings, so the vector is filled completely
    // first; growing it later would move them and leave the list pointing at freed memory.
    std::vector<i4_str> texts;
    texts.reserve(paths_.size());
    for (const std::string& path : paths_) texts.emplace_back(path.c_str());
    LL list;
    for (i4_str& text : texts) list.append(&text);
    store->setSharedDirectories(&list);
}

// A null directory becomes "", so execute passes a real string to the source and the user
// interface.
GetFilesInDirMessage::GetFilesInDirMessage(AccessInterface* source, const char* directory, uint32_t flags)
    : source_(source), directory_(directory ? directory : ""), flags_(flags) {}

void GetFilesInDirMessage::execute() {
    ShareUI* ui = currentShareUI();
    if (source_ == nullptr || ui == nullptr) return;
    auto* files = new OwnedFileList();
    source_->getFilesInDir(directory_.c_str(), kShareListKind, *files);
    ui->showFilesInDir(source_, directory_.c_str(), files, flags_);
}

GetSharedFoldersMessage::GetSharedFoldersMessage(AccessInterface* source) : source_(source) {}

void GetSharedFoldersMessage::execute() {
    ShareUI* ui = currentShareUI();
    if (source_ == nullptr || ui == nullptr) return;
    LL* folders = new LL();
    source_->getSharedFolders(kShareListKind, *folders);
    ui->showSharedFolders(source_, folders);
}

GetAllSharedFilesMessage::GetAllSharedFilesMessage(AccessGateway* store, bool allSources)
    : store_(store), allSources_(allSources) {}

void GetAllSharedFilesMessage::execute() {
    ShareUI* ui = currentShareUI();
    if (store_ == nullptr || ui == nullptr) return;
    LL sources;
    store_->listInterfaces(sources);
    LLIterator it(sources);
    while (it.hasNext()) {
        auto* source = static_cast<AccessInterface*>(it.next());
        // A non-zero comparison means a different name, so with allSources_ clear such a source is
        // passed over before a list is made for it.
        if (!allSources_ && i4_stricmp(source->getName(), kOwnSourceName) != 0) continue;
        // Every shared record of the source, not a directory listing: no
        // directory of a share is named after its source.
        auto* files = new OwnedFileList();
        source->getAllSharedFiles(kShareListKind, *files);
        ui->showAllSharedFiles(source, files);
    }
}

// Copies the record because the caller's may be gone by the time the message runs.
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
