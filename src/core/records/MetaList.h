#pragma once
// MetaList: a list of records (Meta or a subclass, made by newElement) with
// a versioned file form.
//
// Disk form: u8 version 14, u32 count, then the records' disk forms.
// Network form: u32 count and the records' network forms (no version).
//
// A MetaList does not own its records: its destructor, detachAll and
// removeAll delete none of them; holders (or subclasses) that own their
// records delete them themselves. Records a read fails on are deleted by the
// read, since nobody else has seen them.

#include <cstdint>

#include "core/lists/LL.h"
#include "core/xml/Serializable.h"

class i4_file;
class Meta;

class MetaList : public Serializable {
public:
    static constexpr uint8_t kVersion = 14;

    MetaList();
    ~MetaList() override;
    MetaList(const MetaList&) = delete;
    MetaList& operator=(const MetaList&) = delete;

    bool toNetwork(i4_file* file) override;
    // Appends the records read. A record that fails is deleted, reported
    // ("meta #:%d, n=%d\n" and "ERROR: MetaList::fromNetwork()\n", verbose)
    // and ends the read with false; an i4_err gives false.
    bool fromNetwork(i4_file* file) override;
    bool toDisk(i4_file* file) override;
    // Appends the records read (the list is not cleared first). False at once
    // for a version other than 14. A count of 0 or below reads nothing. A
    // record that fails is deleted, reported ("meta #:%d, n=%d\n" verbose,
    // then "ERROR: MetaList::fromDisk()\n") and ends the read with false; the
    // records before it stay. An i4_err passes to the caller.
    bool fromDisk(i4_file* file) override;
    // 4 + the records' sizes (the version byte is not counted).
    uint64_t byteSize() override;

    // A new empty record of the list's kind.
    virtual Meta* newElement();
    // Reads the file at path; when it cannot be opened or read, reads
    // path + ".bak" instead, after dropping (and deleting) what the failed
    // read appended. A load never writes either file. Answers the result of
    // the last read; false when neither file opened.
    virtual bool load(const char* path);
    // Writes the disk form. With safe, through a safe file: the old file
    // becomes path + ".bak" and the target changes only when every write
    // succeeded. False when the file cannot be opened or a write fails.
    virtual bool save(const char* path, bool safe);
    // Detaches every record (without deleting) and appends, for each record
    // of other, a new record assigned from it.
    virtual void assign(const MetaList* other);
    // Appends other's records (shared, not copied).
    virtual void addAll(const MetaList* other);
    // Appends the record (null is ignored).
    virtual void add(Meta* element);
    // Appends every record of an LL of records.
    virtual void addAllFromList(const LL* list);
    // Removes each of other's records from this list, deleting none.
    virtual void removeAll(const MetaList* other);
    // Empties the list, deleting none of its records.
    virtual void detachAll();
    virtual void compactAll();
    virtual void uncompactAll();

    uint32_t count() const { return list_.count(); }
    // The record at the index, or null past the end.
    Meta* getAt(int64_t index) const { return static_cast<Meta*>(list_.getAt(index)); }
    // The records (Meta*), in order.
    LL& list() { return list_; }
    const LL& list() const { return list_; }

    // Prints "\nMeta (%d)" and the record's dump for each record.
    void dump() const;

protected:
    // Removes and deletes the records after the first `keep`.
    void dropAfter(uint32_t keep);

    LL list_;
};
