#pragma once
// FileHashState: the running state of one local file being hashed crumb by
// crumb (FileMeta::fromFile, then FileMeta::hashCrumb until it answers
// false). The hasher owns one per file; the state owns the open file and
// closes it when released or destroyed.

#include <cstdint>
#include <memory>

#include "core/hash/MD4.h"

class i4_file;

class FileHashState {
public:
    // Bytes read from the file per read call.
    static constexpr int64_t kReadSize = 65'536;

    FileHashState();
    ~FileHashState();
    FileHashState(const FileHashState&) = delete;
    FileHashState& operator=(const FileHashState&) = delete;

    // Closes the file, zeroes every count and index and starts the part
    // digest afresh.
    void reset();
    // Closes the file (reset does too).
    void release();

    // Takes the open file (owned from now on); a file held before is closed.
    void adoptFile(i4_file* file);
    i4_file* file() const { return file_.get(); }

    // The read buffer (kReadSize bytes), made on first use.
    unsigned char* buffer();

    uint64_t size = 0;        // bytes of the file
    uint64_t position = 0;    // bytes hashed so far
    uint32_t parts = 0;       // number of parts
    uint32_t crumbs = 0;      // number of crumbs
    uint32_t partIndex = 0;   // next part hash to fill
    uint32_t crumbIndex = 0;  // next crumb hash to fill
    MD4Context partDigest;    // the digest of the current part

private:
    std::unique_ptr<i4_file> file_;
    std::unique_ptr<unsigned char[]> buffer_;
};
