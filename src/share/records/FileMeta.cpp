/*
 * Keeps one file's record: tags in the Meta base, and beside them the file hash, path, time and
 * the part and crumb hash arrays. The number of parts and crumbs is derived from the size tag, so
 * readers take in the hash and the tags before the hash set that depends on them. Part hashes that
 * arrive in a stream are stored only if their MD4 equals the file hash; crumb hashes have no such
 * check. Both arrays sit in one trailer block and are replaced together through setHashArrays, so
 * changing one means handing over the other again.
 */
#include "share/records/FileMeta.h"

#include <cstring>
#include <type_traits>

#include "core/hash/FileHash.h"
#include "core/hash/MD4.h"
#include "core/lists/LL.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/RecordIO.h"
#include "core/records/TagIdTable.h"
#include "i4min/error/i4_error.h"
#include "i4min/memory/i4_byte_order.h"
#include "i4min/file/i4_file.h"

namespace {

// The bytes at offset 24 of a record in the older version-2 layout: the top
// of the tag count and the header of a string tag with a one-byte name.
constexpr unsigned char kVersion2Marker[4] = {0x00, 0x00, 0x02, 0x01};
// In the version-2 layout the tags begin at 4 + 16 + 2 = 22, so offsets 24 and 25 are the upper
// half of the tag count and 26 starts the first tag. In the current layout the tags begin at 1 + 4
// + 16 = 21, and offset 25 is already the first byte of the first tag.
constexpr int64_t kVersion2MarkerOffset = 24;

// MD4 of the hashes, 16 bytes each, in order.
template <typename Hashes>
Hash128 hashOfHashes(const Hashes& hashes) {
    // This is the value the file hash must equal when a file has several parts. With no hashes it
    // is the MD4 of empty input.
    MD4Context ctx;
    md4Begin(ctx);
    for (const Hash128& h : hashes) md4Update(ctx, h.data(), Hash128::kSize);
    Hash128 out;
    md4Final(ctx, out);
    return out;
}

// Reads n part hashes after checking that the stream holds them.
std::vector<Hash128> readHashes(i4_file* file, uint64_t n) {
    // Checked before the vector is sized, so a count larger than the stream can back raises
    // instead of allocating.
    recordio::require(file, static_cast<int64_t>(n * Hash128::kSize));
    std::vector<Hash128> hashes(n);
    for (Hash128& h : hashes) file->readAll(h.data(), Hash128::kSize);
    return hashes;
}

bool writeHashes(i4_file* file, HashSpan<Hash128> hashes) {
    for (const Hash128& h : hashes) {
        if (!recordio::writeAll(file, h.data(), Hash128::kSize)) return false;
    }
    return true;
}

}  // namespace

FileMeta::FileMeta() = default;

// The base starts empty because assign copies the tags itself, together with the path, which a
// unique_ptr member could not copy by default.
FileMeta::FileMeta(const FileMeta& other) : Meta() { assign(&other); }

FileMeta::FileMeta(const Meta& other) : Meta() { assign(&other); }

FileMeta& FileMeta::operator=(const FileMeta& other) {
    assign(&other);
    return *this;
}

FileMeta::~FileMeta() = default;

// --- forms -----------------------------------------------------------------

bool FileMeta::toNetwork(i4_file* file) {
    try {
        if (file == nullptr) return false;
        if (!recordio::writeAll(file, hash_.data(), Hash128::kSize)) return false;
        // These six bytes complete the 22-byte header (16 + 4 + 2) that kNetworkHeaderSize counts;
        // fromNetwork reads past them without looking at their values.
        if (file->write_32(0) != 4 || file->write_16(0) != 2) return false;
        return Meta::toNetwork(file);
    } catch (const i4_err&) {
        return false;
    }
}

bool FileMeta::fromNetwork(i4_file* file) {
    // The arrays belong to the old hash and size, so they go before either is overwritten. A
    // failed read can leave the hash already replaced, so a record that answered false should not
    // be used further.
    setHashArrays({}, {});
    try {
        if (file == nullptr) return false;
        file->readAll(hash_.data(), Hash128::kSize);
        file->read_32();
        file->read_16();
    } catch (const i4_err&) {
        return false;
    }
    return Meta::fromNetwork(file) && sizeIs32Bit();
}

