#pragma once
// Helpers shared by the record readers and writers: bounds checks against
// the bytes a stream still holds, and the user-interface channels their
// messages go to.
//
// Records are read from memory or disk files, whose size() and tell() give
// the bytes that remain; every length, count and size read from a stream is
// checked against them before anything is allocated or read.

#include <cstdint>

class i4_file;

namespace recordio {

// Bytes between the stream's position and its end (0 when none).
int64_t remaining(i4_file* file);

// Raises i4_err "record data too short" unless the stream holds n more bytes.
void require(i4_file* file, int64_t n);

// Reads a stored string (u16 count, bytes) keeping at most maxKeep bytes and
// skipping the rest, the count checked against the stream first. A count of
// 0xFFFF or one beyond the data raises i4_err. The text is cut at a NUL byte.
void readString(i4_file* file, int64_t maxKeep, char* out, int64_t* outLength);

// Writes all n bytes; false on a short or failed write.
bool writeAll(i4_file* file, const void* bytes, int64_t n);

}  // namespace recordio
