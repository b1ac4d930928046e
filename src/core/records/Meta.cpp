/*
 * Keeps a record's tags in one of two states: a list of tag objects, or packed bytes that share
 * one heap block with a derived record's trailer. While tags_ is null the packed bytes count;
 * list() unpacks them into objects, which count from then on, and packTags() goes back. Calls that
 * hand out or change single tags work on the objects. Simple reads such as getTagU32 look into the
 * packed bytes first, and passes over the whole record run through withTags, which lends out a
 * temporary list. The trailer survives clearing, packing and unpacking, because rebuildBlock
 * carries it into each new block.
 */
#include "core/records/Meta.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"
#include "core/records/RecordIO.h"
#include "core/records/SerializableLists.h"
#include "core/records/TagIdTable.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"

namespace {

MetaTag* tagAt(LLIterator& it) { return static_cast<MetaTag*>(it.next()); }

// The smallest tag: a type byte and a one-byte name (an empty short string).
constexpr int64_t kMinTagBytes = 2;

// The first up to four bytes at p as a little-endian number.
uint32_t leadingBytes(const void* p, size_t available) {
    // An empty container may answer null for its data, and memcpy from null is undefined even for
    // zero bytes.
    if (p == nullptr) return 0;
    // The zero fill supplies the missing high bytes of a short value: the text "AB" gives 0x4241,
    // which is 16961.
    unsigned char bytes[4] = {0, 0, 0, 0};
    std::memcpy(bytes, p, available < 4 ? available : 4);
    // Shifting the bytes together gives the same number whatever the byte order of the machine.
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) |
           (uint32_t(bytes[3]) << 24);
}

// A tag's value as 32 bits: integers by value (narrow ones widened), other
// kinds by the first four bytes of their value.
uint32_t value32(MetaTag* tag) {
    switch (tag->getType()) {
        case TAG_INT: return static_cast<uint32_t>(static_cast<MetaTagInt*>(tag)->value());
        case TAG_U16: return static_cast<MetaTagU16*>(tag)->value();
        case TAG_U8: return static_cast<MetaTagU8*>(tag)->value();
        case TAG_BOOL: return static_cast<MetaTagBool*>(tag)->value() ? 1 : 0;
        // Only the low 32 bits survive: 4294967301 (2^32 + 5) comes out as 5.
        case TAG_64: return static_cast<uint32_t>(static_cast<MetaTag64*>(tag)->value());
        case TAG_TIME:
            return static_cast<uint32_t>(static_cast<MetaTagTime*>(tag)->value().seconds);
        // A float yields its bit pattern, not a converted number, so getTagFloat reads the tag
        // itself instead of using this function.
        case TAG_FLOAT: return leadingBytes(tag->getValue(), 4);
        case TAG_HASH128: return leadingBytes(tag->getValue(), 16);
        case TAG_STRING: {
            const char* text = static_cast<MetaTagString*>(tag)->text();
            return text != nullptr ? leadingBytes(text, std::strlen(text)) : 0;
        }
        case TAG_BLOB: {
            const auto& bytes = static_cast<MetaTagBlob*>(tag)->bytes();
            return leadingBytes(bytes.data(), bytes.size());
        }
        case TAG_BOOLARRAY: {
            const boolarray& bits = static_cast<MetaTagBoolArray*>(tag)->value();
            return leadingBytes(bits.bytes(), bits.byteCount());
        }
        default: return 0;
    }
}

// setCompact(on) on every tag; a tag that hands back a replacement gives way
// to it in its place.
void setAllCompact(LL& tags, bool on) {
    LLIterator it(tags);
    while (it.hasNext()) {
        MetaTag* tag = tagAt(it);
        // A null answer means the tag changed itself and stays. Otherwise the replacement takes
        // the list position before the old tag is deleted, so the order of the tags is kept and
        // the list does not point at a dead tag.
        if (MetaTag* replacement = tag->setCompact(on)) {
            it.replaceCurrent(replacement);
            delete tag;
        }
    }
}

