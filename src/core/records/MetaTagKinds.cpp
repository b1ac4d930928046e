/*
 * Implements the value part of each tag kind: its bytes, its text form, copying and comparing.
 * Reading and writing call the MetaTag base for the header first and stop if that fails, so a
 * value is never handled without its name. Compact mode changes more than a flag: strings pick a
 * shorter form when written, while ints and the narrow number kinds may return a replacement tag
 * from setCompact. The number kinds share one template, which picks the width and the text format
 * from the value type at compile time.
 */
#include "core/records/MetaTagKinds.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/records/RecordIO.h"
#include "core/text/TextHelpers.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/string/i4_text.h"

namespace {

// Copies text into buffer the way every kind hands out its text: at most
// size - 1 bytes, always terminated. Null for a null buffer or size 0.
char* copyText(const char* text, char* buffer, size_t size) {
    // Size 0 has to be turned away first, since size - 1 would wrap to a huge number below.
    if (buffer == nullptr || size < 1) return nullptr;
    size_t n = std::strlen(text);
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return buffer;
}

// Decimal as strtol reads it (blanks, sign, digits up to the first other
// character; none give 0), in 64 bits so that callers can check the range.
long long parseDecimal(const char* text) { return std::strtoll(text, nullptr, 10); }

}  // namespace

// ---------------------------------------------------------------- 1: hash

MetaTag128::MetaTag128(const void* value) : MetaTag(TAG_HASH128) { setValue(value); }

bool MetaTag128::toBytes(i4_file* file) {
    // The hash goes out as raw bytes without a length, since its size is fixed.
    return MetaTag::toBytes(file) && recordio::writeAll(file, value_.data(), Hash128::kSize);
}

bool MetaTag128::fromBytes(i4_file* file) {
    if (!MetaTag::fromBytes(file)) return false;
    file->readAll(value_.data(), Hash128::kSize);
    return true;
}

uint64_t MetaTag128::byteSize() { return headerSize() + 16; }

MetaTag* MetaTag128::clone() const {
    // The constructor copies the value through setValue, so the two tags share nothing.
    auto* tag = new MetaTag128(&value_);
    copyNameAndId(tag);
    return tag;
}

bool MetaTag128::valueEquals(const void*) const { return false; }

void MetaTag128::setValue(const void* value) {
    if (value != nullptr) value_.copy(*static_cast<const Hash128*>(value));
    else value_.clear();
}

char* MetaTag128::valueText(char* buffer, size_t size) const {
    return copyText(value_.toHexString().c_str(), buffer, size);
}

bool MetaTag128::setValueFromText(const char* text) { return value_.parseHex(text); }

// ---------------------------------------------------------------- 2: string

MetaTagString::MetaTagString(uint32_t typeCode, const void* value) : MetaTag(typeCode) {
    setValue(value);
}

bool MetaTagString::toBytes(i4_file* file) {
    // The form depends on compact_ and the current length, not on type_. In compact mode "hello"
    // gets code 0x15 and just its 5 bytes; otherwise it gets code 2, a u16 length of 5 and the
    // bytes. An empty text in compact mode is code 0x10 alone.
    bool shortForm = compact_ && value_.size() <= kMaxShort;
    uint32_t code = shortForm ? TAG_SHORT_STRING + static_cast<uint32_t>(value_.size()) : TAG_STRING;
    if (!writeHeader(file, code)) return false;
    bool ok = false;
    try {
        if (shortForm) {
            ok = recordio::writeAll(file, value_.data(), static_cast<int64_t>(value_.size()));
        } else {
            // The length field cannot hold 0xFFFF or more: such a text is refused.
            ok = value_.size() < 0xFFFF &&
                 file->write_16(static_cast<uint16_t>(value_.size())) == 2 &&
                 recordio::writeAll(file, value_.data(), static_cast<int64_t>(value_.size()));
        }
    } catch (const i4_err&) {
        ok = false;
    }
    if (!ok) uiPrintVerbose("**I4 error in MetaTagString::toBytes()\n");
    return ok;
}

