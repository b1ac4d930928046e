/*
 * Writes and reads the header that tags share, and builds tags of the concrete kinds from a type
 * code. When reading, readTag takes the type byte, makeTag creates the matching kind, and the
 * virtual fromBytes reads the rest, name before value. Bit 7 of the type reaches fromBytes through
 * oneByteName_, so makeTag has to run first. The last functions work on the first byte of a name,
 * which holds the published and second flags.
 */
#include "core/records/MetaTag.h"

#include <cstring>

#include "core/records/MetaTagKinds.h"
#include "core/records/MetaTagNameMap.h"
#include "core/records/RecordIO.h"
#include "core/records/TagIdTable.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/string/i4_str.h"

namespace {

// The byte that names a tag in the compact one-byte form, or 0.
uint32_t oneByteNameOf(const std::string& name, bool hasName, uint32_t id) {
    // The name is tried before the id: a tag with id 5 whose name starts with '0' gives 0x30, not
    // 5.
    if (hasName && !name.empty()) {
        unsigned char first = static_cast<unsigned char>(name[0]);
        if (first == 0x30 || first == 0xD3 || first == 0xD4 || first == 0xD5) return first;
    }
    // An id above 255 does not fit one byte; the 0 makes writeHeader use the long form.
    return id <= 0xFF ? id : 0;
}

bool isFlagByte(unsigned char c) {
    return c == kTagFlagLocal || c == kTagFlagPublished || c == kTagFlagSecondOnly;
}

// The flag byte that gives (published, second); 0 for both set (no byte).
unsigned char flagByteFor(bool published, bool second) {
    // A name without a flag byte already reads as both flags set, so that state needs no byte.
    if (published && second) return 0;
    if (published) return kTagFlagPublished;
    if (second) return kTagFlagSecondOnly;
    return kTagFlagLocal;
}

unsigned char firstByte(const MetaTag* tag) {
    // A null tag, a tag without a name and an empty name all give 0. The flag readers take that as
    // both flags set, and the setters take it as nothing to rewrite.
    const char* name = tag != nullptr ? tag->getName() : nullptr;
    return name != nullptr ? static_cast<unsigned char>(name[0]) : 0;
}

// Rewrites the tag's flag byte so that the flags read (published, second).
void rewriteFlags(MetaTag* tag, bool published, bool second) {
    // The name must not be null here; both callers check firstByte before they call. For example,
    // 0xFD "abc" with both flags set becomes "abc", and "abc" with only the second flag becomes
    // 0xFC "abc".
    std::string name = tag->getName();
    std::string rest = isFlagByte(static_cast<unsigned char>(name[0])) ? name.substr(1) : name;
    unsigned char flag = flagByteFor(published, second);
    if (flag != 0) rest.insert(rest.begin(), static_cast<char>(flag));
    tag->setName(rest.c_str());
}

}  // namespace

MetaTag::MetaTag(uint32_t type) : type_(type) {}

MetaTag::~MetaTag() = default;

bool MetaTag::toNetwork(i4_file* file) { return toBytes(file); }
bool MetaTag::fromNetwork(i4_file* file) { return fromBytes(file); }
bool MetaTag::toDisk(i4_file* file) { return toBytes(file); }
bool MetaTag::fromDisk(i4_file* file) { return fromBytes(file); }

void MetaTag::setName(const char* name) {
    // Null and "" differ: "" leaves a tag that has an empty name. The id is not touched in either
    // case.
    hasName_ = name != nullptr;
    if (name != nullptr) name_.assign(name, std::strlen(name));
    else name_.clear();
}

bool MetaTag::nameIs(const char* name) const {
    return hasName_ && name != nullptr && name_ == name;
}

bool MetaTag::toBytes(i4_file* file) { return writeHeader(file, type_); }

bool MetaTag::writeHeader(i4_file* file, uint32_t typeCode) {
    bool ok = false;
    try {
        uint32_t b = oneByteNameOf(name_, hasName_, id_);
        bool oneByte = b != 0 && compact_;
        // The code comes from the caller, not from type_, so a string can write a short code while
        // its own type stays TAG_STRING. An int (3) with a one-byte name writes 0x83.
        uint8_t typeByte = static_cast<uint8_t>((typeCode & 0x7F) | (oneByte ? kTagOneByteName : 0));
        if (file != nullptr && file->write_8(typeByte) == 1) {
            if (oneByte) {
                ok = file->write_8(static_cast<uint8_t>(b)) == 1;
            } else {
                // The reference keeps the temporary string alive to the end of the block. A
                // nameless tag writes 01 00 6E, which fromBytes turns back into no name.
                const std::string& name = hasName_ ? name_ : std::string("n");
                ok = name.size() < 0xFFFF &&
                     file->write_16(static_cast<uint16_t>(name.size())) == 2 &&
                     recordio::writeAll(file, name.data(), static_cast<int64_t>(name.size()));
            }
        }
    } catch (const i4_err&) {
        ok = false;
    }
    if (!ok) uiPrintVerbose("**I4 error in MetaTag::toBytes()\n");
    return ok;
}

bool MetaTag::fromBytes(i4_file* file) {
    id_ = 0;
    // In this form the byte is both the id and the name, whatever its value: 0x30 gives id 48 and
    // the name "0". A zero byte gives id 0 and an empty name.
    if (oneByteName_) {
        uint8_t b = file->read_8();
        id_ = b;
        hasName_ = true;
        name_.clear();
        if (b != 0) name_.push_back(static_cast<char>(b));
        return true;
    }
    char name[kMaxReadName + 1];
    int64_t length = 0;
    recordio::readString(file, kMaxReadName, name, &length);
    if (length == 1 && name[0] == 'n') {
        setName(nullptr);
        return true;
    }
    setName(name);
    if (length == 1) {
        // Read as signed, bytes from 0x80 up turn negative and give no id. A name of the single
        // byte 5 gives id 5, while "a" (97) leaves the id 0.
        int8_t v = static_cast<int8_t>(name[0]);
        if (v >= 1 && v <= 32) id_ = static_cast<uint32_t>(v);
    }
    return true;
}

