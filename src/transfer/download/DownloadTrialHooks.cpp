// The download's side of the whole-file search (DownloadTrial): who wrote
// which bytes, who may be asked or write now, and the search's step.
#include "core/bits/boolarray.h"
#include "net/peer/UserMeta.h"
#include "transfer/download/Download.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/sources/FileSourceInterface.h"

void Download::noteWriter(const FileSourceInterface* from, const uint8_t* data, uint64_t start, uint64_t end) {
    if (from == nullptr || data == nullptr || partial_ == nullptr || end <= start) return;
    // The search needs its writers only while the part hashes are unknown
    // (it clears the record when they come).
    const bool forTrial = !partial_->hashesKnown();
    // A sender of the set held, known from the record, is known by its id
    // from its first bytes on.
    if (const UserMeta* user = from->getUser()) crumbSets_.recognise(from->id(), *user);
    GapList pieces;
    partial_->gapList().collectGapsInRange(start, end, pieces);
    // Only the places are noted: a failure reads the bytes' digests from the
    // file (the crumb and part digests are taken as they are written).
    for (const Gap& piece : pieces.gaps()) {
        blame_.wrote(from->id(), piece.start, piece.end);
        if (forTrial) trial_.wrote(from->id(), piece.start, piece.end);
    }
}

bool Download::trialAllows(const FileSourceInterface* source) {
    Guard guard(mutex_);
    if (partial_ == nullptr) return true;
    if (source == nullptr) return false;
    trial_.prepare(*partial_);
    return trial_.mayAsk(source->id());
}

void Download::stepTrial(int32_t elapsedMs) {
    Guard guard(mutex_);
    trial_.tick(*this, elapsedMs);
}
