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
            uiPrintLine("%s: its parts do not make its file hash; its full sources are tried one at a time, until "
                        "one makes it or its part hashes come",
                        meta_.getName());
        return false;
    }
    LL list;
    for (Hash128& digest : digests) list.append(&digest);
    meta_.adoptPartHashes(list);
    hashesKnown_ = meta_.holdsPartHashes();
    if (!hashesKnown_) return false;
    for (uint32_t p = 0; p < parts_; ++p)
        if (!standings_.partVerified(p)) markPartVerified(p);
    registerShared();
    tellChange();
    return true;
}