bool MetaTagString::fromBytes(i4_file* file) {
    try {
        if (!MetaTag::fromBytes(file)) return false;
        char text[kMaxLength + 1];
        // makeTag left the code from the stream in type_, and for a short string it is the only
        // record of the length.
        if (type_ >= TAG_SHORT_STRING && type_ <= TAG_SHORT_STRING_MAX) {
            int64_t n = type_ - TAG_SHORT_STRING;
            // Checks that the n bytes, 0 to 16, are there before the read.
            recordio::require(file, n);
            if (n > 0) file->readAll(text, n);
            text[n] = '\0';
        } else {
            int64_t length = 0;
            recordio::readString(file, kMaxLength, text, &length);
        }
        // A string without a value is written as an empty text, so it comes back as an empty value
        // rather than none.
        hasValue_ = true;
        value_ = text;
        // The short code described only the stream. Kept, it would make another fromBytes expect
        // the same fixed length, and getType would not report a string.
        type_ = TAG_STRING;
        return true;
    } catch (const i4_err&) {
        return false;
    }
}

uint64_t MetaTagString::byteSize() {
    // Follows the choice in toBytes: the short form has no 2-byte length, so "hello" adds 5 in
    // compact mode and 7 otherwise.
    if (compact_ && value_.size() <= kMaxShort) return headerSize() + value_.size();
    return headerSize() + 2 + value_.size();
}

MetaTag* MetaTagString::clone() const {
    auto* tag = new MetaTagString(TAG_STRING, nullptr);
    // The fields are copied directly because setValue cuts at kMaxLength, while setValueFromText
    // can store a longer text. compact_ is copied here as copyNameAndId leaves it out.
    tag->hasValue_ = hasValue_;
    tag->value_ = value_;
    tag->compact_ = compact_;
    copyNameAndId(tag);
    return tag;
}

bool MetaTagString::valueEquals(const void* value) const {
    return i4_strcmp(text(), static_cast<const char*>(value)) == 0;
}

// Null means no value, which differs from a pointer to an empty text. The pointer holds until the
// value changes.
void* MetaTagString::getValue() { return hasValue_ ? value_.data() : nullptr; }

void MetaTagString::setValue(const void* value) {
    const char* text = static_cast<const char*>(value);
    hasValue_ = text != nullptr;
    // strnlen stops at kMaxLength, so a longer text is cut and no byte past that limit is read.
    value_ = text != nullptr ? std::string(text, strnlen(text, kMaxLength)) : std::string();
}

char* MetaTagString::valueText(char* buffer, size_t size) const {
    if (!hasValue_) return nullptr;
    return copyText(value_.c_str(), buffer, size);
}

bool MetaTagString::setValueFromText(const char* text) {
    hasValue_ = text != nullptr;
    value_ = text != nullptr ? text : "";
    return true;
}

// ---------------------------------------------------------------- numbers
// int, float, bool, u16, u8 and 64-bit.

template <typename Kind, typename T, uint32_t Code>
bool MetaTagNumber<Kind, T, Code>::toBytes(i4_file* file) {
    if (!MetaTag::toBytes(file)) return false;
    int64_t written;
    // The casts to unsigned keep the bit pattern, so -1 in an int goes out as FF FF FF FF and the
    // cast in fromBytes restores it.
    if constexpr (std::is_same_v<T, float>) written = file->write_float(value_);
    else if constexpr (sizeof(T) == 1) written = file->write_8(static_cast<uint8_t>(value_));
    else if constexpr (sizeof(T) == 2) written = file->write_16(static_cast<uint16_t>(value_));
    else if constexpr (sizeof(T) == 4) written = file->write_32(static_cast<uint32_t>(value_));
    else written = file->write_64(static_cast<uint64_t>(value_));
    // A short write shows up as a count other than the value's width.
    return written == static_cast<int64_t>(sizeof(T));
}

template <typename Kind, typename T, uint32_t Code>
bool MetaTagNumber<Kind, T, Code>::fromBytes(i4_file* file) {
    if (!MetaTag::fromBytes(file)) return false;
    T v;
    if constexpr (std::is_same_v<T, float>) v = file->read_float();
    else if constexpr (sizeof(T) == 1) v = static_cast<T>(file->read_8());
    else if constexpr (sizeof(T) == 2) v = static_cast<T>(file->read_16());
    else if constexpr (sizeof(T) == 4) v = static_cast<T>(file->read_32());
    else v = static_cast<T>(file->read_64());
    // Goes through the virtual setValue so that the bool kind can reduce a non-zero byte to 1. The
    // value is stored after the read, so a short stream leaves the old one.
    setValue(&v);
    return true;
}

template <typename Kind, typename T, uint32_t Code>
MetaTag* MetaTagNumber<Kind, T, Code>::clone() const {
    // Kind is the concrete class, so the copy has the right type without a clone in each kind.
    auto* tag = new Kind(&value_);
    copyNameAndId(tag);
    return tag;
}

