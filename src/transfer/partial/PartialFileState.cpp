/*
 * Moves a partial file's state between its members and its state file. Loading runs from loadState
 * to loadFromMeta, which strips the transfer tags off the record, opens the data file and rechecks
 * parts written after the last save. Saving goes the other way: stateRecord copies meta_ and puts
 * the transfer tags back, and writeRecord writes the version byte and that copy. save does this on
 * the caller's thread, while saveSoon leaves the sync and the write to a job on saver_. Both sync
 * the data first, and generation numbers under fileMutex_ keep an older record from replacing a
 * newer one.
 */
#include "transfer/partial/PartialFile.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "core/lists/LL.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/TagIdTable.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_path.h"
#include "i4min/file/i4_safe_file.h"
#include "share/store/AccessGateway.h"
#include "transfer/partial/FilePart.h"
#include "transfer/partial/PartHasher.h"
#include "transfer/partial/PartialFileInternal.h"
#include "transfer/partial/PartialFileOwner.h"
#include "transfer/partial/PartialPaths.h"

using partial_file_detail::Lock;
using partial_file_detail::openData;
using partial_file_detail::ull;

namespace {

// The tag id's byte followed by the decimal gap index.
std::string gapTagName(uint8_t id, uint32_t index) {
    char name[16];
    std::snprintf(name, sizeof name, "%c%u", static_cast<char>(id), index);
    return name;
}

// "0x09 i" / "0x0A i": the tag id and the decimal index i.
bool gapTagIndex(const char* name, uint8_t& id, uint32_t& index) {
    if (name == nullptr) return false;
    id = static_cast<uint8_t>(name[0]);
    if (id != TAGID_GAP_START && id != TAGID_GAP_END) return false;
    uint64_t value = 0;
    const char* digit = name + 1;
    if (*digit == '\0') return false;
    for (; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') return false;
        // value is at most 0xFFFFFFFF before each step, so ten times that plus a digit cannot
        // overflow 64 bits, however long the name.
        value = value * 10 + static_cast<uint64_t>(*digit - '0');
        if (value > 0xFFFFFFFFull) return false;
    }
    index = static_cast<uint32_t>(value);
    return true;
}

// Reads any of the three integer widths as unsigned. The cast undoes the signed storage of
// stateRecord: an offset of 3000000000 is saved as -1294967296 and comes back as 3000000000. Other
// tag types give false and leave out alone.
bool integerValue(MetaTag* tag, uint32_t& out) {
    switch (tag->getType()) {
        case TAG_INT: out = static_cast<uint32_t>(static_cast<MetaTagInt*>(tag)->value()); return true;
        case TAG_U16: out = static_cast<MetaTagU16*>(tag)->value(); return true;
        case TAG_U8: out = static_cast<MetaTagU8*>(tag)->value(); return true;
        default: return false;
    }
}

}  // namespace

// --- loading ---------------------------------------------------------------------------

void PartialFile::takeGapTags(FileMeta& meta) {
    // One walk over the tags, whatever their number: every gap tag is taken
    // off the record; the gaps are those of indices 0, 1, 2 ... up to the
    // first index without both its start and its end.
    struct Bounds {
        bool hasStart = false, hasEnd = false;
        uint32_t start = 0, end = 0;
    };
    std::unordered_map<uint32_t, Bounds> found;
    LLIterator it(meta.tags());
    while (auto* tag = static_cast<MetaTag*>(it.next())) {
        uint8_t id = 0;
        uint32_t index = 0;
        if (!gapTagIndex(tag->getName(), id, index)) continue;
        uint32_t value = 0;
        if (integerValue(tag, value)) {
            Bounds& b = found[index];
            // The first start and the first end of an index win; later duplicates are ignored.
            if (id == TAGID_GAP_START && !b.hasStart) b = {true, b.hasEnd, value, b.end};
            if (id == TAGID_GAP_END && !b.hasEnd) b = {b.hasStart, true, b.start, value};
        }
        // Unlinked through the iterator before the delete, so the walk never stands on a freed
        // tag.
        it.removeCurrent();
        delete tag;
    }
    for (uint32_t i = 0;; ++i) {
        const auto entry = found.find(i);
        if (entry == found.end() || !entry->second.hasStart || !entry->second.hasEnd) break;
        gaps_.appendGap(entry->second.start, entry->second.end);
    }
}

