#pragma once
// The file hash scheme and the routines that hash files, chunk lists and byte
// ranges with MD4.
//
// A file is divided into parts of kPartSize bytes and crumbs of kCrumbSize
// bytes (20 crumbs a part; the last part and crumb may be shorter). A part's
// hash is the MD4 of its bytes; a crumb's hash is the first kCrumbHashSize
// bytes of the MD4 of its bytes. A one-part file's hash is its part hash and
// it keeps no list of part hashes; a file of several parts is hashed as the
// MD4 of its part hashes, 16 bytes each, in part order. A size that is an
// exact multiple of the part size adds no empty part.
//
// Files are read in pieces of at most kHashReadSize bytes into one fixed
// buffer per call: nothing is allocated per read and no part is held whole in
// memory. These routines report failure by their result only; they raise
// nothing of their own.

#include <cstddef>
#include <cstdint>

class Hash128;
class LL;
struct MD4Context;
class i4_file;

constexpr uint64_t kPartSize = 9'728'000;    // 9500 KiB
constexpr uint64_t kCrumbSize = 486'400;     // kPartSize / 20
constexpr uint32_t kCrumbsPerPart = 20;
constexpr uint32_t kPartSizeKiB = 9500;      // the chunk size that gives parts
constexpr size_t kCrumbHashSize = 8;
constexpr size_t kHashReadSize = 65'536;
// The largest size a 32-bit size field holds: files of 4 GiB and more do not
// fit where a size is sent or stored in 32 bits.
constexpr uint64_t kLargestSize32 = 0xFFFF'FFFF;

// Number of parts and crumbs of a file of `size` bytes (0 for an empty file).
constexpr uint64_t partCount(uint64_t size) { return (size + kPartSize - 1) / kPartSize; }
constexpr uint64_t crumbCount(uint64_t size) { return (size + kCrumbSize - 1) / kCrumbSize; }
// Bits of a part map on the wire (file status to a peer of revision 0, and
// how a peer's one is told from a crumb map): floor(size / kPartSize) + 1,
// one more than partCount when the size is an exact multiple of kPartSize.
constexpr uint64_t partMapBits(uint64_t size) { return size / kPartSize + 1; }

// MD4 over the next chunkKiB * 1024 bytes of `file`, stopping early at the end
// of the file. Writes the digest in any case (that of the bytes read); true
// when at least one byte was read.
bool hashNextChunk(Hash128& out, i4_file* file, uint32_t chunkKiB);

// The root hash of `n` chunk hashes held in `list` (an LL of heap Hash128*,
// in chunk order):
// - n below 2: the list's first hash is copied to `out`, removed from the
//   list and deleted, so a one-chunk list ends empty; false, with `out`
//   untouched, when the list is empty.
// - n of 2 or more: `out` is the MD4 of every hash in the list, 16 bytes each,
//   in list order; the list keeps its hashes.
bool rootHashFromChunkHashes(Hash128& out, uint64_t n, LL& list);

// Hashes the file at `path` chunk by chunk (chunkKiB kPartSizeKiB gives the
// parts): each chunk's digest is appended to `list` as a new Hash128 (the
// caller deletes what stays in the list, which should start empty), then
// `out` takes rootHashFromChunkHashes over the chunks read. False when the
// file cannot be opened or is empty (no chunk read).
bool hashFileChunks(Hash128& out, const char* path, uint32_t chunkKiB, LL& list);
bool hashFileChunks(const char* path, uint32_t chunkKiB, LL& list, Hash128& out);

// MD4 of the bytes [start, end) of `file` into `out`. Fails when `start` lies
// beyond the end of the file or the seek to it does not land there, when a
// read returns nothing or an error before `end` is reached, or when end is
// below start. start equal to end gives the digest of no bytes.
bool hashFileRange(Hash128& out, i4_file* file, uint64_t start, uint64_t end);
// Feeds the bytes [start, end) of `file` into a running digest, failing as
// hashFileRange does (the context then holds part of the range).
bool hashFileRangeInto(MD4Context& ctx, i4_file* file, uint64_t start, uint64_t end);
// The same range given as an offset and a byte count: [offset, offset + n).
bool hashFileRange(i4_file* file, uint64_t offset, uint64_t n, Hash128& out);