template <typename Kind, typename T, uint32_t Code>
bool MetaTagNumber<Kind, T, Code>::valueEquals(const void* value) const {
    return value != nullptr && *static_cast<const T*>(value) == value_;
}

template <typename Kind, typename T, uint32_t Code>
void MetaTagNumber<Kind, T, Code>::setValue(const void* value) {
    value_ = value != nullptr ? *static_cast<const T*>(value) : T(0);
}

template <typename Kind, typename T, uint32_t Code>
char* MetaTagNumber<Kind, T, Code>::valueText(char* buffer, size_t size) const {
    if (buffer == nullptr || size < 1) return nullptr;
    // The types left for the last branch are unsigned and at most 16 bits wide, so %u fits them. A
    // float of 1.5 gives "1.500000".
    if constexpr (std::is_same_v<T, float>)
        std::snprintf(buffer, size, "%f", static_cast<double>(value_));
    else if constexpr (std::is_same_v<T, int32_t>)
        std::snprintf(buffer, size, "%d", value_);
    else if constexpr (std::is_same_v<T, int64_t>)
        std::snprintf(buffer, size, "%lld", static_cast<long long>(value_));
    else
        std::snprintf(buffer, size, "%u", static_cast<unsigned>(value_));
    return buffer;
}

template <typename Kind, typename T, uint32_t Code>
bool MetaTagNumber<Kind, T, Code>::setValueFromText(const char* text) {
    if (text == nullptr) return false;
    if constexpr (std::is_same_v<T, float>) {
        value_ = static_cast<float>(std::strtod(text, nullptr));
    } else if constexpr (std::is_same_v<T, int64_t>) {
        value_ = i4_atoi64(text);
    } else if constexpr (std::is_same_v<T, int32_t>) {
        long long v = parseDecimal(text);
        // An int out of range is moved to the nearest limit: "3000000000" gives 2147483647.
        value_ = static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
    } else {
        long long v = parseDecimal(text);
        // The narrow unsigned kinds refuse a number out of range and keep their old value: "300"
        // fails for u8 but suits u16.
        if (v < 0 || v > static_cast<long long>(std::numeric_limits<T>::max())) return false;
        value_ = static_cast<T>(v);
    }
    return true;
}

template <typename Kind, typename T, uint32_t Code>
MetaTag* MetaTagNarrow<Kind, T, Code>::setCompact(bool on) {
    // The base class depends on the template arguments, so its members need this-> to be found.
    this->compact_ = on;
    if (on) return nullptr;
    // Leaving compact mode gives back a plain int, which holds every u16 and u8 value. The new tag
    // takes over the name and id, and the caller deletes this one.
    int32_t v = this->value_;
    MetaTag* wide = new MetaTagInt(&v);
    this->copyNameAndId(wide);
    return wide;
}

// The template bodies exist only in this file, so a new number kind needs its own line here or it
// will not link.
template class MetaTagNumber<MetaTagInt, int32_t, TAG_INT>;
template class MetaTagNumber<MetaTagFloat, float, TAG_FLOAT>;
template class MetaTagNumber<MetaTagBool, uint8_t, TAG_BOOL>;
template class MetaTagNumber<MetaTagU16, uint16_t, TAG_U16>;
template class MetaTagNumber<MetaTagU8, uint8_t, TAG_U8>;
template class MetaTagNumber<MetaTag64, int64_t, TAG_64>;
template class MetaTagNarrow<MetaTagU16, uint16_t, TAG_U16>;
template class MetaTagNarrow<MetaTagU8, uint8_t, TAG_U8>;

// ---------------------------------------------------------------- 3: int

MetaTag* MetaTagInt::setCompact(bool on) {
    compact_ = on;
    // Negative values and those above 65535 fit no narrow kind and stay an int: 200 becomes a u8,
    // 300 a u16, and 70000 stays.
    if (!on || value_ < 0 || value_ > 65535) return nullptr;
    MetaTag* narrow;
    if (value_ <= 255) {
        uint8_t v = static_cast<uint8_t>(value_);
        narrow = new MetaTagU8(&v);
    } else {
        uint16_t v = static_cast<uint16_t>(value_);
        narrow = new MetaTagU16(&v);
    }
    copyNameAndId(narrow);
    // A new tag starts with the flag off. Turning it on in a narrow kind returns null, so there is
    // no second replacement to handle.
    narrow->setCompact(true);
    return narrow;
}

// ---------------------------------------------------------------- 5: bool

