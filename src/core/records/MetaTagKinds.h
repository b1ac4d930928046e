#pragma once
// The eleven kinds of MetaTag. For each: the type code, the value pointer
// that getValue returns and setValue/valueEquals take, and the value bytes
// that follow the tag header.
//
//   code class             value pointer      value bytes
//   1    MetaTag128        Hash128*           16 raw bytes
//   2    MetaTagString     const char* text   u16 length + bytes (at most 256
//                                             kept when read); compact and at
//                                             most 16 bytes: type 0x10 + length
//                                             and the bytes alone
//   3    MetaTagInt        int32_t*           4 bytes
//   4    MetaTagFloat      float*             4 bytes (IEEE single)
//   5    MetaTagBool       uint8_t* (0 or 1)  1 byte; any non-zero byte reads 1
//   6    MetaTagBoolArray  boolarray*         u16 bit count + (count >> 3) + 1
//                                             bytes
//   7    MetaTagBlob       MetaBlob*          u32 length + bytes
//   8    MetaTagU16        uint16_t*          2 bytes
//   9    MetaTagU8         uint8_t*           1 byte
//   10   MetaTag64         int64_t*           8 bytes
//   11   MetaTagTime       i4_time_stamp*     u32 seconds, u32 microseconds

#include <cstdint>
#include <string>
#include <vector>

#include "core/bits/boolarray.h"
#include "core/ids/Hash128.h"
#include "core/records/MetaTag.h"
#include "i4min/time/i4_time.h"

// The value of a blob tag: size bytes at bytes (null when size is 0).
struct MetaBlob {
    uint32_t size = 0;
    const uint8_t* bytes = nullptr;
};

class MetaTag128 : public MetaTag {
public:
    explicit MetaTag128(const void* value = nullptr);
    bool toBytes(i4_file* file) override;
    bool fromBytes(i4_file* file) override;
    uint64_t byteSize() override;
    MetaTag* clone() const override;
    // Never equal.
    bool valueEquals(const void* value) const override;
    void* getValue() override { return &value_; }
    void setValue(const void* value) override;
    // 32 lower-case hex digits.
    char* valueText(char* buffer, size_t size) const override;
    // 32 hex digits; false (value unchanged) for a shorter text.
    bool setValueFromText(const char* text) override;

    const Hash128& value() const { return value_; }

private:
    Hash128 value_;
};

class MetaTagString : public MetaTag {
public:
    // Longest text kept by setValue and by a read.
    static constexpr size_t kMaxLength = 256;
    // Longest text written in the compact short form.
    static constexpr size_t kMaxShort = 16;

    // typeCode 2, or 0x10 + n for a tag about to read a short string.
    explicit MetaTagString(uint32_t typeCode = TAG_STRING, const void* value = nullptr);
    bool toBytes(i4_file* file) override;
    bool fromBytes(i4_file* file) override;
    uint64_t byteSize() override;
    // Copies the compact flag too.
    MetaTag* clone() const override;
    // Equal text, case-sensitive.
    bool valueEquals(const void* value) const override;
    // The text, or null without a value.
    void* getValue() override;
    // Copies the text, cut to 256 bytes; null leaves no value.
    void setValue(const void* value) override;
    // The text, cut to size - 1 bytes; null without a value.
    char* valueText(char* buffer, size_t size) const override;
    // The text, uncut.
    bool setValueFromText(const char* text) override;

    // The text, or null.
    const char* text() const { return hasValue_ ? value_.c_str() : nullptr; }
    size_t length() const { return value_.size(); }

private:
    friend struct PackedTagAccess;
    bool hasValue_ = false;
    std::string value_;
};

// A kind whose value is one number of type T, written as sizeof(T) bytes
// (float as an IEEE single). Kind is the class built on it, made by clone.
template <typename Kind, typename T, uint32_t Code>
class MetaTagNumber : public MetaTag {
public:
    bool toBytes(i4_file* file) override;
    // Takes the value read through setValue.
    bool fromBytes(i4_file* file) override;
    uint64_t byteSize() override { return headerSize() + sizeof(T); }
    MetaTag* clone() const override;
    bool valueEquals(const void* value) const override;
    void* getValue() override { return &value_; }
    void setValue(const void* value) override;
    // "%d" for int, "%f" for float, "%u" for u16 and u8, signed decimal for
    // 64-bit.
    char* valueText(char* buffer, size_t size) const override;
    // Decimal: int keeps it within 32 bits; u16 and u8 refuse it (false)
    // outside 0..65535 and 0..255; 64-bit takes an optional '-' and digits.
    // Float as strtod reads it.
    bool setValueFromText(const char* text) override;

    T value() const { return value_; }

protected:
    MetaTagNumber() : MetaTag(Code) {}

    T value_ = 0;
};