bool FileMeta::toDisk(i4_file* file) {
    try {
        if (file == nullptr) return false;
        if (file->write_8(kDiskVersion) != 1) return false;
        // Only the low 32 bits of the time are stored.
        if (file->write_32(static_cast<uint32_t>(modTime_)) != 4) return false;
        if (!recordio::writeAll(file, hash_.data(), Hash128::kSize)) return false;
        // The tags must precede the hash set: the reader learns from the size tag how many hashes
        // to expect.
        if (!Meta::toDisk(file)) return false;
        return writeHashSet(file);
    } catch (const i4_err&) {
        return false;
    }
}

bool FileMeta::fromDisk(i4_file* file) {
    setHashArrays({}, {});
    if (file == nullptr) return false;
    try {
        // Layout offsets count from here, not from the start of the stream, because a record may
        // sit in the middle of a list file.
        const int64_t start = file->tell();
        if (file->read_8() != kDiskVersion) return readOldest(file, start);
        return readVersionedRecord(file, start);
    } catch (const i4_err&) {
        return false;
    }
}

bool FileMeta::readVersionedRecord(i4_file* file, int64_t start) {
    // A record too short to hold the marker is in the current layout (a
    // seek past the end must not be tried: it would grow a memory stream).
    bool version2 = false;
    // The marker occupies offsets 24 to 27, so at least 28 bytes must follow the start of the
    // record.
    if (file->size() - start >= kVersion2MarkerOffset + 4) {
        file->seek(start + kVersion2MarkerOffset);
        unsigned char marker[4];
        file->readAll(marker, 4);
        version2 = std::memcmp(marker, kVersion2Marker, 4) == 0;
    }
    if (version2) {
        modTime_ = 0;
        // Skips the version byte and the three bytes after it. The hash then ends at offset 20 and
        // the u16 at 22, where the tags begin.
        file->seek(start + 4);
        file->readAll(hash_.data(), Hash128::kSize);
        file->read_16();
    } else {
        // Goes back to just after the version byte, since the marker test moved the position.
        file->seek(start + 1);
        modTime_ = file->read_32();
        file->readAll(hash_.data(), Hash128::kSize);
    }
    // A size of 4 GiB or more is refused before the hash set is read, as its part and crumb counts
    // are made for 32-bit sizes.
    if (!Meta::fromDisk(file) || !sizeIs32Bit()) return false;
    // The result is not used, so part hashes that fail their check do not fail the record. A part
    // list that is cut short raises instead, and fromDisk turns that into false.
    readHashSetOrRaise(file);
    // A record saved before all its crumbs were hashed ends in a zero crumb.
    if (heldCrumbs() > 0 && crumbData()[heldCrumbs() - 1] == 0) dropCrumbHashes();
    return true;
}

bool FileMeta::readOldest(i4_file* file, int64_t start) {
    file->seek(start);
    modTime_ = file->read_32();
    file->readAll(hash_.data(), Hash128::kSize);
    const uint16_t n = file->read_16();
    // The hashes lie before the tags, so they are read even if they are dropped later, and wait in
    // a local vector until the tags are in.
    std::vector<Hash128> hashes = readHashes(file, n);
    const bool ok = Meta::fromDisk(file) && sizeIs32Bit();
    // A single hash is not kept in practice, because the MD4 of that hash is compared with the
    // file hash, not the hash itself. If n disagrees with the size tag, holdsPartHashes answers
    // false for the stored array.
    if (n > 0 && hashOfHashes(hashes) == hash_) setHashArrays(hashes, {});
    return ok;
}

uint64_t FileMeta::byteSize() { return kNetworkHeaderSize + Meta::byteSize(); }

// --- copying -----------------------------------------------------------------

void FileMeta::assign(const Meta* other) {
    if (other == nullptr || other == this) return;
    // The tags come first because numParts and numCrumbs below must see the new size.
    Meta::assign(other);
    const auto* source = dynamic_cast<const FileMeta*>(other);
    // A plain Meta brings tags only; this record's hash, path and time stay as they were.
    if (source == nullptr) return;
    setPath(source->getPath().c_str());
    modTime_ = source->modTime_;
    hash_ = source->hash_;
    std::vector<Hash128> parts;
    std::vector<uint64_t> crumbs;
    if (numParts() > 1 && source->holdsPartHashes()) parts = source->partHashes();
    if (numCrumbs() > 1 && source->holdsCrumbHashes()) crumbs = source->crumbHashes();
    // Called even with two empty vectors, which clears arrays left from this record's former
    // contents.
    setHashArrays(parts, crumbs);
}

