#pragma once
// AsideFile: bytes of a partial file kept aside while others are fetched in
// their place ("N.part.aside"), so that they can be put back.
//
// Form (little-endian): the 4 bytes "wasd", u8 version (2), the 16-byte file
// hash and the u64 size of the file whose bytes these are, u32 count, per
// range u64 start and u64 end (in order, not overlapping, not empty), then
// the bytes of the ranges one after the other. The file is written through
// i4_safe_file (no ".bak"): it appears whole, with every byte its ranges
// name, or not at all; a ".tmp" left by a run that was killed while writing
// it is stale.
//
// A file that names another file hash or size, or one of the first form
// (version 1, which named neither), is another file's: it is refused and
// never read into this one.
//
// Each file belongs to one download (its AsideClaim, held by the partial
// file). Once the download has ended (finished, found corrupt, cancelled)
// the claim is closed: the file is removed, and a copy being committed on
// another thread meanwhile is dropped instead of appearing.
//
// One path may see copies of two downloads of one file in a process: one
// let go without its claim ending (its pool closed) while its copy is still
// committed, and the same download loaded again. No copy begins while
// another is still being written there (beingWritten), and a copy dropped
// while it is committed is given up by its commit (drop), while the path is
// still its own; an older copy never removes a later one's file.
//
// Written in steps (begin, append as often as needed, commit) and read in
// steps (open, read), so that no call copies more than its caller asks.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ids/Hash128.h"
#include "transfer/partial/GapList.h"

class i4_file;
class i4_safe_file;

// Whether a download still wants bytes kept aside: shared between its
// partial file and the AsideFiles made for it (which may be committing on a
// thread of their own).
class AsideClaim {
public:
    // Ends the claim and deletes the file at path (and a stale ".tmp"):
    // nothing appears there for this download afterwards.
    void end(const std::string& path);

private:
    friend class AsideFile;
    std::mutex mutex_;
    bool ended_ = false;
};

class AsideFile {
public:
    static constexpr uint8_t kVersion = 2;
    // The first form, without the file it belongs to.
    static constexpr uint8_t kVersionWithoutOwner = 1;

    // The file whose bytes are kept aside.
    struct Owner {
        Hash128 fileHash;
        uint64_t fileSize = 0;
    };

    // A file at path for owner's bytes; claim (may be null: no download
    // holds it) tells whether the download still wants it.
    AsideFile(std::string path, const Owner& owner, std::shared_ptr<AsideClaim> claim = {});
    ~AsideFile();
    AsideFile(const AsideFile&) = delete;
    AsideFile& operator=(const AsideFile&) = delete;

    const std::string& path() const { return path_; }
    const Owner& owner() const { return owner_; }
    // The ranges of the file being written or read.
    const std::vector<Gap>& ranges() const { return ranges_; }
    // The bytes the ranges hold together.
    uint64_t byteCount() const;

    // --- writing ---------------------------------------------------------------
    // Starts a new file for ranges (valid as read() requires); false when it
    // cannot be made or the download has ended.
    bool begin(const std::vector<Gap>& ranges);
    bool append(const void* data, uint64_t n);
    // True when the file now holds the ranges and every byte of them. The
    // bytes are flushed to the disk first (may take long: callers run it on
    // a thread of their own); the file appears only if the download has not
    // ended meanwhile.
    bool commit();
    // Gives up the file being written (nothing of it stays).
    void discard();
    // The copy is no longer wanted; may be called while another thread
    // commits it: a commit still running gives it up instead of letting it
    // appear (and returns false), else the file is removed now.
    void drop();
    // Whether a copy is being written at path (begun, not yet committed or
    // given up) in this process.
    static bool beingWritten(const std::string& path);

    // --- reading ---------------------------------------------------------------
    enum class Found { None, Whole, Damaged, Foreign };
    // Opens the file left by an earlier step or run: Whole when it is the
    // owner's, its ranges are valid and every byte is there (ranges() then
    // holds them); Foreign when it is another file's or of the first form;
    // Damaged when it does not hold together (either should be removed);
    // None when there is none.
    Found open();
    // The next n bytes after the header; false on a short read.
    bool read(void* data, uint64_t n);
    void close();

    // Deletes the file and a stale ".tmp"; nothing when a later copy began
    // at the path (this process).
    void remove();

    // What readHeader made of a header.
    enum class Header { Valid, Foreign, Damaged };
    // Reads the header from stream: owner's ranges (valid for its size) and
    // their bytes, which the stream of streamSize bytes must hold exactly.
    // Foreign for a well-formed start that names another file or none.
    static Header readHeader(i4_file& stream, uint64_t streamSize, const Owner& owner, std::vector<Gap>& ranges);

private:
    std::string path_;
    Owner owner_;
    std::shared_ptr<AsideClaim> claim_;
    std::vector<Gap> ranges_;
    std::unique_ptr<i4_safe_file> out_;
    std::unique_ptr<i4_file> in_;
    // This copy's mark while it is written at its path (0: none begun); see
    // PathMarks in the .cpp. dropped_ is guarded by the marks' mutex.
    uint64_t mark_ = 0;
    bool dropped_ = false;

    // Ends the writing of the copy marked mark_ (under the marks' mutex).
    void writingEnded();
};
