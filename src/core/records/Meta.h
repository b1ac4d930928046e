#pragma once
// Meta: a tagged record, the list of its MetaTags. The record owns its tags:
// clearing or destroying it deletes them.
//
// A record may hold its tags packed as bytes (packTags, core/records/
// PackedTags.h) while nobody asks for tag objects: the first call that needs
// them (tags(), findTag, a change) unpacks them once, for good. Reads of one
// value (getTagU32, hasTag, the file record's name and size) and the
// serialisations work on the packed bytes without unpacking. Unpacking
// changes the record, so a packed record shared between threads is used
// under its owner's lock like any record that may change.
//
// A derived record may keep a trailer of its own bytes in the same heap
// block as the packed tags (the file record's hash arrays).
//
// Disk and network form (the same bytes): u32 tag count, then the tags.
// Tags are found by exact, case-sensitive name; tags without a name never
// match. FileMeta, UserMeta and Service derive from Meta.

#include <cstddef>
#include <cstdint>

#include "core/lists/LL.h"
#include "core/records/PackedTags.h"
#include "core/xml/Serializable.h"

class i4_file;
class MetaTag;

class Meta : public Serializable {
public:
    Meta();
    // A copy holds clones of the other record's tags.
    Meta(const Meta& other);
    Meta& operator=(const Meta& other);
    ~Meta() override;

    // Write the count and the tags; false (with the list writer's message)
    // when a tag fails or an i4_err is raised.
    bool toNetwork(i4_file* file) override;
    // Reads a record into this one (cleared first). A count that is 0 or
    // negative as a signed value gives an empty record. A tag that cannot be
    // read prints "ERROR: Meta::fromNetwork()\n" (verbose) and answers
    // false, keeping the tags before it; so does a count larger than the
    // bytes left could hold.
    bool fromNetwork(i4_file* file) override;
    bool toDisk(i4_file* file) override;
    // As fromNetwork, with "ERROR: Meta::fromDisk()\n" (printed and logged);
    // an i4_err empties the record.
    bool fromDisk(i4_file* file) override;
    // 4 + the tags' sizes (which may over-count the compact forms: sizes
    // serve to reserve buffers).
    uint64_t byteSize() override;

    // Replaces the tags by clones of other's (nothing for null or this).
    virtual void assign(const Meta* other);
    // Every tag to its compact form: 32-bit integers of 0..65535 become 8- or
    // 16-bit tags, and all tags write their compact forms.
    virtual void compact();
    // Back: 8- and 16-bit integer tags become 32-bit ones, full forms again.
    virtual void uncompact();

    // The first tag of that name, or null.
    MetaTag* findTag(const char* name) const;
    // The first tag of that special id (by its one-character name), or null.
    MetaTag* findTagById(uint32_t id) const;
    // Appends the tag (the record takes it; null is ignored).
    void addTag(MetaTag* tag);
    // Appends makeTag(type, name, no value) unless the name is present;
    // whether it added one.
    bool addTagIfAbsent(const char* name, uint32_t type);
    // Removes and deletes the first tag of that name; whether there was one.
    bool removeTag(const char* name);
    // Removes and deletes every tag of that type code and name whose
    // valueEquals(value) holds.
    void removeMatchingTag(const char* name, const void* value, uint32_t type);

    // setValue on the named tag; false when there is none.
    bool setTagValue(const char* name, const void* value);
    // Sets the named tag's value when the tag is of that type; a tag of
    // another kind under the name is replaced in its place by
    // makeTag(type, name, value); with no such tag one is appended. False
    // only when no tag could be made.
    bool setOrAddTag(const char* name, const void* value, uint32_t type);
    // The same by special id, with the table's name and type.
    bool setOrAddTagById(uint32_t id, const void* value);

    // The named tag's value pointer, or null.
    void* getTagValue(const char* name) const;
    // The named tag's value as a 32-bit number (8- and 16-bit values
    // widened); false when absent.
    bool getTagU32(const char* name, uint32_t& out) const;
    // The named tag's value as a 32-bit integer, or 0.
    int32_t getTagInt(const char* name) const;
    // The named tag's float value (integer kinds converted), or 0.0.
    float getTagFloat(const char* name) const;
    // The named tag's value text in buffer (size bytes); an absent tag, or
    // one without a value, leaves the buffer empty. Returns the buffer.
    char* getTagText(const char* name, char* buffer, size_t size) const;
    char* getTagTextById(uint32_t id, char* buffer, size_t size) const;

    // For each of other's tags: removes the same-named tag here and appends a
    // clone.
    void merge(const Meta* other);
    // Deletes every tag.
    void clear();
    // Prints each tag as "%s: %s\n" (display name, value text) as lines.
    void dump() const;

    // The tags (MetaTag*), in order. The record owns them. Unpacks them.
    LL& tags() { return list(); }
    const LL& tags() const { return list(); }
    uint32_t tagCount() const;

    // Whether a tag of that name is present.
    bool hasTag(const char* name) const;
    // Replaces the tag objects by their packed form; false (nothing changed)
    // when a tag is of a kind that is not packed. Pointers to the tags are
    // void afterwards.
    bool packTags();
    // Whether the tags are held packed (a record that never had tags counts).
    bool tagsPacked() const { return tags_ == nullptr; }

protected:
    bool readTags(i4_file* file, bool network);

    // The packed tag named name, when the tags are held packed.
    bool findPacked(const char* name, PackedTags::Value& out) const;

    // The trailer: size bytes (8-aligned) of the derived record, kept in the
    // block of the packed tags. setTrailer makes a fresh trailer of that
    // size (contents undefined; the packed tags stay) and answers it.
    const unsigned char* trailer() const;
    unsigned char* trailer();
    uint32_t trailerSize() const;
    unsigned char* setTrailer(uint32_t size);

private:
    // setOrAddTag's step: fresh (already made from value) replaces a tag of
    // another kind under the name, or is appended; a tag of this type just
    // takes value and fresh is deleted.
    bool putTag(const char* name, uint32_t type, const void* value, MetaTag* fresh);
    // The tag objects, unpacked on first use.
    LL& list() const;
    // The packed tag bytes (meaningful while tags_ is null).
    const unsigned char* packedBytes() const;
    uint32_t packedSize() const;
    // A new block holding the given trailer size and packed tags.
    void rebuildBlock(uint32_t trailer, const unsigned char* tags, uint32_t tagBytes);
    // Runs use(list) over the tags: the tag objects, or a temporary
    // unpacked list while they are packed.
    template <typename Use>
    auto withTags(Use use) const;

    // The tag objects; null while the tags are packed (or none were made).
    mutable LL* tags_ = nullptr;
    // [u32 trailer size][u32 packed tag bytes][trailer][packed tags], or
    // null for neither.
    unsigned char* block_ = nullptr;
};