// The qualified call bypasses FileMeta::assign, so the hash, path and time are not taken over.
void FileMeta::assignTags(const Meta* other) { Meta::assign(other); }

// --- storage ------------------------------------------------------------------

namespace {

constexpr uint32_t kHashHeader = 8;  // u32 crumb count, u32 part count
// The arrays are copied with memcpy and read through a pointer cast, which works only while
// Hash128 is exactly its 16 bytes.
static_assert(sizeof(Hash128) == Hash128::kSize && std::is_trivially_copyable_v<Hash128>,
              "part hashes are kept as raw 16-byte entries");

// Index 0 is the crumb count and 1 the part count. A record without a trailer answers 0 for both,
// which is how an absent array is recognised.
uint32_t trailerCount(const unsigned char* trailer, int index) {
    uint32_t v = 0;
    if (trailer != nullptr) std::memcpy(&v, trailer + 4 * index, 4);
    return v;
}

}  // namespace

uint32_t FileMeta::heldCrumbs() const { return trailerCount(trailer(), 0); }

uint32_t FileMeta::heldParts() const { return trailerCount(trailer(), 1); }

// Meaningful only while a trailer exists, so callers test heldCrumbs first.
const uint64_t* FileMeta::crumbData() const {
    return reinterpret_cast<const uint64_t*>(trailer() + kHashHeader);
}

uint64_t* FileMeta::crumbData() { return reinterpret_cast<uint64_t*>(trailer() + kHashHeader); }

// The parts follow the crumbs, so their place depends on the crumb count: with 42 crumbs they
// begin at 8 + 42 * 8 = 344.
const Hash128* FileMeta::partData() const {
    return reinterpret_cast<const Hash128*>(trailer() + kHashHeader + size_t{heldCrumbs()} * 8);
}

Hash128* FileMeta::partData() {
    return reinterpret_cast<Hash128*>(trailer() + kHashHeader + size_t{heldCrumbs()} * 8);
}

// The span points into the trailer, so it must not be used after setHashArrays has replaced that
// block.
HashSpan<Hash128> FileMeta::partHashes() const {
    return heldParts() > 0 ? HashSpan<Hash128>(partData(), heldParts()) : HashSpan<Hash128>();
}

HashSpan<uint64_t> FileMeta::crumbHashes() const {
    return heldCrumbs() > 0 ? HashSpan<uint64_t>(crumbData(), heldCrumbs()) : HashSpan<uint64_t>();
}

// The arguments must not point into the current trailer, which setTrailer replaces before they are
// copied. Taking vectors ensures this: a span from partHashes or crumbHashes is first converted to
// a temporary vector. For 42 crumbs and 3 parts the block is 8 + 336 + 48 = 392 bytes.
void FileMeta::setHashArrays(const std::vector<Hash128>& parts, const std::vector<uint64_t>& crumbs) {
    const auto nParts = static_cast<uint32_t>(parts.size());
    const auto nCrumbs = static_cast<uint32_t>(crumbs.size());
    if (nParts == 0 && nCrumbs == 0) {
        // No arrays means no trailer at all, not a header with two zero counts.
        if (trailerSize() > 0) setTrailer(0);
        return;
    }
    unsigned char* t = setTrailer(kHashHeader + nCrumbs * 8 + nParts * static_cast<uint32_t>(Hash128::kSize));
    std::memcpy(t, &nCrumbs, 4);
    std::memcpy(t + 4, &nParts, 4);
    if (nCrumbs > 0) std::memcpy(t + kHashHeader, crumbs.data(), size_t{nCrumbs} * 8);
    if (nParts > 0) std::memcpy(t + kHashHeader + size_t{nCrumbs} * 8, parts.data(), size_t{nParts} * Hash128::kSize);
}

void FileMeta::dropPartHashes() {
    if (heldParts() > 0) setHashArrays({}, crumbHashes());
}

void FileMeta::dropCrumbHashes() {
    if (heldCrumbs() > 0) setHashArrays(partHashes(), {});
}

const i4_str& FileMeta::getPath() const {
    // Lets callers use the result without a null check; every record without a path shares this
    // one empty string.
    static const i4_str empty;
    return path_ != nullptr ? *path_ : empty;
}

