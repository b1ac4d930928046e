// The bytes a download wrote after its last state file: a save that failed
// (no descriptor, a full disk) or a kill leaves an older state file whose
// gap list misses them. The parts whose files changed since that state file
// are checked against the hashes at load, or as soon as the hashes arrive:
// every part or crumb that matches counts as received, a part as verified,
// a crumb as the crumb-hash set held and its writers' word say
// (CrumbStandings).
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "core/hash/FileHash.h"
#include "core/ids/Hash128.h"
#include "i4min/memory/i4_byte_order.h"
#include "transfer/partial/FilePart.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/partial/PartialFileInternal.h"
#include "transfer/partial/PartialFileOwner.h"

using partial_file_detail::Lock;

namespace {

// A file's modification time in nanoseconds; 0 when it has none.
int64_t modifiedNs(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

void PartialFile::noteUnsavedParts(const char* metPath) {
    // A save syncs the data before it writes the state file, so data
    // written later is not older than the state file. File times move in
    // coarse ticks: data written in the tick of the save has the state
    // file's own time and is checked too (a part hashed for nothing at
    // worst). The ".bak" is a copy made at a later save: its time tells
    // nothing.
    const int64_t saved = loadingBackup_ || metPath == nullptr ? 0 : modifiedNs(metPath);
    unsaved_.assign(parts_, false);
    for (uint32_t p = 0; p < parts_; ++p) {
        FilePart& part = *partObjects_[p];
        const std::string& path = part.path().empty() ? dataPath_ : part.path();
        unsaved_[p] = part.storedLength() > 0 && (saved == 0 || modifiedNs(path) >= saved);
    }
}

bool PartialFile::recheckUnsavedParts() {
    Lock lock(fileMutex_);
    if (!hashesKnown_ || state_ != Active) return false;
    bool found = false;
    for (uint32_t p = 0; p < unsaved_.size() && p < parts_; ++p) {
        if (!unsaved_[p]) continue;
        unsaved_[p] = false;
        if (standings_.partVerified(p) || !overlaps(partStart(p), partEnd(p))) continue;
        FilePart& part = *partObjects_[p];
        const uint64_t stored = part.storedLength();
        const Hash128* partHash = meta_.getPartHash(p);
        Hash128 digest;
        if (stored >= part.length() && partHash && part.hashAll(digest) && digest.equals(*partHash)) {
            gaps_.fillRange(partStart(p), partEnd(p));
            markPartVerified(p);
            found = true;
            continue;
        }
        if (!meta_.holdsCrumbHashes()) continue;
        const uint32_t first = p * kCrumbsPerPart;
        const uint32_t last = std::min(first + kCrumbsPerPart, crumbs_);
        for (uint32_t c = first; c < last; ++c) {
            const uint64_t cs = uint64_t(c) * kCrumbSize, ce = std::min(cs + kCrumbSize, size_);
            if (ce > partStart(p) + stored || standings_.at(c) != CrumbStanding::Unchecked || !overlaps(cs, ce))
                continue;
            if (!part.hash(cs, ce, digest) || i4_load_le64(digest.data()) != meta_.getCrumbHash(c)) continue;
            // Who wrote these bytes is not known now: they may be the set's
            // own senders', so the set alone verifies them only when the
            // owner can tell otherwise.
            gaps_.fillRange(cs, ce);
            const SetWord word = owner_ != nullptr ? owner_->setWordOf(c) : SetWord::Others;
            if (CrumbStandings::verified(standings_.checked(c, true, word)) && owner_) owner_->gotCrumb(c);
            found = true;
        }
    }
    if (!found) return false;
    countPresentBytes();
    registerShared();
    tellChange();
    return true;
}

void PartialFile::takeStandingsOfSavedParts() {
    if (version_ != kVersion || !checksHashes() || !hashesKnown_) return;
    const std::vector<CrumbStanding> recorded = recordedStandings();
    if (recorded.empty()) return;
    bool marked = false;
    for (uint32_t p = 0; p < parts_ && p < unsaved_.size(); ++p)
        if (!unsaved_[p] && partObjects_[p]->storedLength() > 0 && takeRecordedStandings(p, recorded, false))
            marked = true;
    if (marked) registerShared();
}