// The packed value as 32 bits, as value32 gives it for the tag.
uint32_t packedValue32(const PackedTags::Value& v) {
    // The argument serves only to name the type. The value sits at an arbitrary offset among the
    // packed bytes, so it is copied out rather than read through a cast pointer that might be
    // misaligned.
    auto load = [&v](auto sample) {
        decltype(sample) x;
        std::memcpy(&x, v.bytes, sizeof x);
        return x;
    };
    switch (v.type) {
        case TAG_INT: return static_cast<uint32_t>(load(int32_t{}));
        case TAG_U16: return load(uint16_t{});
        case TAG_U8: return load(uint8_t{});
        case TAG_BOOL: return load(uint8_t{}) != 0 ? 1 : 0;
        case TAG_64: return static_cast<uint32_t>(load(int64_t{}));
        case TAG_FLOAT: return leadingBytes(v.bytes, 4);
        case TAG_HASH128: return leadingBytes(v.bytes, 16);
        case TAG_STRING: {
            // The length comes from strlen, so packed text must carry its terminating zero; a tag
            // without a value is not looked at.
            const char* text = reinterpret_cast<const char*>(v.bytes);
            return v.hasValue ? leadingBytes(text, std::strlen(text)) : 0;
        }
        default: return 0;
    }
}

constexpr size_t kBlockHeader = 8;

// Index 0 is the trailer size and index 1 the size of the packed tags, in the machine's own byte
// order, just as rebuildBlock stores them.
uint32_t blockField(const unsigned char* block, int index) {
    uint32_t v;
    std::memcpy(&v, block + 4 * index, 4);
    return v;
}

void deleteTags(LL& list) {
    LLIterator it(list);
    while (it.hasNext()) delete tagAt(it);
    // Clearing only unlinks, so the objects are deleted first; without this step the list would
    // keep dangling pointers.
    list.clear();
}

}  // namespace

Meta::Meta() = default;

// tags_ and block_ start as null, so the clear inside assign finds nothing to free.
Meta::Meta(const Meta& other) : Serializable() { assign(&other); }

Meta& Meta::operator=(const Meta& other) {
    assign(&other);
    return *this;
}

// Freeing the block ends the trailer as well, so a derived record must not use its trailer
// pointers after this destructor has run.
Meta::~Meta() {
    if (tags_ != nullptr) deleteTags(*tags_);
    delete tags_;
    std::free(block_);
}

// --- storage -------------------------------------------------------------------

LL& Meta::list() const {
    // A const call can land here and change the record, which is why tags_ is mutable. Once tags_
    // is set, even to an empty list, readers no longer consult the packed bytes.
    if (tags_ == nullptr) {
        tags_ = new LL;
        // The packed bytes stay until the tags are cleared: texts handed out
        // from them before remain valid as long as they would have.
        if (packedSize() > 0) PackedTags::unpack(packedBytes(), packedSize(), *tags_);
    }
    return *tags_;
}

// With packed tags but a trailer of size 0 this is still not null, so trailerSize() has to be
// asked whether there are bytes to read.
const unsigned char* Meta::trailer() const { return block_ != nullptr ? block_ + kBlockHeader : nullptr; }

unsigned char* Meta::trailer() { return block_ != nullptr ? block_ + kBlockHeader : nullptr; }

uint32_t Meta::trailerSize() const { return block_ != nullptr ? blockField(block_, 0) : 0; }

// The tags follow the trailer directly: with a 32-byte trailer they start at offset 8 + 32 = 40.
const unsigned char* Meta::packedBytes() const {
    return block_ != nullptr ? block_ + kBlockHeader + trailerSize() : nullptr;
}

uint32_t Meta::packedSize() const { return block_ != nullptr ? blockField(block_, 1) : 0; }

// Builds the new block completely before letting go of the old one. When both sizes are 0 the
// record ends up with no block at all.
void Meta::rebuildBlock(uint32_t trailerBytes, const unsigned char* tags, uint32_t tagBytes) {
    unsigned char* fresh = nullptr;
    if (trailerBytes > 0 || tagBytes > 0) {
        // The trailer starts 8 bytes into a block from malloc: 8-aligned.
        fresh = static_cast<unsigned char*>(std::malloc(kBlockHeader + size_t{trailerBytes} + tagBytes));
        // Nothing has been changed yet at this point, so a failed allocation leaves the record as
        // it was.
        if (fresh == nullptr) throw std::bad_alloc();
        std::memcpy(fresh, &trailerBytes, 4);
        std::memcpy(fresh + 4, &tagBytes, 4);
        // A shrinking trailer is cut and a growing one keeps its old bytes at the front: going
        // from 16 to 40 copies 16 and leaves 24 undefined.
        const uint32_t kept = std::min(trailerBytes, trailerSize());
        if (kept > 0) std::memcpy(fresh + kBlockHeader, trailer(), kept);
        if (tagBytes > 0) std::memcpy(fresh + kBlockHeader + trailerBytes, tags, tagBytes);
    }
    // The old block is freed last because the trailer, and for setTrailer also the tags argument,
    // are read from it above.
    std::free(block_);
    block_ = fresh;
}