bool PartialFile::takeTransferTags(FileMeta& meta, const char* metPath) {
    gaps_.clear();
    takeGapTags(meta);
    const uint64_t size = meta.getSize();
    if (size == 0 || size > kMaxSize) {
        uiPrintLine("%s: bad size %llu", metPath, ull(size));
        return false;
    }
    gaps_.clipAndNormalize(size);

    // The data file is the one the state file is named after ("N.part" for
    // "N.part.met"): a tag naming another file (or a path) is not followed,
    // so loading and saving always use the same pair of files.
    char text[300];
    std::string temp = meta.getTagTextById(TAGID_TEMP_FILE_NAME, text, sizeof text);
    if (temp.empty()) temp = meta.getName();
    // Taken off because stateRecord writes it anew from tempFileName_; a tag known by id has that
    // one byte as its name.
    meta.removeTag(std::string(1, static_cast<char>(TAGID_TEMP_FILE_NAME)).c_str());
    i4_str dir, base;
    i4_split_path(metPath, dir, base);
    std::string own = base.c_str();
    if (own.size() > std::strlen(kMetSuffix)) own.resize(own.size() - std::strlen(kMetSuffix));
    if (!isPartFileName(own, &n_)) {
        uiPrintLine("%s: not a download state file", metPath);
        return false;
    }
    if (temp != own) uiPrintLine("%s: data file %s taken as %s", metPath, temp.c_str(), own.c_str());
    tempFileName_ = own;

    accessName_ = meta.getTagText(kAccessTag, text, sizeof text);
    if (accessName_.empty()) accessName_ = kDefaultGroup;
    access_ = nullptr;
    if (AccessGateway* store = AccessGateway::current()) access_ = store->findInterface(accessName_.c_str());
    dropUnagreedCrumbHashes(meta, metPath);
    standingAtLoad_.clear();
    if (MetaTag* standing = meta.findTag(kStandingTag); standing != nullptr && standing->getType() == TAG_BLOB)
        standingAtLoad_ = static_cast<MetaTagBlob*>(standing)->bytes();
    meta.removeTag(kStandingTag);
    meta.removeTag(kOldCheckTag);
    std::string dd = meta.getTagText(kSubDirTag, text, sizeof text);
    meta.removeTag(kAccessTag);
    meta.removeTag(kSubDirTag);
    subDir_.clear();
    // A refused sub-directory does not fail the load: subDir_ stays empty and the download goes on
    // without one.
    if (isSafeSubDirectory(dd))
        subDir_ = dd;
    else
        uiPrintLine("%s: refused sub-directory %s", metPath, dd.c_str());
    return true;
}

bool PartialFile::loadState(FileMeta& meta, uint32_t n, const char* metPath, bool fromBackup) {
    // Set first, because noteUnsavedParts reads it during the load: with a backup, every part that
    // has stored bytes is marked for the recheck whatever its file time.
    loadingBackup_ = fromBackup;
    return loadFromMeta(meta, n, metPath);
}

// The order matters. takeTransferTags must strip meta before initFromMeta takes it over, and
// noteUnsavedParts must fill unsaved_ before takeStandingsOfSavedParts and recheckUnsavedParts
// read it. recheckUnsavedParts locks fileMutex_ again while it is held here, so the mutex has to
// be recursive. On false the object is left half loaded, for keepFailedLoad or deletion.
bool PartialFile::loadFromMeta(FileMeta& meta, uint32_t n, const char* metPath) {
    Lock lock(fileMutex_);
    placeLoadedDownload(n, metPath);
    if (!takeTransferTags(meta, metPath)) return false;
    initFromMeta(meta);
    if (!openLoadedDownload()) return false;
    noteUnsavedParts(metPath);
    takeStandingsOfSavedParts();
    standingAtLoad_.clear();
    recheckUnsavedParts();
    return true;
}

