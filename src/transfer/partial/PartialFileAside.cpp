// Bytes of a partial file kept aside while others are fetched in their
// place: read out while present, made missing again, and put back. The copy
// itself is the caller's (an AsideFile); each call here touches only the
// bytes it is given, so a caller moving many bytes does it in steps.
#include <algorithm>
#include <cstring>

#include "core/hash/FileHash.h"
#include "transfer/partial/AsideFile.h"
#include "transfer/partial/FilePart.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/partial/PartialFileInternal.h"

using partial_file_detail::Lock;

std::string PartialFile::asidePath() const {
    // "N.part.met" -> "N.part.aside": beside the state file, whose number
    // no other download takes while this one's files are there.
    std::string path = metPath();
    const size_t suffix = std::strlen(kMetSuffix);
    if (tempFileName_.empty() && !loadFailed_) return "";
    if (path.size() <= suffix || path.compare(path.size() - suffix, suffix, kMetSuffix) != 0) return "";
    path.resize(path.size() - suffix);
    return path + kAsideSuffix;
}

std::unique_ptr<AsideFile> PartialFile::makeAsideFile() const {
    AsideFile::Owner owner;
    {
        Lock lock(fileMutex_);
        owner.fileHash = meta_.getHash();
        owner.fileSize = size_;
    }
    return std::make_unique<AsideFile>(asidePath(), owner, asideClaim_);
}

void PartialFile::endAside() {
    const std::string path = asidePath();
    asideClaim_->end(path);
}

bool PartialFile::readPresent(uint64_t start, uint64_t end, unsigned char* out) {
    Lock lock(fileMutex_);
    if (state_ != Active || end <= start || end > size_ || out == nullptr || overlaps(start, end)) return false;
    for (uint64_t s = start; s < end;) {
        const auto p = static_cast<uint32_t>(s / kPartSize);
        const uint64_t e = std::min(end, partEnd(p));
        if (!partObjects_[p]->read(out + (s - start), s, e - s)) return false;
        s = e;
    }
    return true;
}

void PartialFile::setAside(const std::vector<Gap>& ranges) {
    Lock lock(fileMutex_);
    if (state_ != Active) return;
    for (const Gap& r : ranges)
        if (r.start < r.end && r.end <= size_) reopenQuietly(r.start, r.end);
}

bool PartialFile::putBack(const unsigned char* data, uint64_t start, uint64_t end) {
    Lock lock(fileMutex_);
    if (state_ != Active || data == nullptr || end <= start || end > size_) return false;
    reopenQuietly(start, end);
    write(data, start, end);
    return true;
}
