/*
 * Finds, merges, prunes and serialises file records, leaving storage to the MetaList base. The
 * lookups walk the linked list from its head, so their cost grows with its length, and adding or
 * removing by hash relies on findByHash to decide what counts as the same file. Records are held
 * by pointer: add and copyMatching share them, addCopies makes new ones, and deleteAll deletes
 * them before emptying the list. OwnedFileList ties that deletion to its destructor and to assign.
 * The XML forms pass through a RAM stream that is rewound between writing and reading.
 */
#include "share/records/FileList.h"

#include <cstring>
#include <string>

#include "core/ui/AppUI.h"
#include "core/xml/XMLNode.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_buffered_file.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_ram_file.h"
#include "share/records/FileMeta.h"
#include "share/search/Search.h"

namespace {

// The cast is unchecked: it relies on add having turned away everything that is not a FileMeta.
FileMeta* recordAt(LLIterator& it) { return static_cast<FileMeta*>(it.next()); }

constexpr int64_t kReadWindow = 65'536;

// Reads one list file into the list; false when it cannot be opened or read.
bool readListFile(FileList& list, const char* path) {
    i4_file* file = i4_open(path, I4_READ);
    if (file == nullptr) return false;
    // The many small typed reads of a list file go through one window.
    i4_buffered_file_class stream(file, kReadWindow, 0);
    try {
        return list.fromDisk(&stream);
    } catch (const i4_err&) {
        return false;
    }
}

}  // namespace

FileList::FileList() = default;

FileList::~FileList() = default;

Meta* FileList::newElement() { return new FileMeta(); }

void FileList::add(Meta* element) {
    if (dynamic_cast<FileMeta*>(element) != nullptr) MetaList::add(element);
}

bool FileList::load(const char* path) {
    if (path == nullptr) return false;
    // The old count marks where this load begins. If the main file fails after 3 records were
    // appended to a list of 10, dropAfter(10) cuts those 3 off, so the backup does not list them a
    // second time.
    const uint32_t before = count();
    if (readListFile(*this, path)) return true;
    dropAfter(before);
    const std::string backup = std::string(path) + ".bak";
    return readListFile(*this, backup.c_str());
}

FileMeta* FileList::at(int64_t index) const { return static_cast<FileMeta*>(getAt(index)); }

FileMeta* FileList::addIfNew(FileMeta* record) {
    if (record == nullptr) return nullptr;
    // The hash alone decides: a record with another name or path but the same hash counts as
    // listed.
    if (FileMeta* listed = findByHash(record->getHash())) return listed;
    add(record);
    return nullptr;
}

FileMeta* FileList::findByHash(const Hash128& hash) const {
    LLIterator it(const_cast<LL&>(list()));
    while (it.hasNext()) {
        FileMeta* record = recordAt(it);
        if (record->getHash() == hash) return record;
    }
    return nullptr;
}

FileMeta* FileList::findBySizeTimeName(uint64_t size, int64_t modTime, const char* name) const {
    LLIterator it(const_cast<LL&>(list()));
    while (it.hasNext()) {
        FileMeta* record = recordAt(it);
        if (record->matchesFile(size, modTime, name)) return record;
    }
    return nullptr;
}

FileMeta* FileList::findByName(const char* name) {
    if (name == nullptr) return nullptr;
    LLIterator it(list());
    while (it.hasNext()) {
        FileMeta* record = recordAt(it);
        if (std::strcmp(record->getName(), name) == 0) return record;
    }
    return nullptr;
}

void FileList::copyMatching(const Search* search, MetaList& out, uint32_t maximum) const {
    uint32_t added = 0;
    LLIterator it(const_cast<LL&>(list()));
    while (it.hasNext()) {
        // Only accepted records count towards the limit. With maximum 2 and matches at the first,
        // third and fifth records, the walk ends after the third.
        if (maximum != 0 && added >= maximum) return;
        FileMeta* record = recordAt(it);
        if (search == nullptr || search->match(record)) {
            out.add(record);
            ++added;
        }
    }
}

void FileList::removeByHash(const FileMeta* record) {
    if (record == nullptr) return;
    if (FileMeta* listed = findByHash(record->getHash())) list().remove(listed);
}

void FileList::removeMissing() {
    LLIterator it(list());
    while (it.hasNext()) {
        FileMeta* record = recordAt(it);
        i4_file_status_struct status;
        if (record->getPath().isEmpty() || !i4_get_status(record->getPath().c_str(), status)) {
            // Unlinked before the delete, so the list is not left pointing at a deleted record.
            it.removeCurrent();
            delete record;
        }
    }
}

uint32_t FileList::addCopies(const FileList& other, bool unique) {
    // Appending to the list being walked would keep giving the iterator new records, so the walk
    // would not end.
    if (&other == this) return 0;
    uint32_t added = 0;
    LLIterator it(const_cast<LL&>(other.list()));
    while (it.hasNext()) {
        FileMeta* record = recordAt(it);
        // The lookup also sees copies added earlier in this loop. If other holds hashes A, A, B
        // and this list holds B, one record is added.
        if (unique && findByHash(record->getHash()) != nullptr) continue;
        add(new FileMeta(*record));
        ++added;
    }
    return added;
}

void FileList::deleteAll() {
    // detachAll deletes nothing, so the records must go first, while the list still leads to them.
    // Each record may be listed only once, or it would be deleted twice.
    LLIterator it(list());
    while (it.hasNext()) delete recordAt(it);
    detachAll();
}

OwnedFileList::~OwnedFileList() { deleteAll(); }

void OwnedFileList::assign(const MetaList* other) {
    // Self-assignment must stop here, because deleteAll would destroy the very records about to be
    // taken over.
    if (other == nullptr || other == this) return;
    deleteAll();
    FileList::assign(other);
}

bool FileList::toServer(i4_file* file) {
    try {
        // The count is written before the records, so after a false result the stream may announce
        // more records than it holds and must be discarded.
        if (file == nullptr || file->write_32(count()) != 4) return false;
    } catch (const i4_err&) {
        return false;
    }
    LLIterator it(list());
    while (it.hasNext()) {
        if (!recordAt(it)->toServer(file)) {
            uiPrintAndLog("ERROR: FileMeta::toServer()\n");
            return false;
        }
    }
    return true;
}

bool FileList::toXML(XMLNode* node) {
    if (node == nullptr) return false;
    i4SelfCleaningRamFile stream(0, 4096);
    if (!toNetwork(&stream)) return false;
    // Writing left the position at the end; the hexadecimal conversion has to start from the first
    // byte.
    stream.seek(0);
    return node->setValueHexFromFile(&stream);
}

bool FileList::fromXML(const XMLNode* node) {
    // The list is emptied before any check, so it loses its old records even when the node is null
    // or its text is bad.
    detachAll();
    if (node == nullptr) return false;
    if (node->getValue()[0] == '\0') return true;
    i4SelfCleaningRamFile stream(0, 4096);
    if (!node->writeValueHexToFile(&stream)) return false;
    stream.seek(0);
    return fromNetwork(&stream);
}
