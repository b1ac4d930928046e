#include "share/records/KnownFileList.h"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

namespace {

// An open-addressed table of record pointers (linear probing), 8 bytes a
// slot: where a record sits follows from a 64-bit digest of its key, which
// the caller computes from the record's current fields.
class RecordSlots {
public:
    // The first record from home's slot on that match accepts, or null.
    template <typename Match>
    FileMeta* find(uint64_t home, Match match) const {
        if (count_ == 0) return nullptr;
        for (size_t i = slotOf(home);; i = (i + 1) & mask()) {
            FileMeta* record = slots_[i];
            if (record == nullptr) return nullptr;
            if (match(record)) return record;
        }
    }

    // Puts the record in (the caller checked it is not there).
    template <typename HomeOf>
    void insert(uint64_t home, FileMeta* record, HomeOf homeOf) {
        if ((count_ + 1) * 8 > slots_.size() * 7) grow(homeOf);
        place(home, record);
        ++count_;
    }

    // Takes out the slot holding record, probing from home; the records
    // after it move back to keep every probe run whole.
    template <typename HomeOf>
    void erase(uint64_t home, const FileMeta* record, HomeOf homeOf) {
        if (count_ == 0) return;
        size_t hole = slotOf(home);
        while (slots_[hole] != record) {
            if (slots_[hole] == nullptr) return;
            hole = (hole + 1) & mask();
        }
        slots_[hole] = nullptr;
        --count_;
        for (size_t i = (hole + 1) & mask(); slots_[i] != nullptr; i = (i + 1) & mask()) {
            const size_t wanted = slotOf(homeOf(slots_[i]));
            // Moves back when its wanted slot is not between the hole and it.
            const bool stays = hole <= i ? (wanted > hole && wanted <= i) : (wanted > hole || wanted <= i);
            if (stays) continue;
            slots_[hole] = slots_[i];
            slots_[i] = nullptr;
            hole = i;
        }
    }

    void clear() {
        slots_.clear();
        slots_.shrink_to_fit();
        count_ = 0;
    }

private:
    size_t mask() const { return slots_.size() - 1; }
    size_t slotOf(uint64_t home) const {
        // Digests of structured keys (sequential hashes) spread over the table.
        return static_cast<size_t>((home * 0x9E3779B97F4A7C15ull) >> 32) & mask();
    }
    void place(uint64_t home, FileMeta* record) {
        size_t i = slotOf(home);
        while (slots_[i] != nullptr) i = (i + 1) & mask();
        slots_[i] = record;
    }
    template <typename HomeOf>
    void grow(HomeOf homeOf) {
        std::vector<FileMeta*> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, nullptr);
        for (FileMeta* record : old)
            if (record != nullptr) place(homeOf(record), record);
    }

    std::vector<FileMeta*> slots_;  // a power of two in size, or empty
    size_t count_ = 0;
};

uint64_t hashDigest(const Hash128& hash) { return Hash128Hasher()(hash); }

}  // namespace

// Two tables of the first record in list order with a file hash, and with a
// size, time and name. Records are only appended, so the first holder of a
// hash or key stays the first; the key table is refiled when
// addOrUpdate changes a record's key.
struct KnownFileList::Index {
    uint64_t insertions = 0;
    RecordSlots byKey;
    RecordSlots byHash;

    static uint64_t homeByKey(const FileMeta* record) {
        uint64_t key = 0;
        keyOf(record, key);
        return key;
    }
    static uint64_t homeByHash(const FileMeta* record) { return hashDigest(record->getHash()); }

    void clear() {
        byKey.clear();
        byHash.clear();
    }

    FileMeta* findHash(const Hash128& hash) const {
        return byHash.find(hashDigest(hash), [&hash](const FileMeta* r) { return r->getHash() == hash; });
    }
    FileMeta* findKey(uint64_t size, int64_t time, const char* name) const {
        return byKey.find(keyDigest(size, time, name),
                          [&](const FileMeta* r) { return r->matchesFile(size, time, name); });
    }

    void append(FileMeta* record) {
        uint64_t key;
        if (keyOf(record, key) && findKey(record->getSize(), record->getModTime(), record->nameOrNull()) == nullptr)
            byKey.insert(key, record, homeByKey);
        if (findHash(record->getHash()) == nullptr) byHash.insert(hashDigest(record->getHash()), record, homeByHash);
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
            // Its slot follows the old key: out before the keys are filed again.
            if (wasKeyed) index_->byKey.erase(oldKey, known, Index::homeByKey);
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
    return index_->findHash(hash);
}

FileMeta* KnownFileList::findBySizeTimeName(uint64_t size, int64_t modTime, const char* name) const {
    if (name == nullptr) return nullptr;
    std::lock_guard<i4_recursive_lock> hold(lock_);
    return index_->findKey(size, modTime, name);
}

void KnownFileList::refile(uint64_t key, uint64_t size, int64_t modTime, const char* name) {
    FileMeta* first = firstMatching(list(), size, modTime, name);
    FileMeta* filed = index_->findKey(size, modTime, name);
    if (filed == first) return;
    if (filed != nullptr) index_->byKey.erase(key, filed, Index::homeByKey);
    if (first != nullptr) index_->byKey.insert(key, first, Index::homeByKey);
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
