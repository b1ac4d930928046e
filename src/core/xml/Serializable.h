#pragma once
// The interface of everything that has a byte form: tagged records, record
// lists and the records built on them. The XML tree stores such records as
// hexadecimal text (XMLNode::setChildHexFromFile / getChildHexToFile).
//
// `file` is any i4_file: a disk file, a memory file that becomes a packet, or
// a received packet body. All integers in the forms are little-endian. A
// reader checks every length and count against the bytes present; a short
// read raises i4_err, which the reader may pass on or turn into false.

#include <cstdint>

class i4_file;

class Serializable
{
public:
    virtual ~Serializable() = default;

    // The wire form; success flag.
    virtual bool toNetwork(i4_file* file) = 0;
    virtual bool fromNetwork(i4_file* file) = 0;
    // The form in files; success flag.
    virtual bool toDisk(i4_file* file) = 0;
    virtual bool fromDisk(i4_file* file) = 0;
    // Bytes of the written form.
    virtual uint64_t byteSize() = 0;
};
