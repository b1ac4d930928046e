// FileMeta: building the record of a local file and hashing it crumb by crumb.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "core/hash/FileHash.h"
#include "core/hash/MD4.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/memory/i4_byte_order.h"
#include "share/records/FileHashState.h"
#include "share/records/FileMeta.h"
#include "core/hash/MD4Pair.h"

namespace {

constexpr const char* kSource = "share/filemeta";

// Reads n bytes, going on after a short read; fewer only at the end of the
// file or on an error.
int64_t readFully(i4_file* file, unsigned char* buffer, int64_t n) {
    int64_t got = 0;
    while (got < n) {
        const int64_t r = file->read(buffer + got, n - got);
        if (r <= 0) break;
        got += r;
    }
    return got;
}

}  // namespace

void FileMeta::fromFile(const char* path, FileHashState& state) {
    clear();
    setHashArrays({}, {});
    hash_.clear();
    modTime_ = 0;
    setPath(path);

    // The name is the last component; on this platform a backslash is an
    // ordinary character of a file name, so only '/' separates.
    const char* slash = path != nullptr ? std::strrchr(path, '/') : nullptr;
    setName(slash != nullptr ? slash + 1 : (path != nullptr ? path : ""));

    // Only a regular file is opened: opening a FIFO would wait for a writer.
    struct stat status;
    if (path == nullptr || ::stat(path, &status) != 0 || !S_ISREG(status.st_mode))
        I4_RAISE(kSource, "couldn't open");
    i4_file* file = i4_open(path, I4_READ);
    if (file == nullptr) I4_RAISE(kSource, "couldn't open");
    state.adoptFile(file);

    const int64_t size = file->size();
    if (size < 0 || static_cast<uint64_t>(size) > kLargestSize32) I4_RAISE(kSource, "file too large");
    state.size = static_cast<uint64_t>(size);
    setSize(static_cast<uint32_t>(size));
    state.parts = numParts();
    state.crumbs = numCrumbs();
    setHashArrays(std::vector<Hash128>(state.parts > 1 ? state.parts : 0),
                  std::vector<uint64_t>(state.crumbs > 1 ? state.crumbs : 0, 0));
}

bool FileMeta::hashCrumb(FileHashState& state) {
    i4_file* file = state.file();
    if (file == nullptr) I4_RAISE(kSource, "not all read");

    const uint64_t end = std::min(state.size, state.position + kCrumbSize);
    if (state.crumbIndex == 0) md4Begin(state.partDigest);
    const bool crumbArray = heldCrumbs() > 0;
    MD4Context crumb;
    md4Begin(crumb);

    // Each block is read once and feeds the part digest and the crumb digest
    // together.
    unsigned char* buffer = state.buffer();
    while (state.position < end) {
        const int64_t want =
            static_cast<int64_t>(std::min<uint64_t>(FileHashState::kReadSize, end - state.position));
        if (readFully(file, buffer, want) != want) I4_RAISE(kSource, "not all read");
        state.position += static_cast<uint64_t>(want);
        if (crumbArray) md4UpdatePair(state.partDigest, crumb, buffer, static_cast<size_t>(want));
        else md4Update(state.partDigest, buffer, static_cast<size_t>(want));
    }
    if (crumbArray) {
        Hash128 digest;
        md4Final(crumb, digest);
        if (state.crumbIndex < heldCrumbs()) crumbData()[state.crumbIndex] = i4_load_le64(digest.data());
    }
    ++state.crumbIndex;

    if (state.position % kPartSize != 0 && state.position != state.size) return true;
    if (heldParts() > 0) {
        if (state.partIndex < heldParts()) md4Final(state.partDigest, partData()[state.partIndex]);
        ++state.partIndex;
        md4Begin(state.partDigest);
    }
    if (state.position != state.size) return true;

    // End of the file: a one-part file's hash is its part digest; otherwise
    // the MD4 of the part hashes.
    if (heldParts() == 0) {
        md4Final(state.partDigest, hash_);
    } else {
        md4Begin(state.partDigest);
        const size_t parts = std::min<size_t>(state.parts, heldParts());
        for (size_t i = 0; i < parts; ++i) md4Update(state.partDigest, partData()[i].data(), Hash128::kSize);
        md4Final(state.partDigest, hash_);
    }
    return false;
}