void FileMeta::setPath(const char* path) {
    // Null and empty text both mean no path and free the string.
    if (path == nullptr || *path == '\0') path_.reset();
    else if (path_ != nullptr) {
        // A refresh sets the path a known record already holds: kept.
        if (*path_ != path) *path_ = path;
    }
    else path_ = std::make_unique<i4_str>(path);
}

// --- name and size -------------------------------------------------------------

void FileMeta::replaceOrAddTag(const char* name, MetaTag* tag) {
    if (tag == nullptr) return;
    LLIterator it(tags());
    while (it.hasNext()) {
        auto* current = static_cast<MetaTag*>(it.next());
        if (current->nameIs(name)) {
            // The new tag takes the old one's position, so tag order is preserved. The old tag is
            // deleted here because the list no longer refers to it.
            it.replaceCurrent(tag);
            delete current;
            return;
        }
    }
    addTag(tag);
}

const char* FileMeta::nameOrNull() const {
    // Packed tags are read where they lie, so asking for the name does not unpack the record. The
    // returned pointer refers to the record's own bytes and lasts only while its tags are
    // unchanged.
    if (tagsPacked()) {
        PackedTags::Value value;
        if (!findPacked(specialTagName(TAGID_NAME), value) || value.type != TAG_STRING || !value.hasValue)
            return nullptr;
        return reinterpret_cast<const char*>(value.bytes);
    }
    MetaTag* tag = findTagById(TAGID_NAME);
    if (tag == nullptr || tag->getType() != TAG_STRING) return nullptr;
    return static_cast<MetaTagString*>(tag)->text();
}

const char* FileMeta::getName() {
    // Only a missing tag gets the placeholder. A name tag that is not a string is left alone, and
    // the answer is then an empty text.
    if (findTagById(TAGID_NAME) == nullptr) setName(kUnknownName);
    const char* name = nameOrNull();
    return name != nullptr ? name : "";
}

void FileMeta::setName(const char* name) {
    MetaTag* tag = findTagById(TAGID_NAME);
    if (tag != nullptr && tag->getType() == TAG_STRING) {
        tag->setValue(name);
        return;
    }
    // A name tag of another kind is replaced, not given a text it cannot
    // hold.
    replaceOrAddTag(specialTagName(TAGID_NAME), MetaTag::makeTagById(TAGID_NAME, name));
}

// Handles packed and unpacked tags alike. A 64-bit tag is taken whole, while other kinds go
// through getTagU32. The value is treated as unsigned, so a 64-bit tag holding -1 becomes the
// largest uint64_t and sizeIs32Bit refuses it.
bool FileMeta::sizeTagValue(uint64_t& out) const {
    if (tagsPacked()) {
        PackedTags::Value value;
        if (!findPacked(specialTagName(TAGID_SIZE), value)) return false;
        if (value.type == TAG_64) {
            int64_t wide;
            // Copied byte by byte because a value inside packed tags need not be aligned for an
            // int64_t.
            std::memcpy(&wide, value.bytes, sizeof wide);
            out = static_cast<uint64_t>(wide);
            return true;
        }
        uint32_t size = 0;
        getTagU32(specialTagName(TAGID_SIZE), size);
        out = size;
        return true;
    }
    MetaTag* tag = findTag(specialTagName(TAGID_SIZE));
    if (tag == nullptr) return false;
    if (tag->getType() == TAG_64) {
        out = static_cast<uint64_t>(static_cast<MetaTag64*>(tag)->value());
        return true;
    }
    uint32_t size = 0;
    getTagU32(specialTagName(TAGID_SIZE), size);
    out = size;
    return true;
}

bool FileMeta::sizeIs32Bit() const {
    uint64_t size = 0;
    // A record without a size tag passes. 4,294,967,295 is the largest size accepted;
    // 4,294,967,296 is refused.
    return !sizeTagValue(size) || size <= 0xFFFFFFFFull;
}

uint64_t FileMeta::getSize() const {
    uint64_t size = 0;
    return sizeTagValue(size) ? size : 0;
}

void FileMeta::setSize(uint32_t size) {
    // The tag holds a signed integer, so only the bit pattern is kept: 3,000,000,000 is stored as
    // -1,294,967,296. The hash arrays are not touched here; if the part count changes,
    // holdsPartHashes answers false for the old array.
    const int32_t value = static_cast<int32_t>(size);
    MetaTag* tag = findTagById(TAGID_SIZE);
    if (tag != nullptr && tag->getType() == TAG_INT) {
        tag->setValue(&value);
        return;
    }
    // A narrowed (compacted) or foreign size tag is replaced in place: its
    // setValue would take only part of the 32-bit value.
    replaceOrAddTag(specialTagName(TAGID_SIZE), MetaTag::makeTagById(TAGID_SIZE, &value));
}

