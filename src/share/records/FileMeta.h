#pragma once
// FileMeta: the record of one file (shared, known, downloaded, uploaded or
// offered by another client). A tagged record whose name and size are the
// special tags 1 (string) and 2 (32-bit integer), plus the file hash, the
// local path, the file's modification time and its hash set: one 16-byte MD4
// hash per part of 9,728,000 bytes and one 8-byte hash per crumb of 486,400
// bytes.
//
// A file of one part keeps no part-hash array (its part hash is the file
// hash); a file of one crumb keeps no crumb array. An array is held only with
// as many entries as the current size gives parts or crumbs. The arrays share
// one heap block with the packed tags (see Meta) to keep large lists small.
//
// Disk form (little-endian):
//   u8 2, u32 modification time, 16-byte file hash, the tags (u32 count,
//   tags), then the hash set when the size is not 0:
//     P > 1: u8 presence (1 held, 0 not), after a 1 the P part hashes;
//     K > 1: u8 presence, after a 1 the K crumb hashes of 8 bytes each.
//   Two older layouts are read too (see fromDisk).
// Network form: 16-byte file hash, u32 0, u16 0, the tags (u32 count, tags).
// Part-hash list form (peer packets): u16 count, then the 16-byte hashes.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/ids/Hash128.h"
#include "core/records/Meta.h"
#include "i4min/string/i4_str.h"
#include "share/records/HashSpan.h"

class FileHashState;
class LL;
class XMLNode;
class i4_file;

class FileMeta : public Meta {
public:
    static constexpr uint8_t kDiskVersion = 2;
    // The name a record without a name tag is given by getName.
    static constexpr const char* kUnknownName = "????";
    // Bytes of the network form before the tags.
    static constexpr uint64_t kNetworkHeaderSize = 22;
    // Names of the compact media tags (ids 211, 212 and 213).
    static constexpr const char* kCompactLengthName = "\xD3";
    static constexpr const char* kCompactBitrateName = "\xD4";
    static constexpr const char* kCompactCodecName = "\xD5";
    static constexpr uint32_t kCompactLengthId = 211;
    static constexpr uint32_t kCompactBitrateId = 212;
    static constexpr uint32_t kCompactCodecId = 213;

    // An empty record: no tags, no path, zero hash, time 0, no hash arrays.
    FileMeta();
    FileMeta(const FileMeta& other);
    // A copy of a record: the tags; when it is a FileMeta, also its hash,
    // path, time and hash set.
    explicit FileMeta(const Meta& other);
    FileMeta& operator=(const FileMeta& other);
    ~FileMeta() override;

    // --- forms ---------------------------------------------------------
    // The serialisation operations catch i4_err and answer false.
    bool toNetwork(i4_file* file) override;
    // Drops the hash arrays, then reads the network form.
    bool fromNetwork(i4_file* file) override;
    bool toDisk(i4_file* file) override;
    // Reads any of the three disk layouts (the hash arrays are dropped
    // first). The result is that of reading the tags; the hash set's checks
    // do not change it, but a hash set cut short does.
    //   current:    u8 2, u32 time, hash, tags, hash set
    //   version 2:  u8 2, 3 bytes, hash, u16, tags, hash set; recognised by
    //               the bytes 00 00 02 01 at offset 24; time becomes 0
    //   oldest:     u32 time, hash, u16 n, n part hashes, tags (first byte
    //               not 2); the part hashes are kept only when they hash to
    //               the file hash
    // A crumb array whose last entry is zero is dropped (saved before all
    // crumbs were hashed).
    bool fromDisk(i4_file* file) override;
    // Bytes of the network form: 22 + the tags' form.
    uint64_t byteSize() override;

    // A copy of another record (nothing for null or this): the tags, and for
    // a FileMeta its path, time, hash and hash arrays (as many as the size
    // gives).
    void assign(const Meta* other) override;
    // The tags only (Meta::assign).
    void assignTags(const Meta* other);

    // "length" (h:m:s text) -> integer 0xD3 in seconds, "codec" -> string
    // 0xD5, "Bitrate"/"bitrate" -> integer 0xD4; then Meta::compact.
    void compact() override;
    // The reverse ("length" as "hh:mm:ss", "codec", integer "bitrate"),
    // then Meta::uncompact.
    void uncompact() override;

    // Server form: hash, six bytes 0xFB with a path (u32 0 + u16 0 without),
    // then the record is compacted and its tags written in network form.
    bool toServer(i4_file* file);

    // --- hashing a local file -------------------------------------------
    // Builds the record of the local file at path and prepares state (which
    // takes the open file): path, name tag (the text after the last '/'),
    // size tag, and zeroed hash arrays. Raises i4_err "couldn't open" when the
    // file cannot be opened for reading or is not a regular file, and "file
    // too large" for 4 GiB or more (the size tag is 32-bit). The modification
    // time is left to the caller.
    void fromFile(const char* path, FileHashState& state);
    // Hashes the next crumb; true while bytes remain, false once the file
    // hash is set. Raises i4_err "not all read" when the file ends early.
    bool hashCrumb(FileHashState& state);

