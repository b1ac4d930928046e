#pragma once

#include <cstdint>

#include "i4min/file/i4_file.h"

// Buffering over another stream, which it owns. Reads fill a window of
// bufferSize bytes from the underlying file; writes collect in the window and
// go out when it is full, when the position leaves it, on a read, on flush,
// on size and on destruction. Reading after writing sees the written bytes.
// The underlying size is asked once and kept until a write goes out, so a
// reader's many size checks cost no system call each (the underlying file is
// not changed by others while it is buffered).
class i4_buffered_file_class : public i4_file {
public:
    i4_buffered_file_class(i4_file* underlying, int64_t bufferSize, int64_t startPosition);
    ~i4_buffered_file_class() override;

    i4_buffered_file_class(const i4_buffered_file_class&) = delete;
    i4_buffered_file_class& operator=(const i4_buffered_file_class&) = delete;

    void flush() override;
    int64_t read(void* buffer, int64_t n) override;
    // Returns n, or -1 when writing out the window failed (its bytes are
    // then dropped).
    int64_t write(const void* buffer, int64_t n) override;
    int64_t seek(int64_t position) override { return pos_ = position < 0 ? 0 : position; }
    int64_t size() override;
    int64_t tell() override { return pos_; }

private:
    // Writes out pending bytes; false when the underlying write fell short.
    bool writePending();

    i4_file* file_;
    uint8_t* buf_;
    int64_t bufSize_;
    int64_t winStart_;   // file position of buf_[0]
    int64_t winEnd_;     // file position after the last valid/pending byte
    int64_t pos_;
    int64_t knownSize_ = -1;  // the underlying size, -1 when not known
    bool writing_ = false;
};
