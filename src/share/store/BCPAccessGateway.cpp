/*
 * Implements the share store, which keeps the shared records reachable in three ways: the owning
 * list, an index by file hash and the per-directory lists of the share list. Changes to the shared
 * directories end in refreshAll, which empties the shared records and queues the directories with
 * the hasher; records come in through addFile or addOwnedFile, and new ones end in shareNew. Known
 * records are separate objects under their own lock, so setPriority and addSent update both.
 * Refreshes and additions call noteChange, which makes cached browse answers stale.
 */
#include "share/store/BCPAccessGateway.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ids/Hash128.h"
#include "core/records/MetaTag.h"
#include "core/records/TagIdTable.h"
#include "i4min/file/i4_path.h"
#include "share/records/FileMeta.h"
#include "share/hash/HashThread.h"
#include "share/store/ShareHooks.h"

namespace {

// The identity of a directory on disk, so that a tree walk enters each
// directory once, however many links lead to it.
using DirectoryId = std::pair<uint64_t, uint64_t>;

bool directoryId(const char* path, DirectoryId& id) {
    struct stat status;
    if (::stat(path, &status) != 0) return false;
    id = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    return true;
}

// new = (old x size + bytes) / size, in extended precision; 0 for an empty
// file.
float sentAfter(const FileMeta& record, int32_t bytes) {
    const uint32_t size = static_cast<uint32_t>(record.getSize());
    if (size == 0) return 0.0f;
    const long double old = record.getTagFloat(BCPAccessGateway::kSentTag);
    // With size 1000, a stored value of 0.5 and 250 bytes sent, this gives (500 + 250) / 1000 =
    // 0.75, so 1.0 stands for one whole copy.
    const long double updated = (old * size + static_cast<long double>(bytes)) / size;
    return static_cast<float>(updated);
}

void setSent(FileMeta& record, float value) {
    record.setOrAddTag(BCPAccessGateway::kSentTag, &value, TAG_FLOAT);
}

// Walks depth first and lists or unlists each child before descending; walked is shared by the
// whole recursion, which stops cycles made by links.
void walkTree(ShareList& list, const char* path, bool share, std::set<DirectoryId>& walked) {
    std::vector<i4_str> files, directories;
    DirectoryId id;
    if (!i4_get_directory(path, files, directories) || !directoryId(path, id)) {
        // A directory that cannot be read is unlisted even when sharing, which undoes the caller's
        // addDirectory for a child that turns out unreadable.
        list.removeDirectory(path);
        return;
    }
    if (!walked.insert(id).second) return;  // reached again through a link

    // A child is the path, one '/' and the name: a tree shared as "/data/"
    // lists "/data/music", which unsharing "/data" finds again.
    const i4_str base = i4_str::withTrailing(path, '/');
    for (const i4_str& name : directories) {
        if (name[0] == '.') continue;
        const i4_str child = base + name;
        DirectoryId childId;
        // Tested before listing as well as on entry, so a link back to a walked directory does not
        // appear in the share list under a second path.
        if (directoryId(child.c_str(), childId) && walked.count(childId)) continue;
        if (share) list.addDirectory(child.c_str(), true);
        else list.removeDirectory(child.c_str());
        walkTree(list, child.c_str(), share, walked);
    }
    if (share) list.addDirectory(path, true);
    else list.removeDirectory(path);
}

}  // namespace

// The pointers are borrowed from shared_, so the map must be emptied whenever those records are
// deleted or detached.
struct BCPAccessGateway::SharedIndex {
    std::unordered_map<Hash128, FileMeta*, Hash128Hasher> byHash;
};

BCPAccessGateway::BCPAccessGateway(SharePublisher* publisher, HashThread* hasher)
    : AccessInterface(kName),
      sharedIndex_(std::make_unique<SharedIndex>()),
      publisher_(publisher),
      hasher_(hasher ? hasher : &HashThread::instance()) {}

BCPAccessGateway::~BCPAccessGateway() { clearShared(); }

void BCPAccessGateway::clearShared() {
    noteChange();
    shared_.deleteAll();
    sharedIndex_->byHash.clear();
}

