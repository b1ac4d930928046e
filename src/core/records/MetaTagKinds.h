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
    bool hasValue_ = false;
    std::string value_;
};

class MetaTagInt : public MetaTag {
public:
    explicit MetaTagInt(const void* value = nullptr);
    bool toBytes(i4_file* file) override;
    bool fromBytes(i4_file* file) override;
    uint64_t byteSize() override;
    MetaTag* clone() const override;
    bool valueEquals(const void* value) const override;
    void* getValue() override { return &value_; }
    void setValue(const void* value) override;
    // "%d".
    char* valueText(char* buffer, size_t size) const override;
    // Decimal, kept within 32 bits.
    bool setValueFromText(const char* text) override;
    // With on, 0..255 gives a MetaTagU8 and 256..65535 a MetaTagU16 in this
    // one's place.
    MetaTag* setCompact(bool on) override;

    int32_t value() const { return value_; }

private:
    int32_t value_ = 0;
};

class MetaTagFloat : public MetaTag {
public:
    explicit MetaTagFloat(const void* value = nullptr);
    bool toBytes(i4_file* file) override;
    bool fromBytes(i4_file* file) override;
    uint64_t byteSize() override;
    MetaTag* clone() const override;
    // Equal (never for NaN).
    bool valueEquals(const void* value) const override;
    void* getValue() override { return &value_; }
    void setValue(const void* value) override;
    // "%f".
    char* valueText(char* buffer, size_t size) const override;
    bool setValueFromText(const char* text) override;

    float value() const { return value_; }

private:
    float value_ = 0.0f;
};

class MetaTagBool : public MetaTag {
public:
    explicit MetaTagBool(const void* value = nullptr);
    bool toBytes(i4_file* file) override;
    bool fromBytes(i4_file* file) override;
    uint64_t byteSize() override;
    MetaTag* clone() const override;
    bool valueEquals(const void* value) const override;
    void* getValue() override { return &value_; }
    // Any non-zero byte is taken as 1.
    void setValue(const void* value) override;
    // "true" or "false".
    char* valueText(char* buffer, size_t size) const override;
    // False for a null text, one starting with '0', or "false"; else true.
    bool setValueFromText(const char* text) override;

    bool value() const { return value_ != 0; }

private:
    uint8_t value_ = 0;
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

class MetaTagU16 : public MetaTag {
public:
    explicit MetaTagU16(const void* value = nullptr);
    bool toBytes(i4_file* file) override;
    bool fromBytes(i4_file* file) override;
    uint64_t byteSize() override;
    MetaTag* clone() const override;
    bool valueEquals(const void* value) const override;
    void* getValue() override { return &value_; }
    void setValue(const void* value) override;
    // "%u".
    char* valueText(char* buffer, size_t size) const override;
    // Decimal; false outside 0..65535.
    bool setValueFromText(const char* text) override;
    // With off, a MetaTagInt of the same value takes this one's place.
    MetaTag* setCompact(bool on) override;

    uint16_t value() const { return value_; }

private:
    uint16_t value_ = 0;
};

class MetaTagU8 : public MetaTag {
public:
    explicit MetaTagU8(const void* value = nullptr);
    bool toBytes(i4_file* file) override;
    bool fromBytes(i4_file* file) override;
    uint64_t byteSize() override;
    MetaTag* clone() const override;
    bool valueEquals(const void* value) const override;
    void* getValue() override { return &value_; }
    void setValue(const void* value) override;
    // "%u".
    char* valueText(char* buffer, size_t size) const override;
    // Decimal; false outside 0..255.
    bool setValueFromText(const char* text) override;
    // With off, a MetaTagInt of the same value takes this one's place.
    MetaTag* setCompact(bool on) override;

    uint8_t value() const { return value_; }

private:
    uint8_t value_ = 0;
};

class MetaTag64 : public MetaTag {
public:
    explicit MetaTag64(const void* value = nullptr);
    bool toBytes(i4_file* file) override;
    bool fromBytes(i4_file* file) override;
    uint64_t byteSize() override;
    MetaTag* clone() const override;
    bool valueEquals(const void* value) const override;
    void* getValue() override { return &value_; }
    void setValue(const void* value) override;
    // Signed decimal.
    char* valueText(char* buffer, size_t size) const override;
    // Optional '-' and decimal digits.
    bool setValueFromText(const char* text) override;

    int64_t value() const { return value_; }

private:
    int64_t value_ = 0;
};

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
