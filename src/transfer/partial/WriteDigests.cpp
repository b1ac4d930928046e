/*
 * Turns writes into MD4 progress. wrote() first drops what the new bytes make stale, then feeds
 * them to the part's stream if they continue it or begin the part, and otherwise to feedCrumbs().
 * A finished digest moves to crumbs_ or parts_, where takeCrumb() or takePart() hands it out once;
 * the resume calls copy out an unfinished one. reset() must come first, since size_ starts at zero
 * and wrote() ignores bytes past it.
 */
#include "transfer/partial/WriteDigests.h"

#include <algorithm>

#include "core/hash/FileHash.h"
#include "core/hash/MD4Pair.h"

void WriteDigests::reset(uint64_t size) {
    size_ = size;
    streams_.clear();
    crumbStreams_.clear();
    crumbs_.clear();
    parts_.clear();
}

// Widening the index before the multiplication keeps large offsets from wrapping at 32 bits; the
// last part ends at size_.
uint64_t WriteDigests::partEnd(uint32_t part) const { return std::min(size_, (uint64_t{part} + 1) * kPartSize); }

uint64_t WriteDigests::crumbEnd(uint32_t crumb) const { return std::min(size_, (uint64_t{crumb} + 1) * kCrumbSize); }

void WriteDigests::dropKept(uint32_t part, uint64_t start, uint64_t end) {
    parts_.erase(part);
    if (crumbs_.empty() || end <= start) return;
    const auto first = static_cast<uint32_t>(start / kCrumbSize);
    // The end is exclusive: if it falls exactly on the start of crumb 3, end - 1 lies in crumb 2
    // and crumb 3 keeps its digest.
    const auto last = static_cast<uint32_t>((end - 1) / kCrumbSize);
    for (uint32_t c = first; c <= last; ++c) crumbs_.erase(c);
}

void WriteDigests::dropCrumbStreams(uint64_t start, uint64_t end) {
    if (crumbStreams_.empty() || end <= start) return;
    const auto first = static_cast<uint32_t>(start / kCrumbSize);
    const auto last = static_cast<uint32_t>((end - 1) / kCrumbSize);
    for (uint32_t c = first; c <= last; ++c) {
        auto found = crumbStreams_.find(c);
        // A stream standing exactly at start has taken none of these bytes and stays, so that
        // feedCrumbs() can continue it.
        if (found != crumbStreams_.end() && start < found->second.position) crumbStreams_.erase(found);
    }
}

void WriteDigests::feedCrumbs(const unsigned char* data, uint64_t start, uint64_t end) {
    // Goes crumb by crumb. A write from the middle of crumb 4 to the middle of crumb 5, with no
    // streams yet, skips the rest of crumb 4 and starts a stream for crumb 5.
    for (uint64_t s = start; s < end;) {
        const auto crumb = static_cast<uint32_t>(s / kCrumbSize);
        const uint64_t stop = std::min(end, crumbEnd(crumb));
        auto found = crumbStreams_.find(crumb);
        if (s == uint64_t{crumb} * kCrumbSize) {
            found = crumbStreams_.insert_or_assign(crumb, CrumbStream{}).first;
            md4Begin(found->second.digest);
            found->second.position = s;
        } else if (found == crumbStreams_.end() || found->second.position != s) {
            // A hole before these bytes: the crumb is left to the file.
            if (found != crumbStreams_.end() && s < found->second.position) crumbStreams_.erase(found);
            s = stop;
            continue;
        }
        md4Update(found->second.digest, data + (s - start), static_cast<size_t>(stop - s));
        found->second.position = stop;
        if (stop == crumbEnd(crumb)) {
            md4Final(found->second.digest, crumbs_[crumb]);
            crumbStreams_.erase(found);
        }
        s = stop;
    }
}

