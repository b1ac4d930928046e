/*
 * Runs a download's data from arrival to verification: incoming bytes go to the part files, close
 * gaps, and are checked crumb by crumb and then as whole parts against the known hashes. Three
 * records must stay in step: gaps_ says what is missing, standings_ what is known of each crumb,
 * and partDigests_ holds part digests with an epoch that changes whenever bytes are reopened.
 * Bytes that fail a check pass through reopenQuietly, the one place here that turns present bytes
 * back into missing ones. Whole parts may be hashed on the PartHasher's thread, whose results are
 * applied only when takeHashedParts runs. State is guarded by fileMutex_, which nested calls lock
 * again.
 */
#include "transfer/partial/PartialFile.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>

#include "core/hash/FileHash.h"
#include "core/hash/MD4.h"
#include "core/lists/LL.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/RecordIO.h"
#include "core/records/TagIdTable.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_buffered_file.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/linux/i4_unix_file.h"
#include "i4min/file/i4_path.h"
#include "i4min/file/i4_safe_file.h"
#include "i4min/memory/i4_byte_order.h"
#include "share/store/AccessGateway.h"
#include "share/store/ShareMessages.h"
#include "transfer/partial/AsideFile.h"
#include "transfer/partial/FilePart.h"
#include "transfer/partial/FinishPartialMQM.h"
#include "transfer/partial/PartHasher.h"
#include "transfer/partial/PartialFileInternal.h"
#include "transfer/partial/PartialFileOwner.h"
#include "transfer/partial/PartialPaths.h"
#include "transfer/TransferSettings.h"

using partial_file_detail::Lock;
using partial_file_detail::openData;
using partial_file_detail::ull;

using partial_file_detail::kTextAt;
using partial_file_detail::kTextCorruptionFound;
using partial_file_detail::numbered;

namespace {

// One hook for the whole process, shared by all PartialFile objects; atomic, so that it can be set
// while another thread passes a step.
std::atomic<PartialFile::StepHook> stepHook{nullptr};

}  // namespace

// --- PartialFile ---------------------------------------------------------------------

PartialFile::PartialFile(PartialFileOwner* owner) : PartialFile(owner, kVersion) {}

PartialFile::PartialFile(PartialFileOwner* owner, uint8_t version)
    : asideClaim_(std::make_shared<AsideClaim>()),
      owner_(owner),
      version_(version),
      hasher_(std::make_unique<PartHasher>()) {}

// Background work stops before anything is torn down. The part objects go before dataFile_,
// because they hold a pointer to it.
PartialFile::~PartialFile() {
    saver_.stop();
    hasher_->stop();
    partObjects_.clear();
    delete dataFile_;
}

void PartialFile::setStepHook(StepHook hook) { stepHook.store(hook); }

void PartialFile::step(const char* name) {
    // The hook is loaded once, so a reset to null on another thread cannot slip in between the
    // test and the call.
    if (StepHook hook = stepHook.load()) hook(name);
}

HashedDownload* PartialFile::download() { return owner_; }

// The part number is widened before the multiplication, so the offset is computed in 64 bits.
uint64_t PartialFile::partStart(uint32_t part) const { return static_cast<uint64_t>(part) * kPartSize; }

// The last part ends with the file, usually short of a full part size. The part number must be
// below parts_; beyond it the end would lie before the start.
uint64_t PartialFile::partEnd(uint32_t part) const { return std::min(partStart(part) + kPartSize, size_); }

bool PartialFile::crumbVerified(uint32_t crumb) const {
    Lock lock(fileMutex_);
    return crumb < crumbs_ && standings_.verified(crumb);
}

bool PartialFile::partVerified(uint32_t part) const {
    Lock lock(fileMutex_);
    return part < parts_ && standings_.partVerified(part);
}

CrumbStanding PartialFile::crumbStanding(uint32_t crumb) const {
    Lock lock(fileMutex_);
    return standings_.at(crumb);
}

std::string PartialFile::tempDirectory() const { return theTransferSettings().tempDir(); }

// A target outside the incoming directory wins, then the sub-directory under it, then the incoming
// directory itself. setOwnIncoming sets at most one of the first two.
std::string PartialFile::incomingDirectory() const {
    if (!ownIncoming_.empty()) return ownIncoming_;
    const std::string incoming = theTransferSettings().incomingDir();
    return subDir_.empty() ? incoming : joinPath(incoming, subDir_);
}

std::string PartialFile::subDirectory() const { return subDir_; }

std::string PartialFile::metPath() const {
    // After a failed load the state file keeps the path it was found under, which need not match
    // tempFileName_.
    if (loadFailed_) return failedStatePath_;
    return joinPath(tempDirectory(), tempFileName_ + kMetSuffix);
}

void PartialFile::tellChange() {
    if (owner_) owner_->countChange();
}

void PartialFile::setNumber(uint32_t n) {
    n_ = n;
    tempFileName_ = std::to_string(n) + kPartSuffix;
}

// Recomputes the count from the gaps instead of adjusting it: a size of 100 with 30 bytes missing
// gives 70. write and reopenQuietly keep it current in small steps afterwards.
void PartialFile::countPresentBytes() {
    transferred_ = static_cast<int64_t>(size_ - gaps_.missingBytesInRange(0, size_));
}

