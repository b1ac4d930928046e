/*
 * Reads, writes and combines lists of records held by pointer. The disk and network readers meet
 * in readRecords, which makes each record with newElement, lets it read itself and adds it only
 * when that succeeds. Loading appends to what the list already holds, so load removes the records
 * of a failed attempt before it turns to the backup file. Lists can share records: addAll copies
 * pointers, and detachAll and removeAll unlink without deleting, so the calling code must know who
 * deletes each record.
 */
#include "core/records/MetaList.h"

#include <string>

#include "core/records/Meta.h"
#include "core/records/RecordIO.h"
#include "core/records/SerializableLists.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_safe_file.h"

namespace {

// Flags of the list files: read (65; the 64 is ignored by the open), and
// write with truncation.
constexpr int kLoadFlags = 65;
constexpr int kSaveFlags = I4_WRITE | I4_TRUNCATE;

// Reads one list file into the list; false when it cannot be opened or
// read. An i4_err becomes false.
bool readListFile(MetaList& list, const char* path) {
    i4_safe_file file(path, kLoadFlags);
    if (!file.isOpen()) return false;
    try {
        // Records read before a failure stay in the list; load cuts them off again.
        return list.fromDisk(&file);
    } catch (const i4_err&) {
        return false;
    }
}

// Appends the count records that follow the count field. The network form
// takes an i4_err from a record as its failure and reports on the verbose
// channel only; the disk form lets an i4_err pass and also logs the error.
bool readRecords(MetaList& list, i4_file* file, int32_t count, bool network) {
    if (count <= 0) return true;
    const auto report = network ? uiPrintVerbose : uiPrintAndLog;
    const char* error = network ? "ERROR: MetaList::fromNetwork()\n" : "ERROR: MetaList::fromDisk()\n";
    // A record takes at least one byte, so 100 records with 40 bytes left fail before any element
    // is made.
    if (count > recordio::remaining(file)) {
        report("%s", error);
        return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        Meta* element = list.newElement();
        bool ok;
        try {
            ok = network ? element->fromNetwork(file) : element->fromDisk(file);
        } catch (const i4_err&) {
            if (!network) {
                // Until add has run, this function is the only holder of the element, so it is
                // deleted on every failing path.
                delete element;
                throw;
            }
            ok = false;
        } catch (...) {
            delete element;
            throw;
        }
        if (!ok) {
            delete element;
            // Here i equals the number of records that were read and added before the failing one.
            uiPrintVerbose("meta #:%d, n=%d\n", count, i);
            report("%s", error);
            return false;
        }
        list.add(element);
    }
    return true;
}

}  // namespace

MetaList::MetaList() = default;

MetaList::~MetaList() = default;

bool MetaList::toNetwork(i4_file* file) {
    try {
        return SerializableLists::saveListNetwork(file, &list_);
    } catch (const i4_err&) {
        return false;
    }
}

bool MetaList::toDisk(i4_file* file) {
    try {
        // The version byte exists only in the disk form; the network form starts directly with the
        // count.
        if (file == nullptr || file->write_8(kVersion) != 1) return false;
        return SerializableLists::saveList(file, &list_);
    } catch (const i4_err&) {
        return false;
    }
}

bool MetaList::fromDisk(i4_file* file) {
    // A wrong version ends the read before the count is touched, and the list stays unchanged.
    if (file->read_8() != kVersion) return false;
    int32_t count = static_cast<int32_t>(file->read_32());
    return readRecords(*this, file, count, false);
}

bool MetaList::fromNetwork(i4_file* file) {
    int32_t count;
    try {
        count = static_cast<int32_t>(file->read_32());
    } catch (const i4_err&) {
        return false;
    }
    return readRecords(*this, file, count, true);
}

uint64_t MetaList::byteSize() {
    // The 4 bytes stand for the count field, as in the network form.
    uint64_t size = 4;
    LLIterator it(list_);
    while (it.hasNext()) size += static_cast<Meta*>(it.next())->byteSize();
    return size;
}

Meta* MetaList::newElement() { return new Meta(); }

// Used to undo a partial load: with 3 records before and 5 now, keep = 3 unlinks and deletes the
// last 2. Only records that nobody else holds may be dropped this way.
void MetaList::dropAfter(uint32_t keep) {
    LLIterator it(list_);
    it.skip(keep);
    while (it.hasNext()) {
        Meta* element = static_cast<Meta*>(it.next());
        it.removeCurrent();
        delete element;
    }
}

bool MetaList::load(const char* path) {
    if (path == nullptr) return false;
    // fromDisk appends, so this count marks where the new records begin. Without cutting back to
    // it, records from the damaged file would stand beside those from the backup.
    uint32_t before = count();
    if (readListFile(*this, path)) return true;
    dropAfter(before);
    std::string backup = std::string(path) + ".bak";
    return readListFile(*this, backup.c_str());
}

bool MetaList::save(const char* path, bool safe) {
    if (path == nullptr) return false;
    if (safe) {
        i4_safe_file file(path, kSaveFlags);
        if (!file.isOpen()) return false;
        if (!toDisk(&file)) {
            // The partial output is discarded before close, whose result on the good path decides
            // whether the save succeeded.
            file.discard();
            file.close();
            return false;
        }
        return file.close();
    }
    i4_file* file = i4_open(path, kSaveFlags);
    if (file == nullptr) return false;
    // Without the safe file the target is truncated on opening, so a failed write leaves it
    // incomplete.
    bool ok = toDisk(file);
    delete file;
    return ok;
}

void MetaList::assign(const MetaList* other) {
    if (other == nullptr || other == this) return;
    // The old records are only unlinked, not deleted; the list then gets copies of its own.
    detachAll();
    LLIterator it(const_cast<LL&>(other->list_));
    while (it.hasNext()) {
        Meta* copy = newElement();
        copy->assign(static_cast<Meta*>(it.next()));
        add(copy);
    }
}

void MetaList::addAll(const MetaList* other) {
    // Adding a list to itself would keep appending to the list being walked.
    if (other == nullptr || other == this) return;
    LLIterator it(const_cast<LL&>(other->list_));
    while (it.hasNext()) add(static_cast<Meta*>(it.next()));
}

void MetaList::add(Meta* element) { list_.append(element); }

void MetaList::addAllFromList(const LL* list) {
    if (list == nullptr) return;
    LLIterator it(const_cast<LL*>(list));
    while (it.hasNext()) add(static_cast<Meta*>(it.next()));
}

void MetaList::removeAll(const MetaList* other) {
    if (other == nullptr) return;
    // Clearing gives the same result without walking a list while removing from it.
    if (other == this) {
        list_.clear();
        return;
    }
    list_.removeAll(&other->list_);
}

void MetaList::detachAll() { list_.clear(); }

// Meta::compact works on tag objects, so records held packed are unpacked by it.
void MetaList::compactAll() {
    LLIterator it(list_);
    while (it.hasNext()) static_cast<Meta*>(it.next())->compact();
}

void MetaList::uncompactAll() {
    LLIterator it(list_);
    while (it.hasNext()) static_cast<Meta*>(it.next())->uncompact();
}

void MetaList::dump() const {
    LLIterator it(const_cast<LL&>(list_));
    int index = 0;
    while (it.hasNext()) {
        uiPrintLine("\nMeta (%d)", index++);
        static_cast<Meta*>(it.next())->dump();
    }
}