// u16 and u8, the compact forms of the int kind.
template <typename Kind, typename T, uint32_t Code>
class MetaTagNarrow : public MetaTagNumber<Kind, T, Code> {
public:
    // With off, a MetaTagInt of the same value takes this one's place.
    MetaTag* setCompact(bool on) override;
};

class MetaTagInt : public MetaTagNumber<MetaTagInt, int32_t, TAG_INT> {
public:
    explicit MetaTagInt(const void* value = nullptr) { setValue(value); }
    // With on, 0..255 gives a MetaTagU8 and 256..65535 a MetaTagU16 in this
    // one's place.
    MetaTag* setCompact(bool on) override;
};

// A NaN value is equal to nothing.
class MetaTagFloat : public MetaTagNumber<MetaTagFloat, float, TAG_FLOAT> {
public:
    explicit MetaTagFloat(const void* value = nullptr) { setValue(value); }
};

class MetaTagBool : public MetaTagNumber<MetaTagBool, uint8_t, TAG_BOOL> {
public:
    explicit MetaTagBool(const void* value = nullptr) { setValue(value); }
    // Any non-zero byte is taken as 1.
    void setValue(const void* value) override;
    // "true" or "false".
    char* valueText(char* buffer, size_t size) const override;
    // False for a null text, one starting with '0', or "false"; else true.
    bool setValueFromText(const char* text) override;

    bool value() const { return value_ != 0; }
};

class MetaTagBoolArray : public MetaTag {
public:
    explicit MetaTagBoolArray(const void* value = nullptr);
    bool toBytes(i4_file* file) override;
    bool fromBytes(i4_file* file) override;
    uint64_t byteSize() override;
    MetaTag* clone() const override;
    // Never equal.
    bool valueEquals(const void* value) const override;
    void* getValue() override { return &value_; }
    void setValue(const void* value) override;
    // One '0' or '1' per bit, at most size - 1 of them, terminated.
    char* valueText(char* buffer, size_t size) const override;
    // One bit per character ('1' set); false for an empty text.
    bool setValueFromText(const char* text) override;

    const boolarray& value() const { return value_; }

private:
    boolarray value_;
};

class MetaTagBlob : public MetaTag {
public:
    explicit MetaTagBlob(const void* value = nullptr);
    bool toBytes(i4_file* file) override;
    bool fromBytes(i4_file* file) override;
    uint64_t byteSize() override;
    MetaTag* clone() const override;
    // Never equal.
    bool valueEquals(const void* value) const override;
    // A MetaBlob over the tag's bytes, valid until the value changes.
    void* getValue() override;
    // Copies the bytes of the MetaBlob pointed to.
    void setValue(const void* value) override;
    // Two upper-case hex digits per byte while they fit, terminated.
    char* valueText(char* buffer, size_t size) const override;

    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    MetaBlob view_;
};

class MetaTagU16 : public MetaTagNarrow<MetaTagU16, uint16_t, TAG_U16> {
public:
    explicit MetaTagU16(const void* value = nullptr) { setValue(value); }
};

class MetaTagU8 : public MetaTagNarrow<MetaTagU8, uint8_t, TAG_U8> {
public:
    explicit MetaTagU8(const void* value = nullptr) { setValue(value); }
};

class MetaTag64 : public MetaTagNumber<MetaTag64, int64_t, TAG_64> {
public:
    explicit MetaTag64(const void* value = nullptr) { setValue(value); }
};

// Defined once, in MetaTagKinds.cpp.
extern template class MetaTagNumber<MetaTagInt, int32_t, TAG_INT>;
extern template class MetaTagNumber<MetaTagFloat, float, TAG_FLOAT>;
extern template class MetaTagNumber<MetaTagBool, uint8_t, TAG_BOOL>;
extern template class MetaTagNumber<MetaTagU16, uint16_t, TAG_U16>;
extern template class MetaTagNumber<MetaTagU8, uint8_t, TAG_U8>;
extern template class MetaTagNumber<MetaTag64, int64_t, TAG_64>;
extern template class MetaTagNarrow<MetaTagU16, uint16_t, TAG_U16>;
extern template class MetaTagNarrow<MetaTagU8, uint8_t, TAG_U8>;

class MetaTagTime : public MetaTag {
public:
    // A null value gives the current time.
    explicit MetaTagTime(const void* value = nullptr);
    bool toBytes(i4_file* file) override;
    bool fromBytes(i4_file* file) override;
    uint64_t byteSize() override;
    MetaTag* clone() const override;
    // Never equal.
    bool valueEquals(const void* value) const override;
    void* getValue() override { return &value_; }
    void setValue(const void* value) override;
    // Milliseconds: seconds x 1000 + microseconds / 1000.
    char* valueText(char* buffer, size_t size) const override;
    // Milliseconds n: seconds n / 1000, microseconds (n mod 1000) x 1000.
    bool setValueFromText(const char* text) override;

    const i4_time_stamp& value() const { return value_; }

private:
    i4_time_stamp value_;
};