bool PartialFile::openLoadedDownload() {
    i4_file_status_struct status;
    if (!i4_get_status(dataPath_.c_str(), status) || status.directory) {
        uiPrintLine("%s %s", dataPath_.c_str(), stringTable().lookupCStr("notFound", "not found."));
        // No gaps left and no data file means the download had finished, so its state goes too;
        // PartialFileLoader::open then finds neither file and returns null.
        if (gaps_.isComplete()) dropFinishedState();
        return false;
    }
    dataFile_ = openData(dataPath_.c_str(), I4_READ | I4_WRITE);
    if (dataFile_ == nullptr) {
        uiPrintLine("%s %s", dataPath_.c_str(), stringTable().lookupCStr("couldntOpen", "Couldn't be opened."));
        return false;
    }
    dataFileSize_ = status.size;
    // The saved count is dropped and the present bytes are counted afresh; stateRecord writes the
    // tag again from transferred_.
    meta_.removeTag(std::string(1, static_cast<char>(TAGID_PART_TRANS)).c_str());
    countPresentBytes();
    for (auto& part : partObjects_) part->setSharedFile(dataFile_);
    return true;
}

void PartialFile::keepFailedLoad(const char* metPath, const FileMeta& record) {
    Lock lock(fileMutex_);
    hasher_->stop();
    close();
    loadFailed_ = true;
    failedStatePath_ = metPath;
    // Nothing is written, read for an upload or saved any more.
    state_ = Cancelled;
    // Replaces whatever the failed load left with the record as it was read, gap tags included.
    meta_ = record;
    size_ = meta_.getSize();
    // The data file is the one the state file is named after.
    if (dataPath_.empty() && version_ == kVersion) {
        std::string data = metPath;
        // PartialFileLoader::open has already refused names too short for this cut: /t/12.part.met
        // gives /t/12.part.
        data.resize(data.size() - std::strlen(kMetSuffix));
        dataPath_ = data;
    }
}

// --- the record --------------------------------------------------------------------------

bool PartialFile::setRecordTag(const char* name, const void* value, uint32_t type) {
    Lock lock(fileMutex_);
    return meta_.setOrAddTag(name, value, type);
}

FileMeta PartialFile::recordCopy() const {
    Lock lock(fileMutex_);
    return meta_;
}

// --- saving ----------------------------------------------------------------------------

std::vector<std::string> PartialFile::flushData() {
    // Without an open data file there is nothing to sync, and syncData counts that as success.
    if (dataFile_ == nullptr) return {};
    dataFile_->flush();
    return {dataPath_};
}

bool PartialFile::syncData() {
    bool ok = true;
    // The sync stands left of the &&, so one failure does not keep later files from being synced.
    for (const std::string& path : flushData()) ok = i4_sync_file(path.c_str()) && ok;
    return ok;
}

bool PartialFile::save() {
    Lock lock(fileMutex_);
    // Nothing once finished or cancelled, nor while completing.
    if (state_ != Active) return true;
    step("save.begin");
    // Taken before the sync: if saveSoon queued a job as 5 and this save is 6, the job finds
    // savedGeneration_ at 6 and drops its older record. A failed save leaves savedGeneration_
    // alone, so that job may still write.
    const uint64_t generation = ++saveGeneration_;
    // The data must be on the disk before a state file says it is there.
    if (!syncData()) {
        uiPrintLine("ERROR: partial info not saved: %s %s", metPath().c_str(), std::strerror(errno));
        return false;
    }
    step("save.synced");
    if (!writeStateFile()) return false;
    savedGeneration_ = generation;
    return true;
}

void PartialFile::saveSoon() {
    std::vector<std::string> paths;
    auto record = std::make_shared<FileMeta>();
    std::string path;
    uint64_t generation = 0;
    {
        Lock lock(fileMutex_);
        if (state_ != Active) return;
        // The record as it stands now lists only bytes handed to the system
        // before the sync below starts.
        paths = flushData();
        *record = stateRecord();
        path = metPath();
        generation = ++saveGeneration_;
    }
    // The job syncs without the lock, so a slow disk does not hold up other users of the file. It
    // reaches members through this, so the object must outlive the job.
    saver_.post([this, paths = std::move(paths), record, path = std::move(path), generation] {
        bool synced = true;
        for (const std::string& data : paths) synced = i4_sync_file(data.c_str()) && synced;
        const int syncError = errno;
        step("save.synced");
        Lock lock(fileMutex_);
        // Finished, cancelled or completing meanwhile, or a later save was
        // written: nothing to do.
        if (state_ != Active || savedGeneration_ > generation) return;
        if (!synced) {
            uiPrintLine("ERROR: partial info not saved: %s %s", path.c_str(), std::strerror(syncError));
            return;
        }
        if (writeRecord(path, *record)) savedGeneration_ = generation;
    });
}