// Pointers into the old block, to the trailer as well as to packed texts, are void after this
// call. The answer is null when size is 0 and there are no packed bytes.
unsigned char* Meta::setTrailer(uint32_t size) {
    rebuildBlock(size, packedBytes(), packedSize());
    return trailer();
}

bool Meta::packTags() {
    if (tags_ == nullptr) return true;
    // The buffer keeps its capacity between calls on a thread, so packing many records in a row
    // rarely has to allocate here.
    thread_local std::string packed;
    packed.clear();
    // The block stores the packed size in 32 bits, so a larger result is refused while the tag
    // objects are still in place.
    if (!PackedTags::pack(*tags_, packed) || packed.size() > UINT32_MAX) return false;
    rebuildBlock(trailerSize(), reinterpret_cast<const unsigned char*>(packed.data()),
                 static_cast<uint32_t>(packed.size()));
    // The objects go only after the new block exists; if rebuildBlock throws, the record still has
    // its tags.
    deleteTags(*tags_);
    delete tags_;
    tags_ = nullptr;
    return true;
}

// False can mean that the name is absent or that the tags are held as objects, so callers check
// tags_ before relying on it.
bool Meta::findPacked(const char* name, PackedTags::Value& out) const {
    return tags_ == nullptr && PackedTags::find(packedBytes(), packedSize(), name, out);
}

// While the tags are packed, use sees a throwaway list: changes to it are lost, and pointers to
// its tags must not outlive the call.
template <typename Use>
auto Meta::withTags(Use use) const {
    if (tags_ != nullptr) return use(*tags_);
    // The destructor deletes the unpacked tags even when use throws, as the serialisers may with
    // an i4_err.
    struct Temporary {
        LL list;
        ~Temporary() { deleteTags(list); }
    } temporary;
    PackedTags::unpack(packedBytes(), packedSize(), temporary.list);
    return use(temporary.list);
}

uint32_t Meta::tagCount() const {
    return tags_ != nullptr ? tags_->count() : PackedTags::count(packedBytes(), packedSize());
}

bool Meta::hasTag(const char* name) const {
    if (tags_ != nullptr) return findTag(name) != nullptr;
    PackedTags::Value value;
    return findPacked(name, value);
}

// --- forms ---------------------------------------------------------------------

bool Meta::toNetwork(i4_file* file) {
    try {
        return withTags([file](LL& tags) { return SerializableLists::saveListNetwork(file, &tags); });
    } catch (const i4_err&) {
        return false;
    }
}

bool Meta::toDisk(i4_file* file) {
    try {
        return withTags([file](LL& tags) { return SerializableLists::saveList(file, &tags); });
    } catch (const i4_err&) {
        return false;
    }
}

bool Meta::readTags(i4_file* file, bool network) {
    int32_t count = static_cast<int32_t>(file->read_32());
    if (count <= 0) return true;
    // Compares the count with what the remaining bytes can hold before any tag is built: 10 bytes
    // left allow at most 5 tags, so a count of 6 fails at once.
    bool fits = count <= recordio::remaining(file) / kMinTagBytes;
    LL& tags = list();
    for (int32_t i = 0; fits && i < count; ++i) {
        MetaTag* tag = MetaTag::readTag(file);
        if (tag == nullptr) {
            fits = false;
            break;
        }
        // Each tag joins the record as soon as it is read, so the record already owns it if a
        // later read throws.
        tags.append(tag);
    }
    if (fits) return true;
    if (network) uiPrintVerbose("ERROR: Meta::fromNetwork()\n");
    else uiPrintAndLog("ERROR: Meta::fromDisk()\n");
    return false;
}

bool Meta::fromDisk(i4_file* file) {
    clear();
    try {
        return readTags(file, false);
    } catch (const i4_err&) {
        // Drops the tags that were read before the error.
        clear();
        return false;
    }
}

