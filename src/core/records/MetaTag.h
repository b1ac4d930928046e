#pragma once
// MetaTag: one named, typed value of a tagged record.
//
// Byte form (the same on disk and on the wire), all integers little-endian:
//   type byte   the type code; bit 7 (0x80) set when the name is one byte
//   name        one byte (with bit 7 of the type), or u16 length + bytes;
//               a tag without a name is written with the name "n"
//   value       by kind (see MetaTagKinds.h)
// A special tag (core/records/TagIdTable.h) is named by the one-character
// string of its id. In compact mode a tag whose id, or whose name's first
// byte '0', 0xD3, 0xD4 or 0xD5, gives a non-zero byte b writes b as its
// one-byte name, and strings of at most 16 bytes go as type 0x10 + length
// with no length field.
//
// A tag name may start with a flag byte: 0xFE or 0xFC mark a local tag that
// is not published, 0xFD a published tag with the second flag clear.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/xml/Serializable.h"

class i4_file;
class i4_str;

// Type codes of the kinds.
enum MetaTagType : uint32_t {
    TAG_HASH128 = 1,
    TAG_STRING = 2,
    TAG_INT = 3,
    TAG_FLOAT = 4,
    TAG_BOOL = 5,
    TAG_BOOLARRAY = 6,
    TAG_BLOB = 7,
    TAG_U16 = 8,
    TAG_U8 = 9,
    TAG_64 = 10,
    TAG_TIME = 11,
    // 0x10 + n: a string of exactly n bytes (0 to 16) written without length.
    TAG_SHORT_STRING = 0x10,
    TAG_SHORT_STRING_MAX = 0x20,
};

// Bit 7 of a type byte: the name follows as one byte.
constexpr uint32_t kTagOneByteName = 0x80;

// The flag bytes that may start a tag name.
constexpr uint8_t kTagFlagLocal = 0xFE;        // not published, second flag clear
constexpr uint8_t kTagFlagPublished = 0xFD;    // published, second flag clear
constexpr uint8_t kTagFlagSecondOnly = 0xFC;   // not published, second flag set

class MetaTag : public Serializable {
public:
    // Names read from a stream keep at most this many bytes.
    static constexpr int64_t kMaxReadName = 100;

    ~MetaTag() override;

    // A tag has one form for disk and wire: these four call toBytes and
    // fromBytes.
    bool toNetwork(i4_file* file) override;
    bool fromNetwork(i4_file* file) override;
    bool toDisk(i4_file* file) override;
    bool fromDisk(i4_file* file) override;

    // Writes the header (type byte and name); a kind writes its value after
    // it. False, with "**I4 error in MetaTag::toBytes()\n" on the verbose
    // channel, when a write fails.
    virtual bool toBytes(i4_file* file);
    // Reads the name (the type byte has been read by readTag); a kind reads
    // its value after it. A short stream raises i4_err.
    virtual bool fromBytes(i4_file* file);

    // A new tag of the same kind with an equal name, value and id.
    virtual MetaTag* clone() const = 0;
    // Whether the tag's value equals the value pointed to (a pointer to a
    // value of the kind; see MetaTagKinds.h). Some kinds never compare equal.
    virtual bool valueEquals(const void* value) const = 0;
    // Pointer to the value (see MetaTagKinds.h for its type per kind).
    virtual void* getValue() = 0;
    // Takes the value pointed to; null gives the kind's empty value.
    virtual void setValue(const void* value) = 0;
    // The value as text in buffer (size bytes, always terminated); null for a
    // null buffer, a size below 1, or a string tag without a value.
    virtual char* valueText(char* buffer, size_t size) const = 0;
    // Sets the value from its text; false when the text does not suit.
    virtual bool setValueFromText(const char* text);
    // Stores the compact flag. Returns a tag to take this one's place (the
    // caller deletes this one), or null.
    virtual MetaTag* setCompact(bool on);

    // --- factory and readers -------------------------------------------
    // A new tag of type code (type & 0x7F): 1 to 11 or 0x10 to 0x20. Bit 7 of
    // type marks the name as one byte for fromBytes. A null value gives the
    // kind's empty value (the current time for the time kind). Any other code
    // prints "ERROR: unknown type MetaTag::makeTag() %d\n" and gives null.
    static MetaTag* makeTag(uint32_t type, const char* name, const void* value);
    // The special tag of id (core/records/TagIdTable.h) with its table type
    // and one-character name; null for an id above 32.
    static MetaTag* makeTagById(uint32_t id, const void* value);
    // Reads one tag (type byte, name, value); null when it cannot be read.
    static MetaTag* readTag(i4_file* file);

    // --- names -------------------------------------------------------
    // The name as shown: a special id's display name; else the tag-name
    // map's text; else the name without its flag byte.
    static const char* displayName(const MetaTag* tag);
    // False when the name starts with 0xFE or 0xFC.
    static bool isPublished(const MetaTag* tag);
    // False when the name starts with 0xFE or 0xFD.
    static bool hasSecondFlag(const MetaTag* tag);
    // The name starts with one of the three flag bytes.
    static bool hasNameFlag(const MetaTag* tag);
    // The flag byte followed by text.
    static i4_str makeFlaggedName(uint8_t flag, const char* text);
    // Rewrite the flag byte to give the flag the value, keeping the other;
    // with both flags set the flag byte goes. Nothing for an empty name or
    // when the flag already has the value.
    static void setPublished(MetaTag* tag, bool on);
    static void setSecondFlag(MetaTag* tag, bool on);

    // --- fields ------------------------------------------------------
    // The name, or null for a tag without one.
    const char* getName() const { return hasName_ ? name_.c_str() : nullptr; }
    bool hasName() const { return hasName_; }
    // Sets the name; null means none.
    void setName(const char* name);
    // Whether the tag is named exactly (case-sensitive) name; a tag without a
    // name never is.
    bool nameIs(const char* name) const;
    uint32_t getId() const { return id_; }
    void setId(uint32_t id) { id_ = id; }
    uint32_t getType() const { return type_; }
    bool isCompact() const { return compact_; }
    bool hasOneByteName() const { return oneByteName_; }

protected:
    friend struct PackedTagAccess;
    explicit MetaTag(uint32_t type);

    // Writes the header with the given type code.
    bool writeHeader(i4_file* file, uint32_t typeCode);
    // Bytes of the header as counted by byteSize: 1 + 2 + name length (the
    // "n" of a nameless tag included), also for the one-byte form.
    uint64_t headerSize() const;
    // Copies name and id (and nothing else) into a clone.
    void copyNameAndId(MetaTag* to) const;

    bool compact_ = false;
    bool oneByteName_ = false;
    uint32_t id_ = 0;
    bool hasName_ = false;
    std::string name_;
    uint32_t type_;
};
