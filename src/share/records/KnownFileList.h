#pragma once
// KnownFileList: every file ever hashed or downloaded, with its hash set;
// saved as "known.met" (a record list of FileMeta disk forms). The list owns
// its records.
//
// The hasher reads and extends the list from its own thread while the task
// thread uses it too: every operation here takes the list's lock, and a
// caller that keeps a record pointer across calls (or walks the list) holds
// lock() meanwhile.
//
// Lookups by file hash and by size, modification time and name are indexed,
// answering the first match in list order as a walk would. The index follows
// the changes made through this class (add, addOrUpdate, load, clearRecords,
// detachAll); records must not be added, removed, renamed or given another
// size, time or hash behind its back.

#include <cstdint>
#include <memory>

#include "core/hash/FileHash.h"
#include "i4min/threads/i4_threads.h"
#include "share/records/FileList.h"

class FileMeta;
class Hash128;

class KnownFileList : public FileList {
public:
    static constexpr const char* kFileName = "known.met";
    // Files up to this size have a single crumb and never carry crumb hashes.
    static constexpr uint64_t kOneCrumb = kCrumbSize;

    KnownFileList();
    // Deletes every record.
    ~KnownFileList() override;

    // Appends the records of the list file at path (or its ".bak" copy).
    // When the first record larger than one crumb lacks its crumb hashes the
    // list predates them: "Old known.met" is printed and every record is
    // deleted, so that every shared file is hashed again. A file that exists
    // but cannot be read prints "Error loading: %s" and leaves the list
    // empty; a missing file leaves it empty silently. Whether records were
    // kept.
    bool load(const char* path) override;
    // Writes the list through a safe file; whether it was written.
    bool save(const char* path) { return save(path, true); }
    // MetaList::save under the list's lock.
    bool save(const char* path, bool safe) override;

    // When a record has the same file hash it becomes a copy of record;
    // otherwise a copy of record is appended. Null is ignored.
    void addOrUpdate(const FileMeta* record);
    // A new copy of the first record with that size, modification time and
    // name, or null.
    FileMeta* copyKnown(uint64_t size, int64_t modTime, const char* name) const;

    // Indexed; hold lock() while using the record.
    FileMeta* findByHash(const Hash128& hash) const override;
    FileMeta* findBySizeTimeName(uint64_t size, int64_t modTime, const char* name) const override;

    // Takes the record (owned from now on); FileMeta records only.
    void add(Meta* element) override;
    // Empties the list without deleting the records.
    void detachAll() override;
    // Deletes every record and empties the list.
    void clearRecords();

    i4_recursive_lock& lock() const { return lock_; }

    // How many times a record has been filed in the lookup index since the
    // list was made (a load files each record it reads once).
    uint64_t indexInsertions() const;

private:
    struct Index;

    // Whether the list predates crumb hashes (judged by its first record
    // larger than one crumb).
    bool lacksCrumbHashes() const;
    // Files every record from position first on in the index.
    void indexFrom(uint32_t first);
    // Files the first record with that size, time and name (key is their
    // digest) in place of the one filed, or none when no record has them.
    void refile(uint64_t key, uint64_t size, int64_t modTime, const char* name);

    mutable i4_recursive_lock lock_;
    std::unique_ptr<Index> index_;
    // While a load reads records, add leaves the index alone: the records
    // are filed once the load has kept them.
    bool loading_ = false;
};