uint32_t FileMeta::numParts() const { return static_cast<uint32_t>(partCount(getSize())); }

uint32_t FileMeta::numCrumbs() const { return static_cast<uint32_t>(crumbCount(getSize())); }

// --- hash set -----------------------------------------------------------------

bool FileMeta::holdsPartHashes() const { return heldParts() > 0 && heldParts() == numParts(); }

// Compared with the current size on each call, so an array that no longer fits counts as not held
// even before it is dropped.
bool FileMeta::holdsCrumbHashes() const { return heldCrumbs() > 0 && heldCrumbs() == numCrumbs(); }

bool FileMeta::hasPartHashes() const { return numParts() < 2 || holdsPartHashes(); }

bool FileMeta::hasCrumbHashes() const { return numCrumbs() < 2 || holdsCrumbHashes(); }

const Hash128* FileMeta::getPartHash(uint32_t i) const {
    // The pointer leads into the trailer, or to the file hash for a one-part file, so it must not
    // be kept across a change of the hash set.
    if (holdsPartHashes()) return i < heldParts() ? &partData()[i] : nullptr;
    if (numParts() == 1 && i == 0) return &hash_;
    return nullptr;
}

uint64_t FileMeta::getCrumbHash(uint32_t i) const {
    if (!holdsCrumbHashes() || i >= heldCrumbs()) return 0;
    return crumbData()[i];
}

void FileMeta::adoptPartHashes(const LL& hashes) {
    if (hashes.count() != numParts()) return;
    std::vector<Hash128> copies;
    copies.reserve(hashes.count());
    LLIterator it(const_cast<LL&>(hashes));
    while (it.hasNext()) copies.push_back(*static_cast<const Hash128*>(it.next()));
    // The crumbs are handed over again because setHashArrays would otherwise drop them.
    setHashArrays(copies, crumbHashes());
}

bool FileMeta::readHashSet(i4_file* file) {
    if (file == nullptr) return false;
    try {
        return readHashSetOrRaise(file);
    } catch (const i4_err&) {
        return false;
    }
}

// Needs the file hash and the size tag in place. For 3 parts and 42 crumbs, both present, it reads
// 1 + 48 + 1 + 336 = 386 bytes; with fewer than two parts or crumbs, that section has no presence
// byte at all.
bool FileMeta::readHashSetOrRaise(i4_file* file) {
    bool result = true;
    const uint32_t parts = numParts();
    const uint32_t crumbs = numCrumbs();
    // Accepted part hashes are stored with the crumbs in one step, and on
    // their own when the stream ends before or inside the crumbs.
    std::vector<Hash128> accepted;
    if (parts > 1) {
        if (file->read_8() == 0) {
            // Reading goes on after absent or refused part hashes, because the crumb section still
            // follows and the stream must end up behind the whole set.
            result = false;
        } else {
            std::vector<Hash128> hashes = readHashes(file, parts);
            if (hashOfHashes(hashes) == hash_) accepted = std::move(hashes);
            else result = false;
        }
    }
    // Does nothing when no part hashes were accepted, so the ones already held survive.
    auto keepParts = [&] {
        if (!accepted.empty()) setHashArrays(accepted, crumbHashes());
    };
    try {
        if (crumbs > 1 && file->read_8() != 0) {
            const int64_t bytes = static_cast<int64_t>(crumbs) * 8;
            // Tested before the buffer is allocated, and without raising, so accepted part hashes
            // can still be stored.
            if (recordio::remaining(file) < bytes) {
                // The stream ends inside the crumbs: none are kept, and
                // nothing of it is left to read.
                keepParts();
                dropCrumbHashes();
                file->seek(file->size());
                return false;
            }
            std::vector<unsigned char> raw(static_cast<size_t>(bytes));
            file->readAll(raw.data(), bytes);
            // Crumb hashes cannot be checked against the file hash: the
            // ones held stay (until the partial file finds them wrong and
            // drops them), and another set offered later is passed over.
            if (holdsCrumbHashes()) {
                keepParts();
                return result;
            }
            std::vector<uint64_t> crumbArray(crumbs);
            // The stream is little-endian whatever the host; in the trailer the values are kept in
            // host order.
            for (uint32_t i = 0; i < crumbs; ++i) crumbArray[i] = i4_load_le64(&raw[size_t{i} * 8]);
            if (accepted.empty()) setHashArrays(partHashes(), crumbArray);
            else setHashArrays(accepted, crumbArray);
            return result;
        }
    } catch (const i4_err&) {
        // The stream may end at the crumbs' presence byte. Part hashes that passed their check are
        // stored before the error travels on.
        keepParts();
        throw;
    }
    keepParts();
    return result;
}