uint64_t MetaTag::headerSize() const {
    return 1 + 2 + (hasName_ ? name_.size() : 1);
}

void MetaTag::copyNameAndId(MetaTag* to) const {
    to->hasName_ = hasName_;
    to->name_ = name_;
    to->id_ = id_;
}

bool MetaTag::setValueFromText(const char*) { return false; }

MetaTag* MetaTag::setCompact(bool on) {
    compact_ = on;
    return nullptr;
}

MetaTag* MetaTag::makeTag(uint32_t type, const char* name, const void* value) {
    uint32_t code = type & 0x7F;
    MetaTag* tag = nullptr;
    switch (code) {
        case TAG_HASH128: tag = new MetaTag128(value); break;
        case TAG_STRING: tag = new MetaTagString(TAG_STRING, value); break;
        case TAG_INT: tag = new MetaTagInt(value); break;
        case TAG_FLOAT: tag = new MetaTagFloat(value); break;
        case TAG_BOOL: tag = new MetaTagBool(value); break;
        case TAG_BOOLARRAY: tag = new MetaTagBoolArray(value); break;
        case TAG_BLOB: tag = new MetaTagBlob(value); break;
        case TAG_U16: tag = new MetaTagU16(value); break;
        case TAG_U8: tag = new MetaTagU8(value); break;
        case TAG_64: tag = new MetaTag64(value); break;
        case TAG_TIME: tag = new MetaTagTime(value); break;
        default:
            // The short code is kept as the tag's type, because MetaTagString::fromBytes takes the
            // text length from it: 0x15 means 5 bytes.
            if (code >= TAG_SHORT_STRING && code <= TAG_SHORT_STRING_MAX) {
                tag = new MetaTagString(code, value);
            } else {
                uiPrintAndLog("ERROR: unknown type MetaTag::makeTag() %d\n",
                                      static_cast<int>(code));
                return nullptr;
            }
    }
    tag->setName(name);
    if (type & kTagOneByteName) tag->oneByteName_ = true;
    return tag;
}

MetaTag* MetaTag::makeTagById(uint32_t id, const void* value) {
    if (id > kLastSpecialTag) return nullptr;
    MetaTag* tag = makeTag(specialTagType(id), specialTagName(id), value);
    // setName does not derive an id from the name, so it is stored here.
    if (tag != nullptr) tag->id_ = id;
    return tag;
}

MetaTag* MetaTag::readTag(i4_file* file) {
    if (file == nullptr) return nullptr;
    uint8_t type;
    try {
        type = file->read_8();
    } catch (const i4_err&) {
        return nullptr;
    }
    // The null value is only a start; fromBytes replaces it. The caller owns the tag that is
    // returned.
    MetaTag* tag = makeTag(type, nullptr, nullptr);
    if (tag == nullptr) return nullptr;
    try {
        // Some kinds answer false on a short stream and others let i4_err through, so both ways
        // out have to delete the tag.
        if (!tag->fromBytes(file)) {
            uiPrintAndLog("error in tag from bytes\n");
            delete tag;
            return nullptr;
        }
    } catch (const i4_err&) {
        delete tag;
        return nullptr;
    }
    return tag;
}

const char* MetaTag::displayName(const MetaTag* tag) {
    if (tag == nullptr) return "";
    uint32_t id = tag->getId();
    // Id 0 and ids above the table, such as 48 from a one-byte name, are shown by name instead.
    if (id >= 1 && id <= kLastSpecialTag) return specialTagDisplayName(id);
    const char* name = tag->getName();
    MetaTagNameMap& map = MetaTagNameMap::instance();
    if (map.contains(name)) return map.lookup(name);
    if (name == nullptr) return "";
    // The result points into the tag's own name, so it holds only until the tag is renamed or
    // deleted.
    if (isFlagByte(static_cast<unsigned char>(name[0]))) return name + 1;
    return name;
}

bool MetaTag::isPublished(const MetaTag* tag) {
    unsigned char c = firstByte(tag);
    return c != kTagFlagLocal && c != kTagFlagSecondOnly;
}

bool MetaTag::hasSecondFlag(const MetaTag* tag) {
    unsigned char c = firstByte(tag);
    return c != kTagFlagLocal && c != kTagFlagPublished;
}

bool MetaTag::hasNameFlag(const MetaTag* tag) { return isFlagByte(firstByte(tag)); }

i4_str MetaTag::makeFlaggedName(uint8_t flag, const char* text) {
    i4_str name(static_cast<char>(flag));
    name.append(text);
    return name;
}

void MetaTag::setPublished(MetaTag* tag, bool on) {
    // This check also keeps a null name away from rewriteFlags. Clearing the published flag of
    // "abc" gives 0xFC "abc"; clearing the second flag as well then gives 0xFE "abc".
    if (tag == nullptr || firstByte(tag) == 0) return;
    if (isPublished(tag) == on) return;
    rewriteFlags(tag, on, hasSecondFlag(tag));
}

void MetaTag::setSecondFlag(MetaTag* tag, bool on) {
    if (tag == nullptr || firstByte(tag) == 0) return;
    if (hasSecondFlag(tag) == on) return;
    rewriteFlags(tag, isPublished(tag), on);
}