// --- AccessGateway -------------------------------------------------------------

void BCPAccessGateway::listInterfaces(LL& list) { list.append(static_cast<AccessInterface*>(this)); }

void BCPAccessGateway::fileChanged(FileMeta* record) { fileEvent(record, 0); }

bool BCPAccessGateway::unshareDirectory(const char* path) { return unsharePath(path); }

bool BCPAccessGateway::visitIfShared(const Hash128& hash, ShareVisitor* visitor) {
    if (findSharedByHash(hash) == nullptr) return false;
    if (visitor) visitor->visitShared(this);
    return true;
}

bool BCPAccessGateway::isSharedDirectory(const char* path) {
    LLIterator it(const_cast<LL&>(shareList_.directories()));
    while (it.hasNext()) {
        auto* directory = static_cast<ShareDirectory*>(it.next());
        if (ShareList::samePath(directory->path().c_str(), path)) return true;
    }
    return false;
}

FileMeta* BCPAccessGateway::findSharedByHash(const Hash128& hash) {
    auto it = sharedIndex_->byHash.find(hash);
    return it == sharedIndex_->byHash.end() ? nullptr : it->second;
}

void BCPAccessGateway::setSharedDirectories(const LL* paths) {
    if (paths == nullptr) return;
    shareList_.setDirectories(paths);
    refreshAll();
}

void BCPAccessGateway::load() {
    AccessGateway::load();
    shareList_.load(settingsFile(kShareListFile).c_str());
    refreshAll();
}

void BCPAccessGateway::save() {
    AccessGateway::save();
    shareList_.save(settingsFile(kShareListFile).c_str());
}

void BCPAccessGateway::setPriority(const Hash128& hash, int32_t value) {
    {
        KnownFileList& known = knownFiles();
        // The hasher extends this list from its own thread, so the lock covers both the lookup and
        // the tag write; it is released before the hooks are called.
        std::lock_guard<i4_recursive_lock> hold(known.lock());
        if (FileMeta* record = known.findByHash(hash)) record->setOrAddTagById(TAGID_PRIORITY, &value);
    }
    if (FileMeta* shared = findSharedByHash(hash)) shared->setOrAddTagById(TAGID_PRIORITY, &value);
    if (TransferHooks* hooks = transferHooks()) {
        hooks->setDownloadPriority(hash, value);
        hooks->setUploadQueuePriority(hash, value);
    }
}

void BCPAccessGateway::addSent(const Hash128& hash, int32_t bytes) {
    {
        KnownFileList& known = knownFiles();
        std::lock_guard<i4_recursive_lock> hold(known.lock());
        if (FileMeta* record = known.findByHash(hash)) setSent(*record, sentAfter(*record, bytes));
    }
    // The shared record is a separate object with its own total, so it is updated from its own old
    // value rather than copied from the known one.
    FileMeta* shared = findSharedByHash(hash);
    if (shared == nullptr) return;
    setSent(*shared, sentAfter(*shared, bytes));
    if (ShareUI* ui = currentShareUI()) ui->sharedFileChanged(shared);
}

// --- AccessInterface -----------------------------------------------------------

void BCPAccessGateway::fileEvent(FileMeta* record, uint32_t flags) {
    if (flags & 0x02) addFile(record);
}

bool BCPAccessGateway::shareDirectory(const char* path, ShareNotifier* notifier, bool recursive) {
    if (path == nullptr) return false;
    if (notifier) notifier->sharing(path);
    if (!recursive) {
        // addDirectory answers true for a path already listed, and then no refresh is started.
        if (shareList_.addDirectory(path, true)) return false;
    } else {
        shareTree(path, true);
    }
    refreshAll();
    return true;
}

bool BCPAccessGateway::unsharePath(const char* path) {
    i4_str copy(path);
    copy.stripTrailing('/');
    copy.stripTrailing('\\');
    shareTree(copy.c_str(), false);
    refreshAll();
    return true;
}

void BCPAccessGateway::shareTree(const char* path, bool share) {
    std::set<DirectoryId> walked;
    walkTree(shareList_, path, share, walked);
}