// The jobs take fileMutex_, so a caller that waited here while holding it would keep them from
// finishing.
void PartialFile::waitForSaves() { saver_.drain(); }

bool PartialFile::writeStateFile() {
    FileMeta record = stateRecord();
    return writeRecord(metPath(), record);
}

// Called with fileMutex_ held. The new modification time goes into meta_ itself; everything else
// set here goes only into the copy.
FileMeta PartialFile::stateRecord() {
    i4_file_status_struct status;
    if (i4_get_status(dataPath_.c_str(), status)) meta_.setModTime(status.last_modified);
    FileMeta record(meta_);
    const auto transferred = static_cast<int32_t>(static_cast<uint32_t>(transferred_));
    record.setOrAddTagById(TAGID_PART_TRANS, &transferred);
    record.setOrAddTagById(TAGID_TEMP_FILE_NAME, tempFileName_.c_str());
    const auto priority = static_cast<int32_t>(owner_ ? owner_->priority() : 0);
    record.setOrAddTagById(TAGID_PRIORITY2, &priority);
    if (access_ != nullptr) record.setOrAddTag(kAccessTag, access_->getName(), TAG_STRING);
    if (!subDir_.empty()) record.setOrAddTag(kSubDirTag, subDir_.c_str(), TAG_STRING);
    if (const std::string agreed = crumbSetDigest(meta_); !agreed.empty())
        record.setOrAddTag(kAgreedTag, agreed.c_str(), TAG_STRING);
    if (checksHashes() && crumbs_ > 1) {
        const std::vector<uint8_t> standing = standingRecord();
        // The blob only points into standing, which has to live until the tag is set.
        const MetaBlob blob{static_cast<uint32_t>(standing.size()), standing.data()};
        record.setOrAddTag(kStandingTag, &blob, TAG_BLOB);
    }
    const int32_t stopped = owner_ && owner_->isStopped() ? 1 : 0;
    record.setOrAddTagById(TAGID_STATE, &stopped);
    // The part-split kind's part files note their times ("%dmod").
    for (uint32_t p = 0; p < partObjects_.size(); ++p) partObjects_[p]->addTags(record, p);
    {
        const std::vector<Gap> gaps = gaps_.gaps();
        // Indices run from 0 without a hole, as takeGapTags needs. The casts keep the low 32 bits
        // in a signed tag, the form integerValue turns back.
        for (uint32_t i = 0; i < gaps.size(); ++i) {
            const auto start = static_cast<int32_t>(static_cast<uint32_t>(gaps[i].start));
            const auto end = static_cast<int32_t>(static_cast<uint32_t>(gaps[i].end));
            record.addTag(MetaTag::makeTag(TAG_INT, gapTagName(TAGID_GAP_START, i).c_str(), &start));
            record.addTag(MetaTag::makeTag(TAG_INT, gapTagName(TAGID_GAP_END, i).c_str(), &end));
        }
    }
    return record;
}

bool PartialFile::writeRecord(const std::string& path, FileMeta& record) {
    i4_safe_file file(path.c_str(), I4_WRITE | I4_TRUNCATE);
    if (!file.isOpen()) {
        uiPrintLine("ERROR: partial info not saved: %s %s", path.c_str(), std::strerror(errno));
        return false;
    }
    // The version byte leads, as readStateRecord expects, and the && below skips the record when
    // that byte could not be written.
    bool ok = file.write_8(version_) == 1;
    try {
        ok = ok && record.toDisk(&file);
    } catch (const i4_err&) {
        ok = false;
    }
    if (!ok) file.discard();
    step("save.written");
    if (!file.close()) {
        uiPrintLine("ERROR: partial info not saved: %s %s", path.c_str(), "write failed");
        return false;
    }
    step("save.done");
    return true;
}