void PartialFile::setState(uint32_t state) {
    Lock lock(fileMutex_);
    state_ = state;
}

void PartialFile::setOwnIncoming(const char* targetPath) {
    ownIncoming_.clear();
    subDir_.clear();
    if (targetPath == nullptr || *targetPath == '\0') return;
    std::string incoming = theTransferSettings().incomingDir();
    while (incoming.size() > 1 && incoming.back() == '/') incoming.pop_back();
    const std::string target = targetPath;
    // The character after the prefix must be a slash or the end: with /data/in as the incoming
    // directory, /data/in/a is inside, but /data/inbox is not.
    const bool inside = !incoming.empty() && target.compare(0, incoming.size(), incoming) == 0 &&
                        (target.size() == incoming.size() || target[incoming.size()] == '/');
    if (!inside) {
        ownIncoming_ = target;
        return;
    }
    // What is left is made relative: /data/in/a/b/ becomes a/b. When the check below refuses it,
    // both members stay empty and the plain incoming directory is used.
    std::string rest = target.substr(incoming.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (isSafeSubDirectory(rest))
        subDir_ = rest;
    else
        uiPrintLine("Refused sub-directory %s", rest.c_str());
}

std::string PartialFile::makeUniquePartName(const std::string& tempDir) {
    uint32_t n = 0;
    return ::makeUniquePartName(tempDir, n);
}

// Rebuilds everything that depends on the file's size. The caller must have set tempFileName_ and
// gaps_ already, since the data path is made from the one and the trust step at the end reads the
// other.
void PartialFile::initFromMeta(const FileMeta& meta) {
    meta_ = meta;
    dataPath_ = joinPath(tempDirectory(), tempFileName_);
    meta_.setPath(dataPath_.c_str());
    size_ = meta_.getSize();
    parts_ = static_cast<uint32_t>(::partCount(size_));
    crumbs_ = static_cast<uint32_t>(::crumbCount(size_));
    standings_.reset(crumbs_);
    disputeRetried_.assign(parts_, false);
    digests_.reset(size_);
    // Stopping also discards finished results, so no digest from an earlier layout can be matched
    // against the fresh epochs below.
    hasher_->stop();
    partDigests_.assign(parts_, PartDigest{});
    partObjects_.clear();
    for (uint32_t p = 0; p < parts_; ++p) partObjects_.push_back(makePart(p, meta_));
    hashesKnown_ = meta_.hasPartHashes();
    // The owner sets up its progress before any standing is restored, because restoring reports
    // crumbs and parts to it.
    if (owner_) owner_->initProgress(*this);
    trustUnchangedParts();
}

std::unique_ptr<FilePart> PartialFile::makePart(uint32_t part, FileMeta&) {
    return std::make_unique<FilePart>(partStart(part), partEnd(part), dataFile_);
}

// Spares unchanged parts a new hash by bringing back the standings saved with the state file.
// Nothing is restored while part hashes are unknown or hash checks are off.
void PartialFile::trustUnchangedParts() {
    const std::vector<CrumbStanding> recorded = recordedStandings();
    if (!checksHashes() || !hashesKnown_) return;
    bool marked = false;
    for (uint32_t p = 0; p < parts_; ++p)
        if (!partObjects_[p]->changed() && takeRecordedStandings(p, recorded, true)) marked = true;
    if (marked) registerShared();
}

// Returns true only when something became verified, which is what makes sharing worthwhile. With
// trustWhole false, a whole part is not accepted on the record alone and only its crumbs'
// standings are considered.
bool PartialFile::takeRecordedStandings(uint32_t part, const std::vector<CrumbStanding>& recorded, bool trustWhole) {
    if (standings_.partVerified(part)) return false;
    const uint32_t first = part * kCrumbsPerPart;
    // The last part may hold fewer crumbs than a full one, so the upper bound is clipped; the same
    // pair of lines recurs wherever a part's crumbs are walked.
    const uint32_t last = std::min(first + kCrumbsPerPart, crumbs_);
    // A record shorter than the file's crumb count reads as Unchecked beyond its end.
    const auto recordedAs = [&recorded](uint32_t c) {
        return c < recorded.size() ? recorded[c] : CrumbStanding::Unchecked;
    };
    if (!overlaps(partStart(part), partEnd(part))) {
        // A whole part: verified only when the state file says it was
        // (without its standings, as an earlier version's, it is hashed
        // again: it may have been whole and not yet verified when saved).
        bool verified = first < last;
        for (uint32_t c = first; c < last && verified; ++c) verified = recordedAs(c) == CrumbStanding::Verified;
        if (verified && trustWhole) {
            markPartVerified(part);
            return true;
        }
    }
    bool marked = false;
    for (uint32_t c = first; c < last; ++c) {
        const uint64_t cs = uint64_t(c) * kCrumbSize, ce = std::min(cs + kCrumbSize, size_);
        // A standing that is already set is not overwritten, and a crumb with missing bytes cannot
        // take one.
        if (standings_.at(c) != CrumbStanding::Unchecked || overlaps(cs, ce)) continue;
        // What a set said of the crumb stands again (a Matched crumb is
        // verified); a crumb verified by its part alone, in a part not whole
        // now, waits for the part again.
        const CrumbStanding s = recordedAs(c);
        if (!CrumbStandings::checkedBySet(s)) continue;
        standings_.restore(c, s);
        if (CrumbStandings::verified(s)) {
            if (owner_) owner_->gotCrumb(c);
            marked = true;
        }
    }
    return marked;
}

// Layout: 16 bytes identifying the crumb hash set, then the standings. recordedStandings splits
// the record at the same offset, so the two must change together.
std::vector<uint8_t> PartialFile::standingRecord() const {
    std::vector<uint8_t> blob = heldSetBytes(meta_);
    const std::vector<uint8_t> standings = standings_.record();
    blob.insert(blob.end(), standings.begin(), standings.end());
    return blob;
}

std::vector<uint8_t> PartialFile::heldSetBytes(const FileMeta& meta) {
    // The bytes stay zero when crumbSetHash yields no digest.
    std::vector<uint8_t> bytes(16, 0);
    Hash128 digest;
    if (crumbSetHash(meta, digest)) std::copy(digest.data(), digest.data() + 16, bytes.begin());
    return bytes;
}

std::vector<CrumbStanding> PartialFile::recordedStandings() const {
    if (standingAtLoad_.size() < 16) return {};
    std::vector<CrumbStanding> recorded =
        CrumbStandings::read(standingAtLoad_.data() + 16, standingAtLoad_.size() - 16, crumbs_);
    if (recorded.empty()) return {};
    // What a set said stands only while that set is held.
    const std::vector<uint8_t> held = heldSetBytes(meta_);
    // Equal bytes are not enough: a crumb hash set must also be held now, or what a set once said
    // has nothing to rest on.
    const bool sameSet = std::equal(held.begin(), held.end(), standingAtLoad_.begin()) && meta_.holdsCrumbHashes();
    if (!sameSet)
        for (CrumbStanding& s : recorded)
            if (CrumbStandings::checkedBySet(s)) s = CrumbStanding::Unchecked;
    return recorded;
}

// The order matters. The name is chosen before initFromMeta builds the data path from it, the
// single gap over the whole file exists before standings are considered, and the state is saved
// only once the data file is open. A refusal on the way returns false with nothing saved.
bool PartialFile::create(const FileMeta& meta, const char* targetPath, AccessInterface* access) {
    Lock lock(fileMutex_);
    const uint64_t size = meta.getSize();
    if (size == 0 || size > kMaxSize) {
        uiPrintLine("Refused download of %llu bytes: sizes of 1 byte to 4 GiB - 1 are supported", ull(size));
        return false;
    }
    setOwnIncoming(targetPath);
    access_ = access;
    accessName_ = access ? access->getName() : "";
    if (!placeNewDownload(meta)) return false;
    gaps_.clear();
    gaps_.appendGap(0, size);
    initFromMeta(meta);
    if (!openNewDownload()) return false;
    registerShared();
    // From here on the download survives a restart.
    save();
    return true;
}

bool PartialFile::placeNewDownload(const FileMeta&) {
    const std::string temp = tempDirectory();
    // The directory has to exist before a free name can be looked for in it; makeUniquePartName
    // also sets n_.
    i4_make_path(temp.c_str());
    tempFileName_ = ::makeUniquePartName(temp, n_);
    return true;
}

bool PartialFile::openNewDownload() {
    dataFile_ = openData(dataPath_.c_str(), I4_READ | I4_WRITE | I4_TRUNCATE);
    if (dataFile_ == nullptr) {
        uiPrintLine("%s %s", dataPath_.c_str(), stringTable().lookupCStr("couldntOpen", "Couldn't be opened."));
        return false;
    }
    // The part objects were made before this file was opened, so they are handed the new pointer
    // now.
    for (auto& part : partObjects_) part->setSharedFile(dataFile_);
    dataFileSize_ = 0;
    return true;
}


// Deletes the state file and its backup. The path is worked out once, so both names belong to the
// same download.
void PartialFile::removeStateFiles() {
    const std::string met = metPath();
    i4_unlink(met.c_str());
    i4_unlink((met + kBakSuffix).c_str());
    endAside();
}

void PartialFile::dropFinishedState() {
    // Nothing was missing and the data has gone: the file was moved out
    // before its state files could be deleted.
    removeStateFiles();
}

void PartialFile::close() {
    Lock lock(fileMutex_);
    // The parts let go of the shared file before it is deleted; otherwise they would keep a
    // dangling pointer.
    for (auto& part : partObjects_) {
        part->closeFile();
        part->setSharedFile(nullptr);
    }
    delete dataFile_;
    dataFile_ = nullptr;
}

void PartialFile::cancel() {
    Lock lock(fileMutex_);
    // The hasher is stopped before the files go, so it neither reads data being deleted nor leaves
    // a result behind. The state changes next, which makes later writes and reads turn away, and
    // close() comes before the unlinking.
    hasher_->stop();
    state_ = Cancelled;
    close();
    deleteFiles();
    if (access_ != nullptr) postTransferMessage(new DownloadCancelledMQM(access_->getGateway(), meta_));
}

void PartialFile::deleteFiles() {
    // A failed load deletes only the data beside its state file: a name
    // elsewhere may be another download's.
    if (!dataPath_.empty() && (!loadFailed_ || sameDirectory(directoryOf(dataPath_), directoryOf(metPath()))))
        i4_unlink(dataPath_.c_str());
    removeStateFiles();
}

// --- writing -------------------------------------------------------------------------

bool PartialFile::write(const void* data, uint64_t start, uint64_t end) {
    Lock lock(fileMutex_);
    // The return value says whether bytes are still missing. Input that is ignored, such as an
    // empty range or one past the end, also answers true.
    if (state_ != Active || end <= start || end > size_ || data == nullptr) return true;
    // Done before the gaps are read: a part the hasher found wrong is reopened here, and this
    // block may then supply some of its bytes.
    takeHashedParts();
    // Only the bytes still missing are written: verified data stays.
    GapList pieces;
    // For a block [100, 200) with only [120, 150) missing, one piece of 30 bytes is written, taken
    // from offset 20 of the data. The pieces are a snapshot, so checks that change gaps_ on the
    // way do not disturb the loop.
    gaps_.collectGapsInRange(start, end, pieces);
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (const Gap& piece : pieces.gaps()) {
        uint64_t s = piece.start;
        while (s < piece.end) {
            const auto p = static_cast<uint32_t>(s / kPartSize);
            // A piece that crosses a part border is cut there, because each part object writes its
            // own range.
            const uint64_t e = std::min(piece.end, partEnd(p));
            if (p >= partObjects_.size()) {
                uiPrintLine("NULL parts: %u", p);
                return !gaps_.isComplete();
            }
            // A failed write leaves the gap open, so the bytes are simply asked for again. After a
            // good one, the digests and gaps are brought up to date before afterWrite, which
            // decides from the gaps what is whole.
            if (partObjects_[p]->write(bytes + (s - start), s, e - s)) {
                digests_.wrote(bytes + (s - start), s, e - s);
                gaps_.fillRange(s, e);
                transferred_ += static_cast<int64_t>(e - s);
                if (e > dataFileSize_) dataFileSize_ = e;
                afterWrite(p, s, e);
            }
            s = e;
        }
    }
    return !gaps_.isComplete();
}

// Checks whatever the new bytes completed, first crumbs and then the part. It expects a non-empty
// range within a single part, as write passes it.
void PartialFile::afterWrite(uint32_t part, uint64_t start, uint64_t end) {
    if (!checksHashes()) return;
    if (meta_.hasCrumbHashes()) {
        bool any = false;
        const auto first = static_cast<uint32_t>(start / kCrumbSize);
        // The end is exclusive, so the last byte is end - 1; without the minus one, a range that
        // ends on a crumb border would include the next crumb.
        const auto last = static_cast<uint32_t>((end - 1) / kCrumbSize);
        for (uint32_t c = first; c <= last; ++c)
            if (validateCrumb(part, c)) any = true;
        if (any) registerShared();
    }
    // The gaps are asked again after the crumb checks, since a refused crumb has just been
    // reopened and the part is then no longer whole.
    if (standings_.partVerified(part) || overlaps(partStart(part), partEnd(part))) return;
    if (theTransferSettings().bufferFiles) partObjects_[part]->sync();
    // The part is whole: checked at once when its digest was taken as it
    // was written, else hashed from the disk on the hasher's thread (the
    // writes go on meanwhile; the part is not shared before it is verified).
    // Either way its bytes start on their way to the disk.
    if (partDigestAtHand(part)) {
        if (verifyPart(part)) registerShared();
        // A failed check may have reopened bytes, in which case there is no whole part to write
        // back.
        if (!overlaps(partStart(part), partEnd(part))) hashPartLater(part, false);
        return;
    }
    // Without a part hash the digest is kept: a hash set that arrives later
    // verifies the part with it, and a whole file checks its part digests
    // against the file hash.
    hashPartLater(part, true);
}

bool PartialFile::partDigestAtHand(uint32_t part) {
    // The digest is kept once taken, so later checks need no reading. reopenQuietly clears the
    // known flag when the part's bytes change.
    PartDigest& known = partDigests_[part];
    if (known.known) return true;
    if (!digests_.takePart(part, known.digest)) return false;
    known.known = true;
    return true;
}

void PartialFile::makeHashJob(uint32_t part, PartHashJob& job) {
    const FilePart& file = *partObjects_[part];
    job.part = part;
    // The epoch goes out with the job and comes back with its result, which is how a digest of
    // replaced bytes is recognised.
    job.epoch = partDigests_[part].epoch;
    job.path = file.path().empty() ? dataPath_ : file.path();
    job.fileBase = file.fileBase();
    // The job starts as a full hash from the part's first byte with a fresh digest. hashPartLater
    // then lets resumePart move it forward, and the job is valid even when that has nothing to
    // offer.
    job.start = job.from = partStart(part);
    job.end = partEnd(part);
    md4Begin(job.running);
}

void PartialFile::hashPartLater(uint32_t part, bool hash) {
    PartDigest& known = partDigests_[part];
    // One job per content of the part: with the epoch at 3 and queued at 3 nothing is added, while
    // a reopening raises the epoch to 4 and allows the next job.
    if (known.queued == known.epoch) return;
    known.queued = known.epoch;
    PartHashJob job;
    makeHashJob(part, job);
    // The digest of the bytes written in order goes on where it stopped.
    digests_.resumePart(part, job.running, job.from);
    job.hash = hash;
    hasher_->add(std::move(job));
}

// Applies finished background results on the caller's thread. The first test avoids taking
// fileMutex_ when there is nothing to do.
void PartialFile::takeHashedParts() {
    if (!hasher_->hasResults()) return;
    Lock lock(fileMutex_);
    bool any = false;
    for (const PartHashResult& result : hasher_->takeResults()) {
        const uint32_t p = result.part;
        if (p >= parts_) continue;
        PartDigest& known = partDigests_[p];
        // Bytes reopened since the job was queued: its digest is stale.
        if (result.epoch != known.epoch || overlaps(partStart(p), partEnd(p))) continue;
        // Marks the part as having no job on its way, so the same content may be queued again.
        known.queued = UINT64_MAX;
        if (result.ok) {
            known.digest = result.digest;
            known.known = true;
        }
        // A part the hasher could not read is hashed here once more, and
        // reopened when that fails too.
        if (state_ == Active && !standings_.partVerified(p) && meta_.getPartHash(p) != nullptr && verifyPart(p))
            any = true;
    }
    if (any) registerShared();
}

// Returns true when the crumb may count towards sharing, and false when it is incomplete, already
// judged, without a hash to check against, or not accepted. Depending on who sent the bytes, a
// mismatch either reopens the crumb or is only recorded.
bool PartialFile::validateCrumb(uint32_t part, uint32_t crumb) {
    Lock lock(fileMutex_);
    if (crumb >= crumbs_ || part >= parts_) return false;
    const uint64_t cs = crumb * kCrumbSize, ce = std::min(cs + kCrumbSize, size_);
    if (standings_.at(crumb) != CrumbStanding::Unchecked || overlaps(cs, ce)) return false;
    if (size_ <= kCrumbSize) return true;
    if (!meta_.holdsCrumbHashes()) return false;
    Hash128 digest;
    // Failing to read the bytes is treated as not having them: the crumb is reopened and the owner
    // starts it anew.
    if (!crumbDigest(crumb, cs, ce, digest)) {
        uiPrintLine("Error validating crumb: %s (%llu-%llu)", meta_.getName(), ull(cs), ull(ce));
        reopenRange(cs, ce);
        if (owner_) owner_->resetCrumb(crumb);
        return false;
    }
    // A crumb hash is 64 bits, so only the first eight bytes of the MD4 digest are compared, read
    // as little-endian.
    const bool match = i4_load_le64(digest.data()) == meta_.getCrumbHash(crumb);
    // Asked before gotCrumb: the writers of a verified crumb are forgotten.
    const SetWord word = owner_ != nullptr ? owner_->setWordOf(crumb) : SetWord::Others;
    // AllSent can only have come from an owner, so owner_ needs no null test in this branch.
    if (!match && word == SetWord::AllSent) {
        // Its writers' own set refuses their bytes.
        owner_->crumbRefused(crumb);
        reopenRange(cs, ce);
        owner_->resetCrumb(crumb);
        return false;
    }
    // Any other outcome is recorded as a standing and the bytes stay. A standing that does not
    // count as verified leaves the decision to the part hash.
    if (!CrumbStandings::verified(standings_.checked(crumb, match, word))) return false;
    if (owner_) owner_->gotCrumb(crumb);
    return true;
}

void PartialFile::markPartVerified(uint32_t part) {
    disputeRetried_[part] = false;
    if (owner_) owner_->partVerified(part);
    const uint32_t first = part * kCrumbsPerPart;
    const uint32_t last = std::min(first + kCrumbsPerPart, crumbs_);
    // The crumbs not yet verified are noted before the standings change, so that gotCrumb is
    // called only for those and not twice for crumbs reported earlier.
    std::vector<uint32_t> newly;
    for (uint32_t c = first; c < last; ++c)
        if (!standings_.verified(c)) newly.push_back(c);
    standings_.partVerifiedNow(first, last);
    if (owner_)
        for (const uint32_t c : newly) owner_->gotCrumb(c);
}

void PartialFile::clearPartVerification(uint32_t part) {
    disputeRetried_[part] = false;
    const uint32_t first = part * kCrumbsPerPart;
    const uint32_t last = std::min(first + kCrumbsPerPart, crumbs_);
    // Done explicitly because reopenQuietly clears only standings that came from a hash set; a
    // verdict given by the part itself would survive it.
    for (uint32_t c = first; c < last; ++c) standings_.unchecked(c);
    reopenRange(partStart(part), partEnd(part));
    for (uint32_t c = first; c < last; ++c)
        if (owner_) owner_->resetCrumb(c);
}

// Tries the cheapest way first: a digest completed while the bytes were written, then one that was
// begun and needs only the rest read, and last a full read of the crumb.
bool PartialFile::crumbDigest(uint32_t crumb, uint64_t start, uint64_t end, Hash128& out) {
    if (digests_.takeCrumb(crumb, out)) return true;
    FilePart& part = *partObjects_[crumb / kCrumbsPerPart];
    MD4Context running;
    uint64_t from = 0;
    if (!digests_.resumeCrumb(crumb, running, from)) return part.hash(start, end, out);
    if (!part.hashInto(running, from, end)) return false;
    md4Final(running, out);
    return true;
}

bool PartialFile::hashRange(uint64_t start, uint64_t end, Hash128& out) {
    Lock lock(fileMutex_);
    if (end <= start || end > size_ || state_ != Active) return false;
    const auto part = static_cast<uint32_t>(start / kPartSize);
    // The range must lie within one part, since a single part object does the reading.
    if (part >= partObjects_.size() || end > partEnd(part)) return false;
    return partObjects_[part]->hash(start, end, out);
}

// Lets a caller compare the value before and after an operation to learn whether the part's bytes
// were reopened meanwhile. An unknown part answers 0.
uint64_t PartialFile::partEpoch(uint32_t part) const {
    Lock lock(fileMutex_);
    return part < partDigests_.size() ? partDigests_[part].epoch : 0;
}

// Gives the digest of a whole part, reading as little as possible: a kept digest needs no reading,
// a partly run one only the remainder, otherwise the part is read from its start. The caller
// checks the part number and that nothing is missing.
bool PartialFile::partDigest(uint32_t part, Hash128& out) {
    PartDigest& known = partDigests_[part];
    if (!partDigestAtHand(part)) {
        FilePart& file = *partObjects_[part];
        MD4Context running;
        uint64_t from = 0;
        if (!digests_.resumePart(part, running, from)) {
            md4Begin(running);
            from = file.start();
        }
        if (!file.hashInto(running, from, file.end())) return false;
        md4Final(running, known.digest);
        known.known = true;
    }
    out = known.digest;
    return true;
}

void PartialFile::finishBackgroundHashing() {
    // Waiting comes first, so that the results of every job queued so far are there to be applied.
    hasher_->waitIdle();
    takeHashedParts();
}

// Judges a whole part by its part hash, which outranks what crumb hashes said. Without a part hash
// it answers false and changes nothing. A match verifies all crumbs of the part; a failure reopens
// either the doubtful crumbs or the whole part, so false may mean that gaps have grown.
bool PartialFile::verifyPart(uint32_t part) {
    Lock lock(fileMutex_);
    if (part >= parts_) return false;
    const Hash128* expected = meta_.getPartHash(part);
    if (expected == nullptr) return false;
    const uint32_t first = part * kCrumbsPerPart;
    const uint32_t last = std::min(first + kCrumbsPerPart, crumbs_);
    Hash128 digest;
    const bool hashed = partDigest(part, digest);
    if (hashed && digest.equals(*expected)) {
        // Read before markPartVerified, which replaces these standings.
        const bool disputed = standings_.any(first, last, CrumbStanding::Disputed);
        // Verified first: what the wrong hashes passed elsewhere goes.
        markPartVerified(part);
        if (disputed) {
            uiPrintLine("%s: crumb hashes disagree with a verified part; dropped", meta_.getName());
            dropWrongCrumbHashes(false);
        }
        return true;
    }
    // Where the set held disagrees, or only its own senders' word is with
    // the bytes, they go back first (should the set be right, the part
    // verifies once they come right); the next failure on the same set
    // sends the whole part back.
    const bool unvouchedOnly =
        hashed && !disputeRetried_[part] && standings_.any(first, last, CrumbStanding::Disputed);
    // The part hash says only that something in the part is wrong: every
    // writer of it is a suspect (told while the bytes are still there).
    if (hashed && owner_) owner_->partFailed(part, unvouchedOnly);
    // Every crumb matched the set, yet the part hash refuses the same bytes, so the two contradict
    // each other. The crumb hashes are the ones given up, and the owner is told they were
    // poisoned.
    if (hashed && meta_.holdsCrumbHashes() && size_ > kCrumbSize && standings_.allMatchedSet(first, last)) {
        uiPrintLine("%s: part %u failed though its crumbs matched the crumb hashes; they are dropped", meta_.getName(),
                    part);
        dropWrongCrumbHashes(true);
    }
    if (unvouchedOnly) {
        // Allows one partial retry. The next failure takes the full path below, and the flag is
        // cleared when the part verifies or is sent back whole.
        disputeRetried_[part] = true;
        refetchUnvouched(part);
        return false;
    }
    // Bytes that do not match, or that the file does not hold, are missing.
    clearPartVerification(part);
    return false;
}

void PartialFile::refetchUnvouched(uint32_t part) {
    // Announced once for the whole part; the crumbs are then reopened quietly, so there is not a
    // line for each.
    sayCorruption(partStart(part), partEnd(part));
    const uint32_t first = part * kCrumbsPerPart;
    const uint32_t last = std::min(first + kCrumbsPerPart, crumbs_);
    for (uint32_t c = first; c < last; ++c) {
        // Read before the reopening, which sets the standing back to unchecked.
        const CrumbStanding standing = standings_.at(c);
        if (standing != CrumbStanding::Disputed && standing != CrumbStanding::OwnSet) continue;
        reopenQuietly(c * kCrumbSize, std::min((c + 1) * kCrumbSize, size_));
        if (owner_) owner_->resetCrumb(c);
    }
}

void PartialFile::dropWrongCrumbHashes(bool poisoned) {
    const HashSpan<uint64_t> held = meta_.crumbHashes();
    // Copied before the hashes are dropped, because the span only points into what meta_ holds and
    // the owner still needs the values at the end.
    const std::vector<uint64_t> wrongSet(held.data(), held.data() + held.size());
    meta_.dropCrumbHashes();
    // What the wrong hashes passed in parts not verified is not verified.
    // Bytes that only their own senders' word was with (OwnSet) are fetched
    // again; others' bytes stay for their part hash to judge, as do the
    // bytes they disputed (a part that fails goes back whole).
    for (uint32_t c = 0; c < crumbs_; ++c) {
        const CrumbStanding s = standings_.at(c);
        if (!CrumbStandings::matchedSet(s)) continue;
        // The standing is cleared for each crumb that matched the wrong set, but s keeps the old
        // value for the decision below.
        standings_.unchecked(c);
        if (s != CrumbStanding::OwnSet) continue;
        reopenQuietly(c * kCrumbSize, std::min((c + 1) * kCrumbSize, size_));
        if (owner_) owner_->resetCrumb(c);
    }
    forgetCrumbChecks();
    if (owner_) owner_->crumbHashesWrong(wrongSet, poisoned);
}

// Reopens only the bytes inside the range, cut at crumb borders, and leaves verified crumbs alone.
// If crumbs were 10 bytes long, [5, 25) would be looked at as [5, 10), [10, 20) and [20, 25).
void PartialFile::dropUnverified(uint64_t start, uint64_t end) {
    Lock lock(fileMutex_);
    end = std::min(end, size_);
    for (uint64_t s = start; s < end;) {
        const uint64_t crumb = s / kCrumbSize;
        const uint64_t e = std::min(end, (crumb + 1) * kCrumbSize);
        if (!standings_.verified(static_cast<uint32_t>(crumb))) reopenQuietly(s, e);
        s = e;
    }
}

// For bytes found to be bad: it notes and prints the corruption, then reopens. Use reopenQuietly
// where the message was already given or nothing is corrupt.
void PartialFile::reopenRange(uint64_t start, uint64_t end) {
    if (end <= start) return;
    Lock lock(fileMutex_);
    sayCorruption(start, end);
    reopenQuietly(start, end);
}

void PartialFile::sayCorruption(uint64_t start, uint64_t end) {
    // Stays set until setCrumbHashes has read a new hash set.
    corruptionSeen_ = true;
    uiPrintLine("%s %s %s %llu-%llu", numbered(kTextCorruptionFound), meta_.getName(), numbered(kTextAt), ull(start),
                ull(end));
}

// Makes a range missing again and withdraws what was concluded from its bytes: running digests,
// set-based standings and part digests. Telling the owner about the crumbs is left to the caller.
void PartialFile::reopenQuietly(uint64_t start, uint64_t end) {
    if (end <= start) return;
    Lock lock(fileMutex_);
    ownHashesRefused_ = false;
    // Must be worked out before addRange. In a range of 100 bytes with 30 already missing, only 70
    // are taken off, and reopening the same range twice takes off nothing the second time.
    const uint64_t present = (end - start) - missingBytesInRange(start, end);
    transferred_ -= static_cast<int64_t>(present);
    digests_.forget(start, end);
    // What a set said of the crumbs no longer holds (a part's verdict
    // stays until clearPartVerification).
    for (uint64_t c = start / kCrumbSize; c < crumbs_ && c * kCrumbSize < end; ++c)
        if (CrumbStandings::checkedBySet(standings_.at(static_cast<uint32_t>(c))))
            standings_.unchecked(static_cast<uint32_t>(c));
    const auto firstPart = static_cast<uint32_t>(start / kPartSize);
    const auto lastPart = static_cast<uint32_t>((end - 1) / kPartSize);
    for (uint32_t p = firstPart; p <= lastPart && p < partDigests_.size(); ++p) {
        // A hash job still under way carries the old epoch, so its result will be ignored.
        ++partDigests_[p].epoch;
        partDigests_[p].known = false;
    }
    gaps_.addRange(start, end);
    tellChange();
}

// Checks whatever is whole but not yet verified, for instance after hashes have arrived. The
// answer is 0 when data could not be synced or opened, and 1 otherwise, including when there was
// nothing it could check; a hash mismatch does not make it 0.
uint8_t PartialFile::checkAllParts() {
    Lock lock(fileMutex_);
    if (!checksHashes() || !hashesKnown_ || state_ != Active) return 1;
    bool any = recheckUnsavedParts();
    bool readable = true;
    for (uint32_t p = 0; p < parts_; ++p) {
        if (standings_.partVerified(p)) continue;
        // A failed sync only changes the answer; the part is still checked.
        if (!partObjects_[p]->sync()) readable = false;
        if (overlaps(partStart(p), partEnd(p))) {
            // A part with gaps cannot be judged as a whole, but its complete crumbs can.
            if (!meta_.hasCrumbHashes()) continue;
            const uint32_t first = p * kCrumbsPerPart;
            const uint32_t last = std::min(first + kCrumbsPerPart, crumbs_);
            for (uint32_t c = first; c < last; ++c)
                if (validateCrumb(p, c)) any = true;
        } else if (verifyPart(p)) {
            any = true;
        }
    }
    if (dataFile_ == nullptr && version_ == kVersion) readable = false;
    if (any) registerShared();
    return readable ? 1 : 0;
}

bool PartialFile::setCrumbHashes(i4_file* stream, const CrumbSetCheck& accept, bool* tookCrumbs) {
    Lock lock(fileMutex_);
    if (tookCrumbs != nullptr) *tookCrumbs = false;
    // Both facts are noted before readHashSet changes meta_, because the code below needs to know
    // what this stream added.
    const bool held = meta_.holdsCrumbHashes();
    const bool knewHashes = hashesKnown_;
    bool took = false;
    const bool read = meta_.readHashSet(stream);
    if (!held && meta_.holdsCrumbHashes()) {
        // Crumb hashes cannot be checked against the file hash: those of a
        // set whose part hashes were wrong are not taken, nor a set refused.
        const HashSpan<uint64_t> taken = meta_.crumbHashes();
        // readHashSet can fail and still have stored crumb hashes, so they are dropped in that
        // case too. The caller's accept test is optional; a set that was held before the call is
        // not put to it.
        if (!read || (accept && !accept(std::vector<uint64_t>(taken.data(), taken.data() + taken.size())))) {
            meta_.dropCrumbHashes();
        } else {
            // Earlier verdicts came from no set or another one, so they are forgotten before
            // checkAllParts applies the new hashes.
            forgetCrumbChecks();
            took = true;
            if (tookCrumbs != nullptr) *tookCrumbs = true;
        }
    }
    if (!read) return false;
    corruptionSeen_ = false;
    hashesKnown_ = true;
    // A set that brings nothing new (the part hashes known, its crumb
    // hashes not taken) checks nothing again: every part would be synced.
    if (!knewHashes || took) checkAllParts();
    return true;
}

bool PartialFile::setPartHashes(i4_file* stream) {
    Lock lock(fileMutex_);
    if (!meta_.readPartHashes(stream)) return false;
    hashesKnown_ = true;
    checkAllParts();
    return true;
}

void PartialFile::registerShared() {
    Lock lock(fileMutex_);
    // Posts at most once: callers may ask after each verified crumb, and only the first call gets
    // through until reregisterShared clears the flag.
    if (shared_ || access_ == nullptr || loadFailed_) return;
    postTransferMessage(new SharePartialMQM(meta_, access_));
    shared_ = true;
}

void PartialFile::reregisterShared() {
    Lock lock(fileMutex_);
    shared_ = false;
    registerShared();
}

bool PartialFile::readyToComplete() const {
    Lock lock(fileMutex_);
    // Having all bytes is not enough; each part must also be verified, so a completed file with a
    // check still pending is held back.
    if (state_ != Active || !isComplete()) return false;
    // A one-part file too: its part hash is the file hash, and its bytes may
    // be whole before the hasher has checked them (junk among them).
    for (uint32_t p = 0; p < parts_; ++p)
        if (!standings_.partVerified(p)) return false;
    return true;
}

bool PartialFile::peerHasNeededPart(const boolarray& map) const {
    Lock lock(fileMutex_);
    // The map needs one entry per crumb of this file. A map of another length cannot be lined up
    // and counts as no match.
    if (crumbs_ == 0 || map.count() != crumbs_) return false;
    // Asks for verified, not merely present: a crumb whose bytes are here but unproven still
    // counts as needed.
    for (uint32_t c = 0; c < crumbs_; ++c)
        if (!standings_.verified(c) && map.get(c)) return true;
    return false;
}

// The mirror of peerHasNeededPart: only verified crumbs count as something to offer.
bool PartialFile::weHavePartPeerLacks(const boolarray& map) const {
    Lock lock(fileMutex_);
    if (crumbs_ == 0 || map.count() != crumbs_) return false;
    for (uint32_t c = 0; c < crumbs_; ++c)
        if (standings_.verified(c) && !map.get(c)) return true;
    return false;
}

// --- upload reads -----------------------------------------------------------------------

std::string PartialFile::completedPath() const {
    Lock lock(fileMutex_);
    return completedPath_;
}

int PartialFile::readForUpload(void* buffer, uint64_t start, uint64_t end) {
    if (end <= start) return ReadNothing;
    Lock lock(fileMutex_);
    // These three states are returned as the result itself, so the caller can tell why there is no
    // data; other refusals answer ReadNothing.
    if (state_ == Reserved || state_ == Completed || state_ == Cancelled) return static_cast<int>(state_);
    // One missing byte anywhere in the range refuses the whole request; there are no partial
    // answers.
    if (end > size_ || overlaps(start, end)) return ReadNothing;
    auto* out = static_cast<unsigned char*>(buffer);
    uint64_t s = start;
    while (s < end) {
        const auto p = static_cast<uint32_t>(s / kPartSize);
        if (p >= partObjects_.size()) return ReadNothing;
        // Reads are cut at part borders as in write. When a later part fails, the buffer may
        // already be partly filled, so its contents count only with ReadOk.
        const uint64_t e = std::min(end, partEnd(p));
        if (!partObjects_[p]->read(out + (s - start), s, e - s)) return ReadNothing;
        s = e;
    }
    return ReadOk;
}