void MetaTagBool::setValue(const void* value) {
    // Keeps the value at 0 or 1, whatever non-zero byte was given.
    value_ = (value != nullptr && *static_cast<const uint8_t*>(value) != 0) ? 1 : 0;
}

char* MetaTagBool::valueText(char* buffer, size_t size) const {
    return copyText(value_ ? "true" : "false", buffer, size);
}

bool MetaTagBool::setValueFromText(const char* text) {
    // Only null, a text starting with '0' and exactly "false" give false. Case counts, and the
    // empty text gives true.
    value_ = (text == nullptr || text[0] == '0' || std::strcmp(text, "false") == 0) ? 0 : 1;
    return true;
}

// ---------------------------------------------------------------- 6: bits

MetaTagBoolArray::MetaTagBoolArray(const void* value) : MetaTag(TAG_BOOLARRAY) {
    setValue(value);
}

bool MetaTagBoolArray::toBytes(i4_file* file) {
    if (!MetaTag::toBytes(file)) return false;
    // The bytes written are measured by file position: 2 for the count plus the array's own bytes.
    // An array of 10 bits is expected to move it by 4.
    int64_t before = file->tell();
    value_.write(file);
    int64_t expected = 2 + static_cast<int64_t>(value_.byteCount());
    return file->tell() - before == expected;
}

bool MetaTagBoolArray::fromBytes(i4_file* file) {
    if (!MetaTag::fromBytes(file)) return false;
    // Check the bits the count claims against the data before reading them.
    int64_t start = file->tell();
    uint16_t count = file->read_16();
    // A count of 10 needs (10 >> 3) + 1 = 2 bytes, and so does a count of 8.
    int64_t bytes = count != 0 ? (count >> 3) + 1 : 0;
    recordio::require(file, bytes);
    // value_.read takes the count itself, so the file goes back to where the count starts. This
    // needs a file that can seek.
    file->seek(start);
    value_.read(file);
    return true;
}

// The 3 is the 2-byte count plus the extra byte of the bit data: 10 bits add 1 + 3 = 4.
uint64_t MetaTagBoolArray::byteSize() { return headerSize() + (value_.count() >> 3) + 3; }

MetaTag* MetaTagBoolArray::clone() const {
    auto* tag = new MetaTagBoolArray(&value_);
    copyNameAndId(tag);
    return tag;
}

bool MetaTagBoolArray::valueEquals(const void*) const { return false; }

void MetaTagBoolArray::setValue(const void* value) {
    if (value != nullptr) value_.assign(static_cast<const boolarray*>(value));
    else value_.resize(0);
}

char* MetaTagBoolArray::valueText(char* buffer, size_t size) const {
    if (buffer == nullptr || size < 1) return nullptr;
    size_t n = value_.count();
    // One character per bit, first bit first; bits that do not fit are left out.
    if (n > size - 1) n = size - 1;
    for (size_t i = 0; i < n; ++i) buffer[i] = value_.get(static_cast<uint32_t>(i)) ? '1' : '0';
    buffer[n] = '\0';
    return buffer;
}

bool MetaTagBoolArray::setValueFromText(const char* text) {
    if (text == nullptr || text[0] == '\0') return false;
    size_t n = std::strlen(text);
    // Checked before the resize, so a refused text leaves the old bits in place.
    if (n > boolarray::kMaxBits) return false;
    value_.resize(static_cast<uint32_t>(n));
    // Sets each bit, cleared ones too, so nothing of the former content remains. Any character
    // other than '1' clears its bit.
    for (size_t i = 0; i < n; ++i) value_.set(static_cast<uint32_t>(i), text[i] == '1');
    return true;
}

// ---------------------------------------------------------------- 7: blob

MetaTagBlob::MetaTagBlob(const void* value) : MetaTag(TAG_BLOB) { setValue(value); }

bool MetaTagBlob::toBytes(i4_file* file) {
    return MetaTag::toBytes(file) &&
           file->write_32(static_cast<uint32_t>(bytes_.size())) == 4 &&
           recordio::writeAll(file, bytes_.data(), static_cast<int64_t>(bytes_.size()));
}

bool MetaTagBlob::fromBytes(i4_file* file) {
    if (!MetaTag::fromBytes(file)) return false;
    uint32_t length = file->read_32();
    // The length comes from the stream, so it is checked against the data before that much memory
    // is allocated.
    recordio::require(file, length);
    std::vector<uint8_t> bytes(length);
    if (length > 0) file->readAll(bytes.data(), length);
    // The bytes are read into a local vector first, so an i4_err during the read leaves the old
    // value whole.
    bytes_.swap(bytes);
    return true;
}

