// A whole file of several parts whose part hashes never came checks its
// parts against the file hash, which is the MD4 of the part hashes: when the
// digests of its parts make it, they are its part hashes. The digests come
// from the part hasher's thread (or were taken as the bytes were written),
// so the caller's thread never reads the file.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/hash/FileHash.h"
#include "core/lists/LL.h"
#include "core/ui/AppUI.h"
#include "i4min/file/i4_file_ops.h"
#include "transfer/partial/FilePart.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/partial/PartialFileInternal.h"

using partial_file_detail::Lock;

bool PartialFile::ownHashesRefused() const {
    Lock lock(fileMutex_);
    return ownHashesRefused_;
}

bool PartialFile::checkPartsAgainstFileHash() {
    Lock lock(fileMutex_);
    if (!checksHashes() || hashesKnown_ || ownHashesRefused_ || parts_ < 2 || state_ != Active || !isComplete())
        return false;
    takeHashedParts();
    std::vector<Hash128> digests;
    digests.reserve(parts_);
    for (uint32_t p = 0; p < parts_; ++p) {
        if (partDigestAtHand(p))
            digests.push_back(partDigests_[p].digest);
        else
            hashPartLater(p, true);
    }
    if (digests.size() != parts_) return false;
    if (!fileHashOf(digests).equals(meta_.getHash())) {
        ownHashesRefused_ = true;
        if (!std::exchange(ownHashesRefusalSaid_, true))
            uiPrintLine("%s: its parts do not make its file hash; each source's bytes are fetched again from the "
                        "others in turn, until they do or its part hashes come",
                        meta_.getName());
        return false;
    }
    LL list;
    for (Hash128& digest : digests) list.append(&digest);
    meta_.adoptPartHashes(list);
    hashesKnown_ = meta_.holdsPartHashes();
    if (!hashesKnown_) return false;
    for (uint32_t p = 0; p < parts_; ++p)
        if (!verifiedParts_.get(p)) markPartVerified(p);
    registerShared();
    tellChange();
    return true;
}

// --- bytes set aside while others fetch them again ---------------------------------------

std::string PartialFile::asidePath() const { return dataPath_ + ".aside"; }

bool PartialFile::hasAside() const {
    Lock lock(fileMutex_);
    return !aside_.empty();
}

bool PartialFile::setAside(const std::vector<Gap>& ranges) {
    Lock lock(fileMutex_);
    if (state_ != Active || !aside_.empty() || ranges.empty()) return false;
    const std::string path = asidePath();
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    // Copied a bounded piece at a time; a range must lie in the file and be
    // present.
    constexpr uint64_t kPiece = 1 << 20;
    std::vector<unsigned char> buffer;
    bool ok = true;
    for (const Gap& r : ranges) {
        if (r.end <= r.start || r.end > size_ || overlaps(r.start, r.end)) {
            ok = false;
            break;
        }
        for (uint64_t s = r.start; ok && s < r.end;) {
            const auto p = static_cast<uint32_t>(s / kPartSize);
            const uint64_t e = std::min({r.end, s + kPiece, partEnd(p)});
            buffer.resize(static_cast<size_t>(e - s));
            ok = partObjects_[p]->read(buffer.data(), s, e - s) &&
                 std::fwrite(buffer.data(), 1, buffer.size(), out) == buffer.size();
            s = e;
        }
        if (!ok) break;
    }
    if (std::fflush(out) != 0) ok = false;
    std::fclose(out);
    if (!ok) {
        i4_unlink(path.c_str());
        return false;
    }
    aside_ = ranges;
    for (const Gap& r : ranges) reopenQuietly(r.start, r.end);
    return true;
}

bool PartialFile::restoreAside() {
    Lock lock(fileMutex_);
    if (aside_.empty()) return false;
    const std::string path = asidePath();
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) return false;
    constexpr uint64_t kPiece = 1 << 20;
    std::vector<unsigned char> buffer;
    bool ok = true;
    for (const Gap& r : aside_) {
        // What came since goes; the kept bytes are written in its place.
        reopenQuietly(r.start, r.end);
        for (uint64_t s = r.start; ok && s < r.end;) {
            const uint64_t e = std::min(r.end, s + kPiece);
            buffer.resize(static_cast<size_t>(e - s));
            ok = std::fread(buffer.data(), 1, buffer.size(), in) == buffer.size();
            if (ok) write(buffer.data(), s, e);
            s = e;
        }
        if (!ok) break;
    }
    std::fclose(in);
    i4_unlink(path.c_str());
    aside_.clear();
    tellChange();
    return ok;
}

void PartialFile::dropAside() {
    Lock lock(fileMutex_);
    if (aside_.empty()) return;
    i4_unlink(asidePath().c_str());
    aside_.clear();
}
