#pragma once

#include <cstdarg>
#include <cstdint>

// Byte stream under files, memory buffers and sockets. Sizes, positions and
// counts are 64-bit.
//
// Typed values are little-endian, read and written field by field. The typed
// reads raise i4_err (source "i4min/file/file") on a short read: "read_8
// error", "read_16 error", "read_32 error", and "readAll error" from
// readAll/read_64. A read that returns -1 (error) counts as returning 0.
// Typed writes never raise; they return the count written, which callers
// compare with the value's width.
class i4_file {
public:
    virtual ~i4_file();

    virtual void flush() {}
    // Up to n bytes; returns the count read, 0 at the end, -1 on error.
    virtual int64_t read(void* buffer, int64_t n) = 0;
    // Returns the count written, -1 on error.
    virtual int64_t write(const void* buffer, int64_t n) = 0;
    // Absolute seek; returns the new position.
    virtual int64_t seek(int64_t position) = 0;
    virtual int64_t size() = 0;
    virtual int64_t tell() = 0;
    // Writes count copies of byte in pieces of at most 1024; false when a
    // write fails or falls short.
    virtual bool fill(uint8_t byte, int64_t count);
    // Pointer to the byte at offset of a memory image (null when none).
    virtual uint8_t* memoryAt(int64_t offset);
    virtual bool hasMemory();

    uint8_t read_8();
    uint16_t read_16();
    uint32_t read_32();
    uint64_t read_64();
    float read_float();
    // Loops until n bytes have come; raises "readAll error" when a read
    // returns 0 or less first.
    void readAll(void* buffer, int64_t n);

    int64_t write_8(uint8_t v);
    int64_t write_16(uint16_t v);
    int64_t write_32(uint32_t v);
    int64_t write_64(uint64_t v);
    int64_t write_float(float v);

    // Formatted text (i4 formatter, i4min/file/i4_format.h); return the
    // number of bytes written.
    int64_t printf(const char* format, ...);
    int64_t vprintf(const char* format, va_list args);
};

// Flags of i4_open.
enum : int {
    I4_READ = 1,
    I4_WRITE = 2,
    I4_APPEND = 4,
    I4_TRUNCATE = 8,
};

// Opens a descriptor-backed file (large-file open); null on failure.
//   read+write: read-write; write only: write-only; read only: read-only
//   (append and truncate ignored). Every open with write set, or with
//   neither read nor write, creates a missing file (0644, less the umask).
//   Truncate empties the file and wins over append; append makes every
//   write go to the end. Other bits are ignored.
i4_file* i4_open(const char* name, int flags);

// The platform form of a path into buffer (at most size-1 characters,
// terminated); returns buffer. On Linux paths are left unchanged; a null
// path gives "".
char* i4_native_path(const char* path, char* buffer, int64_t size);

// Size of the named file by a status query; raises "i4_fileSize error: %s"
// with the system's error text when the query fails.
int64_t i4_fileSize(const char* name);
