#include "core/records/PackedTags.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/lists/LL.h"
#include "core/records/MetaTag.h"
#include "core/records/MetaTagKinds.h"

namespace {

constexpr unsigned char kLiteralShape = 0xFF;
constexpr unsigned kMaxShapes = 255;
// Longer names are written literally rather than kept in the shared table.
constexpr size_t kMaxSharedName = 64;

constexpr uint8_t kHasName = 1;
constexpr uint8_t kOneByteName = 2;
constexpr uint8_t kCompact = 4;

struct Shape {
    uint32_t code = 0;
    uint32_t id = 0;
    uint8_t flags = 0;
    std::string name;
};

void putVarint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

uint64_t getVarint(const unsigned char*& p) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
        const unsigned char b = *p++;
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return v;
    }
}

// The shapes records share. Entries are made once and never change or go,
// so a reader needs no lock: an index in a record's bytes was published
// before the bytes were written.
class ShapeTable {
public:
    static ShapeTable& instance() {
        // Never destroyed: records may be unpacked by destructors that run
        // at exit, after function-local statics are gone.
        static ShapeTable* table = new ShapeTable;
        return *table;
    }

    // The index of the shape, made when new; -1 when the table is full or
    // the name too long to share.
    int indexOf(const Shape& shape) {
        if (shape.name.size() > kMaxSharedName) return -1;
        thread_local std::string key;
        key.assign(reinterpret_cast<const char*>(&shape.code), sizeof shape.code);
        key.append(reinterpret_cast<const char*>(&shape.id), sizeof shape.id);
        key.push_back(static_cast<char>(shape.flags));
        key.append(shape.name);
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = index_.find(key);
        if (found != index_.end()) return found->second;
        if (count_ == kMaxShapes) return -1;
        owned_[count_] = std::make_unique<Shape>(shape);
        shapes_[count_].store(owned_[count_].get(), std::memory_order_release);
        index_.emplace(key, static_cast<int>(count_));
        return static_cast<int>(count_++);
    }