bool Meta::fromNetwork(i4_file* file) {
    clear();
    try {
        return readTags(file, true);
    } catch (const i4_err&) {
        // Unlike fromDisk, this keeps the tags that were read before the error.
        return false;
    }
}

uint64_t Meta::byteSize() {
    return withTags([](LL& tags) {
        // Starts with the 4 bytes of the count field, so an empty record answers 4.
        uint64_t size = 4;
        LLIterator it(tags);
        while (it.hasNext()) size += tagAt(it)->byteSize();
        return size;
    });
}

void Meta::assign(const Meta* other) {
    // Assigning a record to itself must stop here, because the clear below would delete the very
    // tags to be copied.
    if (other == nullptr || other == this) return;
    // Only tags are replaced; this record's trailer stays and the other's is not copied.
    clear();
    LL& mine = list();
    if (other->tags_ == nullptr) {
        // A packed record is copied without unpacking it.
        PackedTags::unpack(other->packedBytes(), other->packedSize(), mine);
        return;
    }
    LLIterator it(*other->tags_);
    while (it.hasNext()) mine.append(tagAt(it)->clone());
}

void Meta::compact() { setAllCompact(list(), true); }

void Meta::uncompact() { setAllCompact(list(), false); }

// A linear search that unpacks a packed record for good; hasTag and getTagU32 answer without doing
// so.
MetaTag* Meta::findTag(const char* name) const {
    if (name == nullptr) return nullptr;
    LLIterator it(list());
    while (it.hasNext()) {
        MetaTag* tag = tagAt(it);
        if (tag->nameIs(name)) return tag;
    }
    return nullptr;
}

MetaTag* Meta::findTagById(uint32_t id) const {
    if (id < 1 || id > kLastSpecialTag) return nullptr;
    // The match is by name alone, so a tag of another type under the special name is found too.
    return findTag(specialTagName(id));
}

void Meta::addTag(MetaTag* tag) { list().append(tag); }

bool Meta::addTagIfAbsent(const char* name, uint32_t type) {
    // False therefore has two meanings: the name is already present, or no tag could be made for
    // the type.
    if (findTag(name) != nullptr) return false;
    MetaTag* tag = MetaTag::makeTag(type, name, nullptr);
    if (tag == nullptr) return false;
    list().append(tag);
    return true;
}

bool Meta::removeTag(const char* name) {
    MetaTag* tag = findTag(name);
    if (tag == nullptr) return false;
    list().remove(tag);
    delete tag;
    return true;
}

void Meta::removeMatchingTag(const char* name, const void* value, uint32_t type) {
    LLIterator it(list());
    while (it.hasNext()) {
        MetaTag* tag = tagAt(it);
        // The type is compared first because valueEquals reads the pointer as the tag's own kind.
        if (tag->getType() == type && tag->nameIs(name) && tag->valueEquals(value)) {
            it.removeCurrent();
            delete tag;
        }
    }
}

// There is no type check here: value must point to the kind that the existing tag holds, or
// setValue would misread it. putTag is the step that copes with differing kinds.
bool Meta::setTagValue(const char* name, const void* value) {
    MetaTag* tag = findTag(name);
    if (tag == nullptr) return false;
    tag->setValue(value);
    return true;
}

bool Meta::putTag(const char* name, uint32_t type, const void* value, MetaTag* fresh) {
    // The value is given as a pointer to the caller's kind. A tag of another
    // kind under the name (a compacted integer, or a record from a peer or a
    // file that used the name for another kind) would read it as its own
    // kind, so it is replaced in its place by the fresh tag.
    LLIterator it(list());
    while (it.hasNext()) {
        MetaTag* tag = tagAt(it);
        if (!tag->nameIs(name)) continue;
        if (tag->getType() == type) {
            tag->setValue(value);
            // The existing tag object stays, so pointers to it remain valid; in the other branch
            // they become void.
            delete fresh;
        } else {
            it.replaceCurrent(fresh);
            delete tag;
        }
        return true;
    }
    list().append(fresh);
    return true;
}

