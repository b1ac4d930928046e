#include "share/records/KnownFileList.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ids/Hash128.h"
#include "core/records/TagIdTable.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "i4min/file/i4_file_ops.h"
#include "share/records/FileMeta.h"

namespace {

struct Key {
    uint64_t size;
    int64_t time;
    std::string name;
    bool operator==(const Key& o) const { return size == o.size && time == o.time && name == o.name; }
};

struct KeyHash {
    size_t operator()(const Key& k) const {
        size_t h = std::hash<std::string>()(k.name);
        h ^= std::hash<uint64_t>()(k.size) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= std::hash<int64_t>()(k.time) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        return h;
    }
};

// A record in an index bucket, with its place in the list.
struct Slot {
    uint64_t seq;
    FileMeta* record;
};

// Inserts keeping the bucket in list order.
void insertSlot(std::vector<Slot>& bucket, Slot slot) {
    auto at = std::lower_bound(bucket.begin(), bucket.end(), slot.seq,
                               [](const Slot& s, uint64_t seq) { return s.seq < seq; });
    bucket.insert(at, slot);
}

void eraseSlot(std::vector<Slot>& bucket, const FileMeta* record) {
    bucket.erase(std::remove_if(bucket.begin(), bucket.end(),
                                [record](const Slot& s) { return s.record == record; }),
                 bucket.end());
}

// The size tag is present and the name tag holds a text: only such a record
// can match a file.
bool keyOf(const FileMeta* record, Key& key) {
    const char* name = record->nameOrNull();
    if (name == nullptr || record->findTag(specialTagName(TAGID_SIZE)) == nullptr) return false;
    key.size = record->getSize();
    key.time = record->getModTime();
    key.name = name;
    return true;
}

}  // namespace

struct KnownFileList::Index {
    struct Entry {
        uint64_t seq;
        bool keyed;
        Key key;
        Hash128 hash;
    };

    uint64_t nextSeq = 0;
    uint64_t insertions = 0;
    std::unordered_map<const FileMeta*, Entry> entries;
    std::unordered_map<Key, std::vector<Slot>, KeyHash> byKey;
    std::unordered_map<Hash128, std::vector<Slot>, Hash128Hasher> byHash;

    void clear() {
        nextSeq = 0;
        entries.clear();
        byKey.clear();
        byHash.clear();
    }

    void insert(FileMeta* record, uint64_t seq) {
        Entry entry{seq, false, Key{}, record->getHash()};
        entry.keyed = keyOf(record, entry.key);
        if (entry.keyed) insertSlot(byKey[entry.key], Slot{seq, record});
        insertSlot(byHash[entry.hash], Slot{seq, record});
        entries[record] = std::move(entry);
        ++insertions;
    }

    void append(FileMeta* record) { insert(record, nextSeq++); }

    // Re-files a record whose key or hash may have changed, keeping its place.
    void refresh(FileMeta* record) {
        auto it = entries.find(record);
        if (it == entries.end()) {
            append(record);
            return;
        }
        const uint64_t seq = it->second.seq;
        erase(record);
        insert(record, seq);
    }

    void erase(const FileMeta* record) {
        auto it = entries.find(record);
        if (it == entries.end()) return;
        if (it->second.keyed) {
            auto bucket = byKey.find(it->second.key);
            if (bucket != byKey.end()) {
                eraseSlot(bucket->second, record);
                if (bucket->second.empty()) byKey.erase(bucket);
            }
        }
        auto bucket = byHash.find(it->second.hash);
        if (bucket != byHash.end()) {
            eraseSlot(bucket->second, record);
            if (bucket->second.empty()) byHash.erase(bucket);
        }
        entries.erase(it);
    }
};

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
            known->assign(record);
            index_->refresh(known);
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
    auto bucket = index_->byHash.find(hash);
    return bucket == index_->byHash.end() ? nullptr : bucket->second.front().record;
}

FileMeta* KnownFileList::findBySizeTimeName(uint64_t size, int64_t modTime, const char* name) const {
    if (name == nullptr) return nullptr;
    std::lock_guard<i4_recursive_lock> hold(lock_);
    auto bucket = index_->byKey.find(Key{size, modTime, name});
    return bucket == index_->byKey.end() ? nullptr : bucket->second.front().record;
}

void KnownFileList::add(Meta* element) {
    auto* record = dynamic_cast<FileMeta*>(element);
    if (record == nullptr) return;
    std::lock_guard<i4_recursive_lock> hold(lock_);
    FileList::add(record);
    if (!loading_) index_->append(record);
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
