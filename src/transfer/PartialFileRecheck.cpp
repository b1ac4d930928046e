// The bytes a download wrote after its last state file: a save that failed
// (no descriptor, a full disk) or a kill leaves an older state file whose
// gap list misses them. The parts whose files changed since that state file
// are checked against the hashes at load, or as soon as the hashes arrive,
// and every part or crumb that matches counts as received and verified.
#include <algorithm>

#include "core/hash/FileHash.h"
#include "core/ids/Hash128.h"
#include "i4min/memory/i4_byte_order.h"
#include "transfer/FilePart.h"
#include "transfer/PartialFile.h"
#include "transfer/PartialFileInternal.h"
#include "transfer/PartialFileOwner.h"

using partial_file_detail::Lock;

void PartialFile::noteUnsavedParts(bool dataChanged) {
    unsaved_.assign(parts_, false);
    if (!dataChanged) return;
    for (uint32_t p = 0; p < parts_; ++p)
        unsaved_[p] = partObjects_[p]->changed() && partObjects_[p]->storedLength() > 0;
}

bool PartialFile::recheckUnsavedParts() {
    Lock lock(fileMutex_);
    if (!hashesKnown_ || state_ != Active) return false;
    bool found = false;
    for (uint32_t p = 0; p < unsaved_.size() && p < parts_; ++p) {
        if (!unsaved_[p]) continue;
        unsaved_[p] = false;
        if (verifiedParts_.get(p) || !overlaps(partStart(p), partEnd(p))) continue;
        FilePart& part = *partObjects_[p];
        const uint64_t stored = part.storedLength();
        const Hash128* partHash = meta_.getPartHash(p);
        Hash128 digest;
        if (stored >= part.length() && partHash && part.hashAll(digest) && digest.equals(*partHash)) {
            fillRange(partStart(p), partEnd(p));
            markPartVerified(p);
            found = true;
            continue;
        }
        if (!meta_.holdsCrumbHashes()) continue;
        const uint32_t first = p * kCrumbsPerPart;
        const uint32_t last = std::min(first + kCrumbsPerPart, crumbs_);
        for (uint32_t c = first; c < last; ++c) {
            const uint64_t cs = uint64_t(c) * kCrumbSize, ce = std::min(cs + kCrumbSize, size_);
            if (ce > partStart(p) + stored || verifiedCrumbs_.get(c) || !overlaps(cs, ce)) continue;
            if (!part.hash(cs, ce, digest) || i4_load_le64(digest.data()) != meta_.getCrumbHash(c)) continue;
            fillRange(cs, ce);
            verifiedCrumbs_.set(c, true);
            if (owner_) owner_->gotCrumb(c);
            found = true;
        }
    }
    if (!found) return false;
    transferred_ = static_cast<int64_t>(size_ - missingBytesInRange(0, size_));
    registerShared();
    tellChange();
    return true;
}
