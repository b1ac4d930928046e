/*
 * Manages what a hashing run holds: the open file, the counters and part digest that reset
 * restarts, and a read buffer that outlives reset for reuse.
 */
#include "share/records/FileHashState.h"

#include "i4min/file/i4_file.h"

FileHashState::FileHashState() { md4Begin(partDigest); }

// Defined here because unique_ptr needs the complete i4_file to delete it.
FileHashState::~FileHashState() = default;

void FileHashState::reset() {
    release();
    size = 0;
    position = 0;
    parts = 0;
    crumbs = 0;
    partIndex = 0;
    crumbIndex = 0;
    md4Begin(partDigest);
}

void FileHashState::release() { file_.reset(); }

void FileHashState::adoptFile(i4_file* file) { file_.reset(file); }

unsigned char* FileHashState::buffer() {
    if (!buffer_) buffer_ = std::make_unique<unsigned char[]>(kReadSize);
    return buffer_.get();
}
