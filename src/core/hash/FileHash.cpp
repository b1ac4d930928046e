/*
 * Computes MD4 digests of file chunks, of lists of chunk hashes and of byte ranges. Hashing a
 * whole file calls hashNextChunk until it reads nothing, collects the digests in the caller's list
 * and reduces them to one root hash. Chunk reading accepts an early end of file, while range
 * reading treats it as failure.
 */
#include "core/hash/FileHash.h"

#include <memory>

#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"
#include "core/lists/LL.h"
#include "i4min/file/i4_file.h"

namespace {

// Every hashing routine reads through one buffer of this size on its own
// stack: nothing is allocated per read.
using ReadBuffer = unsigned char[kHashReadSize];

}  // namespace

bool hashNextChunk(Hash128& out, i4_file* file, uint32_t chunkKiB) {
    MD4Context ctx;
    md4Begin(ctx);
    // Widened before multiplying, so no chunkKiB value can overflow.
    uint64_t left = static_cast<uint64_t>(chunkKiB) * 1024;
    uint64_t total = 0;
    if (file) {
        ReadBuffer buffer;
        while (left > 0) {
            const size_t want = left < kHashReadSize ? static_cast<size_t>(left) : kHashReadSize;
            const auto got = file->read(buffer, want);
            // End of file and a read error both end the chunk here; bytes already read still
            // count.
            if (got <= 0) break;
            md4Update(ctx, buffer, static_cast<size_t>(got));
            left -= static_cast<uint64_t>(got);
            total += static_cast<uint64_t>(got);
        }
    }
    md4Final(ctx, out);
    // False tells hashFileChunks that the file is used up.
    return total > 0;
}

bool rootHashFromChunkHashes(Hash128& out, uint64_t n, LL& list) {
    // A single chunk's hash is the root itself and is not hashed again. With n of 0 and an empty
    // list this returns false, which is how an empty file is reported.
    if (n < 2) {
        auto* only = static_cast<Hash128*>(list.removeAt(0));
        if (!only) return false;
        out.copy(*only);
        delete only;
        return true;
    }
    MD4Context ctx;
    md4Begin(ctx);
    LLIterator it(list);
    while (it.hasNext()) {
        const auto* hash = static_cast<const Hash128*>(it.next());
        md4Update(ctx, hash->data(), Hash128::kSize);
    }
    md4Final(ctx, out);
    return true;
}

bool hashFileChunks(Hash128& out, const char* path, uint32_t chunkKiB, LL& list) {
    std::unique_ptr<i4_file> file(i4_open(path, I4_READ));
    if (!file) return false;
    uint64_t chunks = 0;
    for (;;) {
        auto chunk = std::make_unique<Hash128>();
        // The digest of an empty read is discarded with its unique_ptr, so 19,456,000 bytes in
        // 9500 KiB chunks give two hashes, not three.
        if (!hashNextChunk(*chunk, file.get(), chunkKiB)) break;
        // The list holds raw pointers, so ownership leaves the unique_ptr here.
        list.append(chunk.release());
        ++chunks;
    }
    file.reset();
    return rootHashFromChunkHashes(out, chunks, list);
}

bool hashFileChunks(const char* path, uint32_t chunkKiB, LL& list, Hash128& out) {
    return hashFileChunks(out, path, chunkKiB, list);
}

bool hashFileRangeInto(MD4Context& ctx, i4_file* file, uint64_t start, uint64_t end) {
    if (!file || end < start) return false;
    // A start equal to the size passes, which permits an empty range at the end of the file.
    if (start > static_cast<uint64_t>(file->size())) return false;
    if (static_cast<uint64_t>(file->seek(start)) != start) return false;

    ReadBuffer buffer;
    uint64_t left = end - start;
    while (left > 0) {
        const size_t piece = left < kHashReadSize ? static_cast<size_t>(left) : kHashReadSize;
        // Fill the whole piece before hashing it; short reads continue in order.
        size_t filled = 0;
        // The offset into buffer keeps the bytes in file order when a read returns less than
        // asked.
        while (filled < piece) {
            const auto got = file->read(buffer + filled, piece - filled);
            if (got <= 0) return false;
            filled += static_cast<size_t>(got);
        }
        md4Update(ctx, buffer, piece);
        left -= piece;
    }
    return true;
}

bool hashFileRange(Hash128& out, i4_file* file, uint64_t start, uint64_t end) {
    MD4Context ctx;
    md4Begin(ctx);
    // On failure out keeps its old value, since only md4Final writes it.
    if (!hashFileRangeInto(ctx, file, start, end)) return false;
    md4Final(ctx, out);
    return true;
}

bool hashFileRange(i4_file* file, uint64_t offset, uint64_t n, Hash128& out) {
    // Checked first because offset + n would wrap and could look like a valid smaller end.
    if (n > UINT64_MAX - offset) return false;
    return hashFileRange(out, file, offset, offset + n);
}
