#pragma once
// FileList: a MetaList of FileMeta records (the known-file list, the
// shared-file list, the share list's per-directory lists, result lists), with
// lookups by file hash, by name, and by size, modification time and name.
//
// Like every MetaList it does not own its records: whoever fills a list
// decides whether it deletes them (deleteAll does it for holders that own
// theirs). Records are kept in insertion order; every lookup walks the list
// from its head and answers the first match.
//
// Disk form: u8 14, u32 count, the records' disk forms; network form: u32
// count and the records' network forms.

#include <cstdint>

#include "core/records/MetaList.h"

class FileMeta;
class Hash128;
class Search;
class XMLNode;
class i4_file;

class FileList : public MetaList {
public:
    FileList();
    ~FileList() override;

    // A new empty FileMeta.
    Meta* newElement() override;
    // Appends a FileMeta; anything else (and null) is ignored.
    void add(Meta* element) override;
    // MetaList::load (the file at path, else path + ".bak", never writing
    // either), reading ahead in large windows instead of a system call per
    // field.
    bool load(const char* path) override;

    // The record at the index, or null past the end.
    FileMeta* at(int64_t index) const;

    // The listed record with the same file hash, adding nothing; otherwise
    // appends the record and answers null (the caller keeps ownership of a
    // record that was not added).
    virtual FileMeta* addIfNew(FileMeta* record);
    virtual FileMeta* findByHash(const Hash128& hash) const;
    // The first record with that modification time, size tag and name tag
    // (FileMeta::matchesFile).
    virtual FileMeta* findBySizeTimeName(uint64_t size, int64_t modTime, const char* name) const;
    // The first record whose getName equals name byte for byte (a record
    // without a name tag is given "????" on the way).
    virtual FileMeta* findByName(const char* name);

    // Appends to out (through its add) every record the search accepts, or
    // every record for a null search or one without a tree, stopping after
    // maximum records (0: no limit).
    void copyMatching(const Search* search, MetaList& out, uint32_t maximum) const;
    // Takes the listed record with the same file hash out of the list,
    // without deleting it; nothing for null.
    void removeByHash(const FileMeta* record);
    // Deletes and removes every record whose path is empty or names no
    // existing file.
    void removeMissing();
    // Appends a new copy of every record of other; with unique, not of those
    // whose file hash is listed already. Answers the number added.
    uint32_t addCopies(const FileList& other, bool unique);
    // Deletes every record and empties the list.
    void deleteAll();

    // u32 count and every record in the server form; the first record that
    // fails prints "ERROR: FileMeta::toServer()\n" and answers false.
    bool toServer(i4_file* file);
    // The network form as hexadecimal text in the node's value. fromXML
    // empties the list first (deleting nothing) and reads nothing from an
    // empty value.
    bool toXML(XMLNode* node);
    bool fromXML(const XMLNode* node);
};

// OwnedFileList: a FileList that owns its records. It deletes them when it
// goes and before assign replaces them; detachAll hands them on (the caller
// then owns them). The store hands out its copies of shared records only
// into such a list, so a copy cannot outlive the list that took it unless
// someone detaches it on purpose. Records of another list must not be
// added to it (addAll shares them; this list would delete them).
class OwnedFileList : public FileList {
public:
    OwnedFileList() = default;
    ~OwnedFileList() override;

    void assign(const MetaList* other) override;
};