void BCPAccessGateway::refreshAll(const char*) {
    // Raised before any directory is queued, because the hasher tags its results with the value at
    // queueing; a result from the previous pass then carries a lower number and can be told apart.
    ++generation_;
    noteChange();
    shareList_.purgeAll();
    // Nothing is shared from here on; the records themselves are deleted
    // once the hasher has its directories, while it walks them.
    std::vector<FileMeta*> unshared;
    unshared.reserve(shared_.count());
    LLIterator shared(shared_.list());
    while (shared.hasNext()) unshared.push_back(static_cast<FileMeta*>(shared.next()));
    // Detaching gives up the records without deleting them; from here the vector is their owner
    // until the loop at the end.
    shared_.detachAll();
    sharedIndex_->byHash.clear();
    if (TransferHooks* hooks = transferHooks()) hooks->flushAllFiles();
    LLIterator it(const_cast<LL&>(shareList_.directories()));
    while (it.hasNext()) {
        auto* directory = static_cast<ShareDirectory*>(it.next());
        hasher_->addDirectory(directory->path().c_str(), this);
    }
    for (FileMeta* record : unshared) delete record;
}

bool BCPAccessGateway::isSharedHash(const Hash128& hash) { return findSharedByHash(hash) != nullptr; }

bool BCPAccessGateway::isSharedDirectoryName(const char* path) { return isSharedDirectory(path); }

void BCPAccessGateway::getFilesInDir(const char* directory, int kind, OwnedFileList& out) {
    if (kind != kShareListKind) return;
    FileList* files = shareList_.findDirectory(directory);
    if (files == nullptr) return;
    out.assign(files);
}

void BCPAccessGateway::getSharedFolders(int kind, LL& out) {
    if (kind == kShareListKind) shareList_.getDirectoryNames(out);
}

void BCPAccessGateway::getAllSharedFiles(int kind, OwnedFileList& out) {
    if (kind == kShareListKind) out.assign(&shared_);
}

bool BCPAccessGateway::addFile(const FileMeta* record) {
    if (record == nullptr) return false;
    if (FileMeta* shared = findSharedByHash(record->getHash())) {
        noteChange();
        // Updating in place keeps the pointers in the index and directory lists valid; the test
        // skips assigning a record to itself when the caller passes the shared one.
        if (shared != record) shared->assign(record);
        return true;
    }
    return shareNew(new FileMeta(*record));
}

bool BCPAccessGateway::addOwnedFile(FileMeta*& record) {
    // For null or a hash already shared, record is left as it was, so an updated file's source
    // record still belongs to the caller.
    if (record == nullptr || findSharedByHash(record->getHash()) != nullptr) return addFile(record);
    FileMeta* kept = record;
    // Cleared before shareNew so the caller cannot delete a record the store now owns.
    record = nullptr;
    return shareNew(kept);
}

bool BCPAccessGateway::shareNew(FileMeta* record) {
    noteChange();
    shared_.add(record);
    sharedIndex_->byHash.emplace(record->getHash(), record);

    // The directory part of the path (as i4_split_path gives it), without
    // the name: "" when there is no separator.
    const char* path = record->getPath().c_str();
    const size_t separator = std::string_view(path).find_last_of("/\\");
    // For "/data/music/a.mp3" the last separator is at index 11, giving "/data/music"; a file
    // directly in the root, "/a.mp3", gives "" like a bare name.
    const i4_str directory(path, separator == std::string_view::npos ? 0 : static_cast<int64_t>(separator));
    shareList_.addFile(directory.c_str(), record);

    if (publisher_) {
        // A copy is stripped because the shared record must keep its transient tags; the copy dies
        // at the end of this block, so the publisher must not keep a reference to it.
        FileMeta stripped(*record);
        stripped.removeTransientTags();
        publisher_->publishFile(stripped);
    }
    return false;
}

void BCPAccessGateway::hashingDone() {
    if (publisher_) publisher_->hashingDone();
}

void BCPAccessGateway::shutdown() { hasher_->shutdown(); }