uint64_t MetaTagBlob::byteSize() { return headerSize() + 4 + bytes_.size(); }

MetaTag* MetaTagBlob::clone() const {
    auto* tag = new MetaTagBlob(nullptr);
    tag->bytes_ = bytes_;
    copyNameAndId(tag);
    return tag;
}

bool MetaTagBlob::valueEquals(const void*) const { return false; }

void* MetaTagBlob::getValue() {
    // The view is a member filled anew on each call. It does not own the bytes, and its pointer
    // goes stale once the value changes or the tag is deleted.
    view_.size = static_cast<uint32_t>(bytes_.size());
    view_.bytes = bytes_.empty() ? nullptr : bytes_.data();
    return &view_;
}

void MetaTagBlob::setValue(const void* value) {
    const MetaBlob* blob = static_cast<const MetaBlob*>(value);
    if (blob == nullptr || blob->bytes == nullptr || blob->size == 0) {
        bytes_.clear();
        return;
    }
    // Copies the bytes, so the caller keeps its own buffer. They must not lie in this tag's own
    // storage, which assign may overwrite or free.
    bytes_.assign(blob->bytes, blob->bytes + blob->size);
}

char* MetaTagBlob::valueText(char* buffer, size_t size) const {
    if (buffer == nullptr || size < 1) return nullptr;
    size_t pos = 0;
    for (uint8_t b : bytes_) {
        // Stops before a byte whose two digits would not both fit: a size of 6 leaves room for 5
        // characters, so 2 bytes are shown as 4 digits.
        if (pos + 2 > size - 1) break;
        buffer[pos++] = static_cast<char>(hexDigit(b >> 4));
        buffer[pos++] = static_cast<char>(hexDigit(b & 0x0F));
    }
    buffer[pos] = '\0';
    return buffer;
}

// ---------------------------------------------------------------- 11: time

MetaTagTime::MetaTagTime(const void* value) : MetaTag(TAG_TIME) { setValue(value); }

bool MetaTagTime::toBytes(i4_file* file) {
    if (!MetaTag::toBytes(file)) return false;
    bool ok = false;
    try {
        // The seconds are cut to their low 32 bits to fit the 8-byte form.
        ok = file->write_32(static_cast<uint32_t>(value_.seconds)) == 4 &&
             file->write_32(static_cast<uint32_t>(value_.microseconds)) == 4;
    } catch (const i4_err&) {
        ok = false;
    }
    if (!ok) uiPrintVerbose("**I4 error in MetaTagTime::toBytes()\n");
    return ok;
}

bool MetaTagTime::fromBytes(i4_file* file) {
    try {
        if (!MetaTag::fromBytes(file)) return false;
        uint32_t seconds = file->read_32();
        uint32_t micros = file->read_32();
        // Both numbers are read before either is stored, so a short stream leaves the old time
        // unchanged.
        value_.seconds = seconds;
        value_.microseconds = static_cast<int32_t>(micros);
        return true;
    } catch (const i4_err&) {
        return false;
    }
}

uint64_t MetaTagTime::byteSize() { return headerSize() + 8; }

MetaTag* MetaTagTime::clone() const {
    auto* tag = new MetaTagTime(&value_);
    copyNameAndId(tag);
    return tag;
}

bool MetaTagTime::valueEquals(const void*) const { return false; }

void MetaTagTime::setValue(const void* value) {
    // Unlike the other kinds, a null value here means the current time, so a tag made without a
    // value is stamped when it is created.
    if (value != nullptr) value_ = *static_cast<const i4_time_stamp*>(value);
    else i4_get_time(value_);
}

char* MetaTagTime::valueText(char* buffer, size_t size) const {
    // The longest 64-bit number takes 20 characters, so 32 bytes are enough.
    char own[32];
    // The text is in milliseconds and drops the finer part: 12 s and 345678 microseconds give
    // "12345".
    std::snprintf(own, sizeof own, "%lld",
                  static_cast<long long>(value_.seconds * 1000 + value_.microseconds / 1000));
    return copyText(own, buffer, size);
}

bool MetaTagTime::setValueFromText(const char* text) {
    if (text == nullptr) return false;
    int64_t ms = i4_atoi64(text);
    // Splits the milliseconds again: "12345" gives 12 s and 345 * 1000 = 345000 microseconds.
    value_.seconds = ms / 1000;
    value_.microseconds = static_cast<int32_t>((ms % 1000) * 1000);
    return true;
}