    // --- name, size, counts ---------------------------------------------
    // The name tag's text; a record without a name tag is given one holding
    // "????" first. "" when the name tag holds no text.
    const char* getName();
    // The name tag's text, or null; never changes the record.
    const char* nameOrNull() const;
    void setName(const char* name);
    // The size tag's value, 0 without one. Sizes are 32-bit: a record read
    // from bytes whose size tag holds 4 GiB or more (a 64-bit tag) is
    // refused, and a tag of that kind set in memory is answered whole,
    // never cut to its low 32 bits.
    uint64_t getSize() const;
    void setSize(uint32_t size);
    // Parts of 9,728,000 and crumbs of 486,400 bytes in the size (0 for 0).
    uint32_t numParts() const;
    uint32_t numCrumbs() const;

    // --- hash set ---------------------------------------------------------
    // Part i's hash: from the array, or the file hash when the file has one
    // part; null otherwise (and for i out of range).
    const Hash128* getPartHash(uint32_t i) const;
    // Crumb i's hash (the first 8 digest bytes read little-endian); 0 without
    // a crumb array or for i out of range.
    uint64_t getCrumbHash(uint32_t i) const;
    // True when there are fewer than 2 parts (crumbs) or the array is held.
    bool hasPartHashes() const;
    bool hasCrumbHashes() const;
    // Whether an array is held (with as many entries as the size gives).
    bool holdsPartHashes() const;
    bool holdsCrumbHashes() const;
    // The arrays held (empty when none), valid until the hash set changes.
    HashSpan<Hash128> partHashes() const;
    HashSpan<uint64_t> crumbHashes() const;
    void dropPartHashes();
    void dropCrumbHashes();

    // Takes copies of the hashes (an LL of Hash128*) as part hashes when
    // their count equals the number of parts; otherwise changes nothing. The
    // hashes are not checked against the file hash.
    void adoptPartHashes(const LL& hashes);

    // The hash set of the disk form. Reading: part hashes that do not hash to
    // the file hash are refused (the held ones stay) and the result is false;
    // a presence byte of 0 for the parts makes it false too; crumb hashes cut
    // short are dropped with false. A short stream gives false. Crumb hashes
    // held stay: those of a later set are read and passed over.
    bool readHashSet(i4_file* file);
    bool writeHashSet(i4_file* file);
    uint64_t hashSetByteSize() const;

    // The part-hash list form. Reading refuses a count other than the number
    // of parts without reading on, and hashes that do not hash to the file
    // hash after reading them. For a one-part file a count of 0 is taken, and
    // a count of 1 when that hash is the file hash (no array is kept). Writing gives a count of 0 when no part array
    // is held.
    bool readPartHashes(i4_file* file);
    bool writePartHashes(i4_file* file);
    uint64_t partHashesWireSize() const;

    // --- matching and stripping ------------------------------------------
    // Same modification time, same size tag, and a name tag equal byte for
    // byte to name.
    bool matchesFile(uint64_t size, int64_t modTime, const char* name) const;
    // Removes the local and transfer tags (special ids 19, 8 and 18, "# Sent",
    // "Last Seen Complete", "dd", "ain"), every unpublished tag and every
    // string tag with an empty text, before the record leaves the machine.
    void removeTransientTags();

    // --- other forms and output ----------------------------------------------
    // The network form as hexadecimal text in the node's value, and back.
    bool toXML(XMLNode* node);
    bool fromXML(const XMLNode* node);
    // Prints the tags, "Path: %s", "Hash: %s" and, with hashes, every held
    // part and crumb hash, one line each.
    void print(bool withHashes);

    // --- fields -----------------------------------------------------------
    const Hash128& getHash() const { return hash_; }
    void setHash(const Hash128& hash) { hash_ = hash; }
    const i4_str& getPath() const;
    void setPath(const char* path);
    // Seconds since the epoch; 0 when unknown. Stored as 32 bits on disk.
    int64_t getModTime() const { return modTime_; }
    void setModTime(int64_t seconds) { modTime_ = seconds; }

private:
    // readHashSet without its catch: a short part-hash list raises.
    bool readHashSetOrRaise(i4_file* file);
    // A record that begins with the version byte: the current layout, or the
    // older version-2 layout (known by its marker), which begins alike.
    bool readVersionedRecord(i4_file* file, int64_t start);
    // A record from before the version byte.
    bool readOldest(i4_file* file, int64_t start);
    // Puts tag in place of the first tag of that name, or appends it.
    void replaceOrAddTag(const char* name, MetaTag* tag);
    // The size tag's whole value into out; false without a size tag.
    bool sizeTagValue(uint64_t& out) const;
    // Whether the size tag, if any, holds a 32-bit size (the size the hash
    // set and every 32-bit wire field are made for).
    bool sizeIs32Bit() const;

    // The hash arrays live in the record's trailer (Meta): u32 crumb count,
    // u32 part count, the crumb hashes (8 bytes each), the part hashes.
    uint32_t heldCrumbs() const;
    uint32_t heldParts() const;
    uint64_t* crumbData();
    Hash128* partData();
    const uint64_t* crumbData() const;
    const Hash128* partData() const;
    // Replaces both arrays (either may be empty).
    void setHashArrays(const std::vector<Hash128>& parts, const std::vector<uint64_t>& crumbs);

    int64_t modTime_ = 0;
    std::unique_ptr<i4_str> path_;  // null for no path
    Hash128 hash_;
};