    const Shape& at(unsigned index) const { return *shapes_[index].load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, int> index_;
    std::array<std::unique_ptr<Shape>, kMaxShapes> owned_;
    std::array<std::atomic<const Shape*>, kMaxShapes> shapes_{};
    unsigned count_ = 0;
};

// The bytes of a fixed-size value of the kind; 0 for strings, -1 for kinds
// that are not packed.
int fixedValueSize(uint32_t code) {
    switch (code) {
        case TAG_HASH128: return 16;
        case TAG_INT: return 4;
        case TAG_FLOAT: return 4;
        case TAG_BOOL: return 1;
        case TAG_U16: return 2;
        case TAG_U8: return 1;
        case TAG_64: return 8;
        default: return code == TAG_STRING || (code >= TAG_SHORT_STRING && code <= TAG_SHORT_STRING_MAX) ? 0 : -1;
    }
}

template <typename T>
void putRaw(std::string& out, const T& v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

bool packValue(MetaTag* tag, std::string& out) {
    switch (tag->getType()) {
        case TAG_HASH128: out.append(reinterpret_cast<const char*>(static_cast<MetaTag128*>(tag)->value().data()), 16); return true;
        case TAG_INT: putRaw(out, static_cast<MetaTagInt*>(tag)->value()); return true;
        case TAG_FLOAT: putRaw(out, static_cast<MetaTagFloat*>(tag)->value()); return true;
        case TAG_BOOL: out.push_back(static_cast<MetaTagBool*>(tag)->value() ? 1 : 0); return true;
        case TAG_U16: putRaw(out, static_cast<MetaTagU16*>(tag)->value()); return true;
        case TAG_U8: putRaw(out, static_cast<MetaTagU8*>(tag)->value()); return true;
        case TAG_64: putRaw(out, static_cast<MetaTag64*>(tag)->value()); return true;
        default: break;
    }
    if (fixedValueSize(tag->getType()) != 0) return false;
    const auto* text = static_cast<MetaTagString*>(tag);
    if (text->text() == nullptr) {
        putVarint(out, 0);
        return true;
    }
    // A text holds no NUL (it is taken from C strings), so the NUL written
    // after it ends it for find.
    putVarint(out, uint64_t{text->length()} + 1);
    out.append(text->text(), text->length());
    out.push_back('\0');
    return true;
}

// Reads a shape at p (advancing it) into a reference to the shared one or
// into literal.
const Shape& readShape(const unsigned char*& p, Shape& literal) {
    const unsigned char index = *p++;
    if (index != kLiteralShape) return ShapeTable::instance().at(index);
    literal.code = static_cast<uint32_t>(getVarint(p));
    literal.id = static_cast<uint32_t>(getVarint(p));
    literal.flags = *p++;
    const auto length = static_cast<size_t>(getVarint(p));
    literal.name.assign(reinterpret_cast<const char*>(p), length);
    p += length;
    return literal;
}

// The value bytes at p (after the shape) of a tag of the kind: advances p
// past them and fills out.
void readValue(const unsigned char*& p, uint32_t code, PackedTags::Value& out) {
    out.type = code;
    const int fixed = fixedValueSize(code);
    if (fixed > 0) {
        out.bytes = p;
        out.hasValue = true;
        p += fixed;
        return;
    }
    const uint64_t n = getVarint(p);
    out.hasValue = n > 0;
    out.bytes = n > 0 ? p : nullptr;
    p += n;  // the text and its NUL
}

}  // namespace

// The tag fields that are set in place (MetaTag grants this class access).
struct PackedTagAccess {
    static void setShape(MetaTag* tag, const Shape& shape) {
        tag->hasName_ = (shape.flags & kHasName) != 0;
        tag->name_ = shape.name;
        tag->id_ = shape.id;
        tag->oneByteName_ = (shape.flags & kOneByteName) != 0;
        tag->compact_ = (shape.flags & kCompact) != 0;
    }
    static void setText(MetaTagString* tag, const char* text, size_t length) {
        tag->hasValue_ = text != nullptr;
        if (text != nullptr) tag->value_.assign(text, length);
        else tag->value_.clear();
    }
};

bool PackedTags::pack(const LL& tags, std::string& out) {
    const size_t before = out.size();
    LLIterator it(const_cast<LL&>(tags));
    Shape shape;
    while (it.hasNext()) {
        auto* tag = static_cast<MetaTag*>(it.next());
        if (fixedValueSize(tag->getType()) < 0) {
            out.resize(before);
            return false;
        }
        shape.code = tag->getType();
        shape.id = tag->getId();
        shape.flags = static_cast<uint8_t>((tag->hasName() ? kHasName : 0) | (tag->hasOneByteName() ? kOneByteName : 0) |
                                           (tag->isCompact() ? kCompact : 0));
        if (tag->hasName()) shape.name.assign(tag->getName());
        else shape.name.clear();
        const int index = ShapeTable::instance().indexOf(shape);
        if (index >= 0) {
            out.push_back(static_cast<char>(index));
        } else {
            out.push_back(static_cast<char>(kLiteralShape));
            putVarint(out, shape.code);
            putVarint(out, shape.id);
            out.push_back(static_cast<char>(shape.flags));
            putVarint(out, shape.name.size());
            out.append(shape.name);
        }
        if (!packValue(tag, out)) {
            out.resize(before);
            return false;
        }
    }
    return true;
}

void PackedTags::unpack(const unsigned char* bytes, size_t size, LL& list) {
    const unsigned char* p = bytes;
    const unsigned char* end = bytes + size;
    Shape literal;
    while (p < end) {
        const Shape& shape = readShape(p, literal);
        Value value;
        readValue(p, shape.code, value);
        MetaTag* tag = MetaTag::makeTag(shape.code, nullptr, nullptr);
        if (tag == nullptr) continue;  // never: only known kinds are packed
        PackedTagAccess::setShape(tag, shape);
        switch (shape.code) {
            case TAG_HASH128: {
                Hash128 h;
                std::memcpy(h.data(), value.bytes, 16);
                tag->setValue(&h);
                break;
            }
            case TAG_INT: case TAG_FLOAT: case TAG_BOOL: case TAG_U16: case TAG_U8: case TAG_64: {
                // The bytes are not aligned for the value's type.
                alignas(8) unsigned char aligned[8];
                std::memcpy(aligned, value.bytes, static_cast<size_t>(fixedValueSize(shape.code)));
                tag->setValue(aligned);
                break;
            }
            default: {
                const char* text = reinterpret_cast<const char*>(value.bytes);
                PackedTagAccess::setText(static_cast<MetaTagString*>(tag), text, text ? std::strlen(text) : 0);
            }
        }
        list.append(tag);
    }
}

bool PackedTags::find(const unsigned char* bytes, size_t size, const char* name, Value& out) {
    if (name == nullptr) return false;
    const unsigned char* p = bytes;
    const unsigned char* end = bytes + size;
    Shape literal;
    while (p < end) {
        const Shape& shape = readShape(p, literal);
        readValue(p, shape.code, out);
        if ((shape.flags & kHasName) != 0 && shape.name == name) return true;
    }
    return false;
}

uint32_t PackedTags::count(const unsigned char* bytes, size_t size) {
    const unsigned char* p = bytes;
    const unsigned char* end = bytes + size;
    Shape literal;
    Value value;
    uint32_t n = 0;
    while (p < end) {
        readValue(p, readShape(p, literal).code, value);
        ++n;
    }
    return n;
}
