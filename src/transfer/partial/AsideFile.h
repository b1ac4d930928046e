#pragma once
// AsideFile: bytes of a partial file kept aside while others are fetched in
// their place ("N.part.aside"), so that they can be put back.
//
// Form (little-endian): the 4 bytes "wasd", u8 version (1), u32 count, per
// range u64 start and u64 end (in order, not overlapping, not empty), then
// the bytes of the ranges one after the other. The file is written through
// i4_safe_file (no ".bak"): it appears whole, with every byte its ranges
// name, or not at all; a ".tmp" left by a run that was killed while writing
// it is stale.
//
// Written in steps (begin, append as often as needed, commit) and read in
// steps (open, read), so that no call copies more than its caller asks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transfer/partial/GapList.h"

class i4_file;
class i4_safe_file;

class AsideFile {
public:
    static constexpr uint8_t kVersion = 1;

    explicit AsideFile(std::string path);
    ~AsideFile();
    AsideFile(const AsideFile&) = delete;
    AsideFile& operator=(const AsideFile&) = delete;

    const std::string& path() const { return path_; }
    // The ranges of the file being written or read.
    const std::vector<Gap>& ranges() const { return ranges_; }
    // The bytes the ranges hold together.
    uint64_t byteCount() const;

    // --- writing ---------------------------------------------------------------
    // Starts a new file for ranges (valid as read() requires); false when it
    // cannot be made.
    bool begin(const std::vector<Gap>& ranges);
    bool append(const void* data, uint64_t n);
    // True when the file now holds the ranges and every byte of them.
    bool commit();
    // Gives up the file being written (nothing of it stays).
    void discard();

    // --- reading ---------------------------------------------------------------
    enum class Found { None, Whole, Damaged };
    // Opens the file left by an earlier step or run, for a partial file of
    // fileSize bytes: Whole when its ranges are valid and every byte is
    // there (ranges() then holds them), Damaged when it is not (it should
    // be removed), None when there is none.
    Found open(uint64_t fileSize);
    // The next n bytes after the header; false on a short read.
    bool read(void* data, uint64_t n);
    void close();

    // Deletes the file and a stale ".tmp".
    void remove();

    // Reads the header from stream: the ranges (valid for a file of
    // fileSize bytes) and their bytes, which the stream of streamSize
    // bytes must hold exactly. False for anything else.
    static bool readHeader(i4_file& stream, uint64_t streamSize, uint64_t fileSize, std::vector<Gap>& ranges);

private:
    std::string path_;
    std::vector<Gap> ranges_;
    std::unique_ptr<i4_safe_file> out_;
    std::unique_ptr<i4_file> in_;
};
