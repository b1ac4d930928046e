#include "transfer/partial/WriteDigests.h"

#include <algorithm>

#include "core/hash/FileHash.h"
#include "core/hash/MD4Pair.h"

void WriteDigests::reset(uint64_t size) {
    size_ = size;
    streams_.clear();
    crumbs_.clear();
    parts_.clear();
}

uint64_t WriteDigests::partEnd(uint32_t part) const { return std::min(size_, (uint64_t{part} + 1) * kPartSize); }

uint64_t WriteDigests::crumbEnd(uint32_t crumb) const { return std::min(size_, (uint64_t{crumb} + 1) * kCrumbSize); }

void WriteDigests::dropKept(uint32_t part, uint64_t start, uint64_t end) {
    parts_.erase(part);
    if (crumbs_.empty() || end <= start) return;
    const auto first = static_cast<uint32_t>(start / kCrumbSize);
    const auto last = static_cast<uint32_t>((end - 1) / kCrumbSize);
    for (uint32_t c = first; c <= last; ++c) crumbs_.erase(c);
}

void WriteDigests::wrote(const unsigned char* data, uint64_t start, uint64_t length) {
    if (length == 0 || start >= size_ || length > size_ - start) return;
    const auto part = static_cast<uint32_t>(start / kPartSize);
    const uint64_t end = start + length;
    const uint64_t partStart = uint64_t{part} * kPartSize;
    if (end > partEnd(part)) {
        forget(start, end);
        return;
    }
    auto found = streams_.find(part);
    if (found == streams_.end() || found->second.position != start) {
        // Not the stream's next bytes: whatever was taken from earlier bytes
        // here is stale, and a stream that had passed them is too.
        if (found != streams_.end() && start < found->second.position) streams_.erase(found);
        dropKept(part, start, end);
        if (start != partStart) return;
        dropKept(part, partStart, partEnd(part));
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
        }
    }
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
        if (found != streams_.end() && s < found->second.position) streams_.erase(found);
        dropKept(part, s, e);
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
    for (uint32_t c = first; c < first + kCrumbsPerPart; ++c) crumbs_.erase(c);
    return true;
}

bool WriteDigests::resumeCrumb(uint32_t crumb, MD4Context& digest, uint64_t& from) const {
    auto found = streams_.find(crumb / kCrumbsPerPart);
    if (found == streams_.end()) return false;
    const uint64_t crumbStart = uint64_t{crumb} * kCrumbSize;
    const uint64_t position = found->second.position;
    if (position <= crumbStart || position >= crumbEnd(crumb)) return false;
    digest = found->second.crumb;
    from = position;
    return true;
}

bool WriteDigests::resumePart(uint32_t part, MD4Context& digest, uint64_t& from) const {
    auto found = streams_.find(part);
    if (found == streams_.end()) return false;
    const uint64_t position = found->second.position;
    if (position <= uint64_t{part} * kPartSize || position >= partEnd(part)) return false;
    digest = found->second.part;
    from = position;
    return true;
}
