#pragma once
// PackedTags: a record's tags held as bytes instead of tag objects, for
// records that are kept in large numbers and seldom looked at (the known-file
// list). Packing and unpacking give back tags equal in every field (kind,
// name, id, flags, value); lookups of one tag's value work on the bytes.
//
// In-memory form only (never written to disk or wire). Per tag:
//   shape   one byte: an index into a process-wide table of shapes (kind
//           code, name, id, one-byte-name and compact flags), which the
//           records share; 0xFF when a literal shape follows: varint code,
//           varint id, flag byte, varint name length, name bytes
//   value   string: varint (length + 1, 0 without a value), the bytes and
//           a NUL; int, float: 4 bytes; u16: 2; u8, bool: 1; 64-bit: 8;
//           hash: 16 (all in host order)
// Tags of other kinds (bool arrays, blobs, times) are not packed: a record
// holding one keeps its tag objects.

#include <cstddef>
#include <cstdint>
#include <string>

class LL;

class PackedTags {
public:
    // The value of one packed tag.
    struct Value {
        uint32_t type = 0;                  // kind code
        const unsigned char* bytes = nullptr;  // the value bytes (strings: the text, NUL-terminated)
        bool hasValue = false;              // strings: whether the tag holds a text
    };

    // Appends the packed form of the tags (MetaTag*) to out; false (out
    // unchanged) when one of them is of a kind that is not packed.
    static bool pack(const LL& tags, std::string& out);
    // Appends the tags of a packed form to list (as new tag objects).
    static void unpack(const unsigned char* bytes, size_t size, LL& list);
    // How many tags the packed form holds.
    static uint32_t count(const unsigned char* bytes, size_t size);
    // The first tag named name; false when there is none.
    static bool find(const unsigned char* bytes, size_t size, const char* name, Value& out);
};