bool Meta::setOrAddTag(const char* name, const void* value, uint32_t type) {
    MetaTag* fresh = MetaTag::makeTag(type, name, value);
    // With no tag to be made for this type, an existing tag of the name can still take the value.
    if (fresh == nullptr) return setTagValue(name, value);
    return putTag(name, type, value, fresh);
}

bool Meta::setOrAddTagById(uint32_t id, const void* value) {
    if (id > kLastSpecialTag) return false;
    MetaTag* fresh = MetaTag::makeTagById(id, value);
    if (fresh == nullptr) return setTagValue(specialTagName(id), value);
    return putTag(specialTagName(id), fresh->getType(), value, fresh);
}

// The pointer leads into a tag the record owns, so it must not be used once that tag is removed,
// replaced or packed.
void* Meta::getTagValue(const char* name) const {
    MetaTag* tag = findTag(name);
    return tag != nullptr ? tag->getValue() : nullptr;
}

bool Meta::getTagU32(const char* name, uint32_t& out) const {
    // Reads straight from the packed bytes and leaves the record packed. When the name is absent,
    // out keeps its old value.
    if (tags_ == nullptr) {
        PackedTags::Value value;
        if (!findPacked(name, value)) return false;
        out = packedValue32(value);
        return true;
    }
    MetaTag* tag = findTag(name);
    if (tag == nullptr) return false;
    out = value32(tag);
    return true;
}

int32_t Meta::getTagInt(const char* name) const {
    uint32_t value = 0;
    // The bits are reinterpreted as signed, so 0xFFFFFFFF comes back as -1; a result of 0 may also
    // mean that the tag is absent.
    return getTagU32(name, value) ? static_cast<int32_t>(value) : 0;
}

float Meta::getTagFloat(const char* name) const {
    MetaTag* tag = findTag(name);
    if (tag == nullptr) return 0.0f;
    switch (tag->getType()) {
        case TAG_FLOAT: return static_cast<MetaTagFloat*>(tag)->value();
        // Large integers are rounded to the precision of a float: 16777217 becomes 16777216.
        case TAG_INT: return static_cast<float>(static_cast<MetaTagInt*>(tag)->value());
        case TAG_U16: return static_cast<MetaTagU16*>(tag)->value();
        case TAG_U8: return static_cast<MetaTagU8*>(tag)->value();
        case TAG_64: return static_cast<float>(static_cast<MetaTag64*>(tag)->value());
        default: return 0.0f;
    }
}

char* Meta::getTagText(const char* name, char* buffer, size_t size) const {
    // Without at least one byte there is no room even for the terminating zero, so the buffer is
    // left alone.
    if (buffer == nullptr || size < 1) return buffer;
    MetaTag* tag = findTag(name);
    if (tag == nullptr || tag->valueText(buffer, size) == nullptr) buffer[0] = '\0';
    return buffer;
}

char* Meta::getTagTextById(uint32_t id, char* buffer, size_t size) const {
    if (id > kLastSpecialTag) {
        if (buffer != nullptr && size > 0) buffer[0] = '\0';
        return buffer;
    }
    return getTagText(specialTagName(id), buffer, size);
}

void Meta::merge(const Meta* other) {
    // Merging a record with itself would remove tags from the list being walked.
    if (other == nullptr || other == this) return;
    other->withTags([this](LL& theirs) {
        LLIterator it(theirs);
        while (it.hasNext()) {
            MetaTag* tag = tagAt(it);
            // Removing before appending lets the later value win, even among other's own
            // duplicates: a=1 followed by a=2 leaves only a=2. Tags without a name are simply
            // added.
            if (tag->hasName()) removeTag(tag->getName());
            list().append(tag->clone());
        }
        return true;
    });
}

void Meta::clear() {
    if (tags_ != nullptr) deleteTags(*tags_);
    // The packed bytes must go too, or the next list() on a packed record would bring the old tags
    // back. The trailer is kept.
    if (packedSize() > 0) rebuildBlock(trailerSize(), nullptr, 0);
}

void Meta::dump() const {
    // Going through withTags means that printing a packed record leaves it packed.
    withTags([](LL& tags) {
        LLIterator it(tags);
        while (it.hasNext()) {
            MetaTag* tag = tagAt(it);
            char text[255];
            const char* value = tag->valueText(text, sizeof text);
            uiPrintLine("%s: %s\n", MetaTag::displayName(tag), value != nullptr ? value : "");
        }
        return true;
    });
}