void WriteDigests::wrote(const unsigned char* data, uint64_t start, uint64_t length) {
    // Comparing with size_ - start avoids an overflowing sum, and start < size_ was checked just
    // before, so the subtraction cannot wrap.
    if (length == 0 || start >= size_ || length > size_ - start) return;
    const auto part = static_cast<uint32_t>(start / kPartSize);
    const uint64_t end = start + length;
    const uint64_t partStart = uint64_t{part} * kPartSize;
    // A write across a part boundary feeds no stream; the old digests it covers must still go.
    if (end > partEnd(part)) {
        forget(start, end);
        return;
    }
    // Whatever was taken from earlier bytes here is stale.
    dropKept(part, start, end);
    dropCrumbStreams(start, end);
    auto found = streams_.find(part);
    if (found == streams_.end() || found->second.position != start) {
        // Not the part stream's next bytes; a stream that had passed them
        // is stale too.
        if (found != streams_.end() && start < found->second.position) streams_.erase(found);
        // A part stream that stands before start is kept, as the bytes missing between may still
        // arrive and continue it.
        if (start != partStart) {
            feedCrumbs(data, start, end);
            return;
        }
        Stream& fresh = streams_[part];
        fresh.position = partStart;
        md4Begin(fresh.part);
        md4Begin(fresh.crumb);
        found = streams_.find(part);
    }
    Stream& s = found->second;
    while (s.position < end) {
        const auto crumb = static_cast<uint32_t>(s.position / kCrumbSize);
        const uint64_t stop = std::min(end, crumbEnd(crumb));
        const auto n = static_cast<size_t>(stop - s.position);
        md4UpdatePair(s.crumb, s.part, data + (s.position - start), n);
        s.position = stop;
        if (stop == crumbEnd(crumb)) {
            md4Final(s.crumb, crumbs_[crumb]);
            md4Begin(s.crumb);
            crumbStreams_.erase(crumb);
        }
    }
    // s refers into streams_, so the part digest is finished before its entry is erased.
    if (s.position == partEnd(part)) {
        md4Final(s.part, parts_[part]);
        streams_.erase(found);
    }
}

void WriteDigests::forget(uint64_t start, uint64_t end) {
    if (end <= start || start >= size_) return;
    end = std::min(end, size_);
    for (uint64_t s = start; s < end;) {
        const auto part = static_cast<uint32_t>(s / kPartSize);
        const uint64_t e = std::min(end, partEnd(part));
        auto found = streams_.find(part);
        // Only a stream already past s has hashed bytes of this range; one at or before s is still
        // valid.
        if (found != streams_.end() && s < found->second.position) streams_.erase(found);
        dropKept(part, s, e);
        dropCrumbStreams(s, e);
        s = e;
    }
}

bool WriteDigests::takeCrumb(uint32_t crumb, Hash128& out) {
    auto found = crumbs_.find(crumb);
    if (found == crumbs_.end()) return false;
    out = found->second;
    crumbs_.erase(found);
    return true;
}

bool WriteDigests::takePart(uint32_t part, Hash128& out) {
    auto found = parts_.find(part);
    if (found == parts_.end()) return false;
    out = found->second;
    parts_.erase(found);
    // The part's crumbs are judged with it: their digests are not needed.
    const uint32_t first = part * kCrumbsPerPart;
    for (uint32_t c = first; c < first + kCrumbsPerPart; ++c) {
        crumbs_.erase(c);
        crumbStreams_.erase(c);
    }
    return true;
}

// The part stream's crumb digest covers only the crumb its position lies in: at 2.5 crumbs from
// the file's start it can resume crumb 2 and no other. The position must be strictly inside, since
// at the start nothing is hashed yet and at the end the digest is already finished. The crumb's
// own stream is the fallback.
bool WriteDigests::resumeCrumb(uint32_t crumb, MD4Context& digest, uint64_t& from) const {
    const uint64_t crumbStart = uint64_t{crumb} * kCrumbSize;
    auto inside = [&](uint64_t position) { return position > crumbStart && position < crumbEnd(crumb); };
    auto found = streams_.find(crumb / kCrumbsPerPart);
    if (found != streams_.end() && inside(found->second.position)) {
        digest = found->second.crumb;
        from = found->second.position;
        return true;
    }
    auto own = crumbStreams_.find(crumb);
    if (own == crumbStreams_.end() || !inside(own->second.position)) return false;
    digest = own->second.digest;
    from = own->second.position;
    return true;
}

// The digest is copied and the stream stays, so later writes can still continue it; digest and
// from are set only on success.
bool WriteDigests::resumePart(uint32_t part, MD4Context& digest, uint64_t& from) const {
    auto found = streams_.find(part);
    if (found == streams_.end()) return false;
    const uint64_t position = found->second.position;
    if (position <= uint64_t{part} * kPartSize || position >= partEnd(part)) return false;
    digest = found->second.part;
    from = position;
    return true;
}
