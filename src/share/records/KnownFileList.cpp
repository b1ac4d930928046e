#include "share/records/KnownFileList.h"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/ids/Hash128.h"
#include "core/records/TagIdTable.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "i4min/file/i4_file_ops.h"
#include "share/records/FileMeta.h"

namespace {

uint64_t keyDigest(uint64_t size, int64_t time, const char* name) {
    uint64_t h = std::hash<std::string_view>()(std::string_view(name));
    h ^= std::hash<uint64_t>()(size) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= std::hash<uint64_t>()(static_cast<uint64_t>(time)) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

// The size tag is present and the name tag holds a text: only such a record
// can match a file. Its key is a digest of size, time and name.
bool keyOf(const FileMeta* record, uint64_t& key) {
    const char* name = record->nameOrNull();
    if (name == nullptr || !record->hasTag(specialTagName(TAGID_SIZE))) return false;
    key = keyDigest(record->getSize(), record->getModTime(), name);
    return true;
}

}  // namespace

// Two maps to the first record in list order with a file hash, and with a
// digest of size, time and name. Records are only appended, so the first
// holder of a hash or digest stays the first; a lookup checks the record it
// finds and walks the list when the record does not match (a digest shared
// by two keys, or a record changed since it was filed), so an answer is
// always the walk's.
struct KnownFileList::Index {
    uint64_t insertions = 0;
    std::unordered_map<uint64_t, FileMeta*> byKey;
    std::unordered_map<Hash128, FileMeta*, Hash128Hasher> byHash;

    void clear() {
        byKey.clear();
        byHash.clear();
    }

    void append(FileMeta* record) {
        uint64_t key;
        if (keyOf(record, key)) byKey.emplace(key, record);
        byHash.emplace(record->getHash(), record);
        ++insertions;
    }
};

namespace {

// The first record of the list that matches, or null.
FileMeta* firstMatching(const LL& list, uint64_t size, int64_t time, const char* name) {
    LLIterator it(const_cast<LL&>(list));
    while (it.hasNext()) {
        auto* record = static_cast<FileMeta*>(it.next());
        if (record->matchesFile(size, time, name)) return record;
    }
    return nullptr;
}

}  // namespace

KnownFileList::KnownFileList() : index_(std::make_unique<Index>()) {}

KnownFileList::~KnownFileList() { clearRecords(); }

bool KnownFileList::lacksCrumbHashes() const {
    LLIterator it(const_cast<LL&>(list()));
    while (it.hasNext()) {
        const auto* record = static_cast<const FileMeta*>(it.next());
        if (record->getSize() > kOneCrumb) return !record->hasCrumbHashes();
    }
    return false;
}

bool KnownFileList::load(const char* path) {
    std::lock_guard<i4_recursive_lock> hold(lock_);
    const uint32_t before = count();
    loading_ = true;
    const bool ok = FileList::load(path);
    loading_ = false;
    if (!ok) {
        // What a failed read appended is gone already; report damage, not a
        // first start without the file.
        dropAfter(before);
        i4_file_status_struct status;
        if (path && i4_get_status(path, status)) {
            if (AppUI* ui = theAppUI()) ui->printAndLog("Error loading: %s", path);
        }
        clearRecords();
        return false;
    }
    if (lacksCrumbHashes()) {
        if (AppUI* ui = theAppUI())
            ui->printLine("%s", stringTable().lookupCStr("oldKnownMet", "Old known.met"));
        clearRecords();
        return false;
    }
    indexFrom(before);
    return true;
}

bool KnownFileList::save(const char* path, bool safe) {
    std::lock_guard<i4_recursive_lock> hold(lock_);
    return FileList::save(path, safe);
}

void KnownFileList::addOrUpdate(const FileMeta* record) {
    if (record == nullptr) return;
    std::lock_guard<i4_recursive_lock> hold(lock_);
    if (FileMeta* known = findByHash(record->getHash())) {
        if (known != record) {
            // The hash stays; the key may change. When it does, the first
            // holders of the old key and of the new one are found again in
            // list order.
            uint64_t oldKey = 0, newKey = 0;
            const bool wasKeyed = keyOf(known, oldKey);
            const uint64_t oldSize = known->getSize();
            const int64_t oldTime = known->getModTime();
            const std::string oldName = wasKeyed ? known->nameOrNull() : "";
            known->assign(record);
            const bool isKeyed = keyOf(known, newKey);
            if (wasKeyed && known->matchesFile(oldSize, oldTime, oldName.c_str())) return;
            if (wasKeyed) refile(oldKey, oldSize, oldTime, oldName.c_str());
            if (isKeyed) refile(newKey, known->getSize(), known->getModTime(), known->nameOrNull());
        }
        return;
    }
    add(new FileMeta(*record));
}

FileMeta* KnownFileList::copyKnown(uint64_t size, int64_t modTime, const char* name) const {
    std::lock_guard<i4_recursive_lock> hold(lock_);
    const FileMeta* known = findBySizeTimeName(size, modTime, name);
    return known ? new FileMeta(*known) : nullptr;
}

FileMeta* KnownFileList::findByHash(const Hash128& hash) const {
    std::lock_guard<i4_recursive_lock> hold(lock_);
    auto found = index_->byHash.find(hash);
    if (found == index_->byHash.end()) return nullptr;
    if (found->second->getHash() == hash) return found->second;
    return FileList::findByHash(hash);
}

FileMeta* KnownFileList::findBySizeTimeName(uint64_t size, int64_t modTime, const char* name) const {
    if (name == nullptr) return nullptr;
    std::lock_guard<i4_recursive_lock> hold(lock_);
    auto found = index_->byKey.find(keyDigest(size, modTime, name));
    if (found == index_->byKey.end()) return nullptr;
    if (found->second->matchesFile(size, modTime, name)) return found->second;
    return firstMatching(list(), size, modTime, name);
}

void KnownFileList::refile(uint64_t key, uint64_t size, int64_t modTime, const char* name) {
    if (FileMeta* first = firstMatching(list(), size, modTime, name)) index_->byKey[key] = first;
    else index_->byKey.erase(key);
}

void KnownFileList::add(Meta* element) {
    auto* record = dynamic_cast<FileMeta*>(element);
    if (record == nullptr) return;
    std::lock_guard<i4_recursive_lock> hold(lock_);
    FileList::add(record);
    // The records read from the file are seldom looked at: their tags are
    // kept packed until someone needs the tag objects.
    if (loading_) record->packTags();
    else index_->append(record);
}

void KnownFileList::detachAll() {
    std::lock_guard<i4_recursive_lock> hold(lock_);
    FileList::detachAll();
    index_->clear();
}

void KnownFileList::clearRecords() {
    std::lock_guard<i4_recursive_lock> hold(lock_);
    deleteAll();  // deletes the records, then detachAll clears the index
}

void KnownFileList::indexFrom(uint32_t first) {
    LLIterator it(list());
    it.skip(first);
    while (it.hasNext()) index_->append(static_cast<FileMeta*>(it.next()));
}

uint64_t KnownFileList::indexInsertions() const {
    std::lock_guard<i4_recursive_lock> hold(lock_);
    return index_->insertions;
}