bool FileMeta::writeHashSet(i4_file* file) {
    if (file == nullptr) return false;
    // An empty file has no hash set, not even presence bytes.
    if (getSize() == 0) return true;
    const uint32_t parts = numParts();
    const uint32_t crumbs = numCrumbs();
    if (parts > 1) {
        const bool held = holdsPartHashes();
        // A missing array is still announced with a 0, otherwise the reader would take the next
        // section's bytes for this one.
        if (file->write_8(held ? 1 : 0) != 1) return false;
        if (held && !writeHashes(file, partHashes())) return false;
    }
    if (crumbs > 1) {
        const bool held = holdsCrumbHashes();
        if (file->write_8(held ? 1 : 0) != 1) return false;
        if (held) {
            const HashSpan<uint64_t> held = crumbHashes();
            std::vector<unsigned char> raw(held.size() * 8);
            for (size_t i = 0; i < held.size(); ++i) i4_store_le64(&raw[i * 8], held[i]);
            if (!recordio::writeAll(file, raw.data(), static_cast<int64_t>(raw.size()))) return false;
        }
    }
    return true;
}

// Must follow writeHashSet branch by branch. With 3 parts held and 42 crumbs not held it gives 1 +
// 48 + 1 = 50.
uint64_t FileMeta::hashSetByteSize() const {
    if (getSize() == 0) return 0;
    uint64_t size = 0;
    const uint64_t parts = numParts();
    const uint64_t crumbs = numCrumbs();
    if (parts > 1) size += holdsPartHashes() ? 1 + Hash128::kSize * parts : 1;
    if (crumbs > 1) size += holdsCrumbHashes() ? 1 + 8 * crumbs : 1;
    return size;
}

// The record changes only at the final setHashArrays, so a refused or short list leaves the held
// hashes as they were. For size 0 a count of 0 passes only if the file hash is the MD4 of empty
// input.
bool FileMeta::readPartHashes(i4_file* file) {
    if (file == nullptr) return false;
    try {
        const uint16_t count = file->read_16();
        // A one-part file's only part hash is the file hash: its list may
        // carry no hash or that one hash, and no array is kept.
        if (numParts() == 1 && count <= 1) {
            if (count == 0) return true;
            return readHashes(file, 1)[0] == hash_;
        }
        if (count != numParts()) return false;
        std::vector<Hash128> hashes = readHashes(file, count);
        if (!(hashOfHashes(hashes) == hash_)) return false;
        setHashArrays(hashes, crumbHashes());
        return true;
    } catch (const i4_err&) {
        return false;
    }
}

bool FileMeta::writePartHashes(i4_file* file) {
    if (file == nullptr) return false;
    if (!holdsPartHashes()) return file->write_16(0) == 2;
    // The count fits 16 bits: a size below 4 GiB gives at most 442 parts.
    if (file->write_16(static_cast<uint16_t>(heldParts())) != 2) return false;
    return writeHashes(file, partHashes());
}

uint64_t FileMeta::partHashesWireSize() const {
    // What writePartHashes writes: the count alone when no array is held.
    return 2 + (holdsPartHashes() ? Hash128::kSize * heldParts() : 0);
}

// --- matching -------------------------------------------------------------------

bool FileMeta::matchesFile(uint64_t size, int64_t modTime, const char* name) const {
    // The time is compared first because it needs no search through the tags.
    if (modTime_ != modTime) return false;
    uint64_t ownSize = 0;
    // A record without a size tag matches nothing, not even a size of 0.
    if (!sizeTagValue(ownSize) || ownSize != size) return false;
    const char* ownName = nameOrNull();
    return ownName != nullptr && name != nullptr && std::strcmp(ownName, name) == 0;
}
