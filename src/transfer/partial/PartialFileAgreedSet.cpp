// Crumb hashes that agree with the parts verified: the only ones a download
// holds, and the only ones the state file keeps (marked with kAgreedTag).
// They help the part hashes find bad crumbs; what one part shows of them
// covers that part alone, so they judge no byte of another part by
// themselves, and vouch for none of their own senders' (see validateCrumb,
// verifyPart and CrumbStandings).
#include <algorithm>
#include <string>
#include <vector>

#include "core/hash/FileHash.h"
#include "core/hash/MD4.h"
#include "core/ui/AppUI.h"
#include "i4min/file/i4_ram_file.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/partial/PartialFileInternal.h"
#include "transfer/partial/PartialFileOwner.h"

using partial_file_detail::Lock;

bool PartialFile::holdAgreedCrumbHashes(const std::vector<uint64_t>& crumbHashes) {
    Lock lock(fileMutex_);
    if (meta_.holdsCrumbHashes() || !meta_.hasPartHashes() || crumbs_ <= 1 || crumbHashes.size() != crumbs_)
        return false;
    // The hash set's form with the part hashes held: the record takes it as
    // a set offered.
    i4SelfCleaningRamFile form(0, 4096);
    if (!meta_.writeHashSet(&form)) return false;
    form.seek(form.size() - 1);
    form.write_8(1);
    for (const uint64_t hash : crumbHashes) form.write_64(hash);
    form.seek(0);
    if (!meta_.readHashSet(&form) || !meta_.holdsCrumbHashes()) {
        meta_.dropCrumbHashes();
        return false;
    }
    forgetCrumbChecks();
    // The crumbs already written in parts not yet whole are checked now
    // (from the digests taken as they were written where there are some);
    // whole parts are verified by their part hash as ever. No part is synced
    // here: this runs on the task thread in the middle of a download.
    bool any = false;
    for (uint32_t p = 0; p < parts_; ++p) {
        if (standings_.partVerified(p) || !overlaps(partStart(p), partEnd(p))) continue;
        const uint32_t first = p * kCrumbsPerPart;
        const uint32_t last = std::min(first + kCrumbsPerPart, crumbs_);
        for (uint32_t c = first; c < last; ++c)
            if (validateCrumb(p, c)) any = true;
    }
    if (any) registerShared();
    return true;
}

void PartialFile::forgetCrumbChecks() {
    standings_.forgetSet();
    std::fill(disputeRetried_.begin(), disputeRetried_.end(), false);
}

bool PartialFile::crumbSetHash(const FileMeta& meta, Hash128& out) {
    if (!meta.holdsCrumbHashes()) return false;
    const HashSpan<uint64_t> held = meta.crumbHashes();
    md4HashBuffer(out, held.data(), held.size() * sizeof(uint64_t));
    return true;
}

std::string PartialFile::crumbSetDigest(const FileMeta& meta) {
    Hash128 digest;
    return crumbSetHash(meta, digest) ? digest.toHexString() : "";
}

void PartialFile::dropUnagreedCrumbHashes(FileMeta& meta, const char* metPath) {
    char text[64] = "";
    const bool marked = meta.getTagText(kAgreedTag, text, sizeof text) != nullptr;
    meta.removeTag(kAgreedTag);
    if (!meta.holdsCrumbHashes() || (marked && crumbSetDigest(meta) == text)) return;
    // Taken before any part agreed with it (by an older client): it judges
    // nothing; the bytes it passed stay, and the parts decide.
    uiPrintLine("%s: crumb hashes no verified part proved are not kept", metPath);
    meta.dropCrumbHashes();
}
