/*
 * Maps absolute file offsets to the bytes of one part and reads, writes and hashes them there.
 * Each access checks the range, makes sure a file is open and then works at the offset minus
 * base_, which is 0 in the shared data file and the part's start in a file of its own. FilePart
 * borrows its i4_file; CompFilePart opens its own on first use and can open it again after
 * closeFile. Reads and writes seek first and take no lock here, so calls that use the same file
 * must not overlap.
 */
#include "transfer/partial/FilePart.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>

#include "core/hash/FileHash.h"
#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"
#include "core/records/MetaTag.h"
#include "core/ui/AppUI.h"
#include "i4min/file/i4_buffered_file.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/linux/i4_unix_file.h"
#include "i4min/string/i4_str.h"
#include "share/records/FileMeta.h"

namespace {

constexpr int64_t kBufferedWindow = 256 * 1024;

}  // namespace

FilePart::FilePart(uint64_t start, uint64_t end, i4_file* shared) : file_(shared), start_(start), end_(end) {}

// file_ stays null until the first access. With base_ at the part's start, absolute offset
// 9,728,100 in a part starting at 9,728,000 is byte 100 of its file.
FilePart::FilePart(uint64_t start, uint64_t end, std::string path, uint32_t expectedTime, bool bufferFiles)
    : base_(start), buffered_(bufferFiles), path_(std::move(path)), start_(start), end_(end) {
    i4_file_status_struct status;
    // The file's time is cut to 32 bits to compare with the expected one, which is kept at that
    // width; a missing file or a directory counts as changed.
    changed_ = !(i4_get_status(path_.c_str(), status) && !status.directory &&
                 static_cast<uint32_t>(status.last_modified) == expectedTime);
}

FilePart::~FilePart() = default;

bool FilePart::openFile() {
    if (AppUI* ui = theAppUI()) ui->printRaw("ERROR: makeTempFile\n");
    return false;
}

void FilePart::deleteFile() {}

void FilePart::addTags(FileMeta&, uint32_t) {}

bool FilePart::closeFile() { return false; }

uint64_t FilePart::storedLength() {
    // The shared file is measured from absolute 0, so start_ is taken off: a size of 10,000,000
    // gives 272,000 stored bytes to a part starting at 9,728,000, and 0 to parts starting at or
    // beyond the file's end.
    const int64_t size = file_ ? file_->size() : 0;
    if (size <= 0 || uint64_t(size) <= start_) return 0;
    return std::min<uint64_t>(uint64_t(size) - start_, length());
}

std::string FilePart::flush() {
    if (file_ != nullptr) file_->flush();
    return "";
}

bool FilePart::sync() {
    const std::string path = flush();
    return path.empty() || i4_sync_file(path.c_str());
}

bool FilePart::ensureOpen() {
    // The virtual openFile decides what happens here: a CompFilePart opens its file, while a
    // FilePart with no shared file set ends in the base version and fails.
    if (file_ != nullptr) return true;
    if (openFile()) return true;
    if (AppUI* ui = theAppUI()) ui->printRaw("Couldn't create Temp File %s\n", std::strerror(errno));
    return false;
}

bool FilePart::read(void* buffer, uint64_t offset, uint64_t length) {
    if (offset < start_ || offset + length > end_) return false;
    if (!ensureOpen()) return false;
    if (file_->seek(static_cast<int64_t>(offset - base_)) != static_cast<int64_t>(offset - base_)) return false;
    auto* out = static_cast<unsigned char*>(buffer);
    uint64_t done = 0;
    // One call may return fewer bytes than asked, so reading goes on until length is reached. A
    // result of 0 or less stops it, and the read then fails with the buffer possibly filled in
    // part.
    while (done < length) {
        const int64_t got = file_->read(out + done, static_cast<int64_t>(length - done));
        if (got <= 0) break;
        done += static_cast<uint64_t>(got);
    }
    if (done == length) return true;
    if (AppUI* ui = theAppUI())
        ui->printRaw("Not all readc: %llu + (%llu/%llu) %s\n", static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(length),
                     path_.c_str());
    return false;
}

bool FilePart::write(const void* buffer, uint64_t offset, uint64_t length) {
    if (offset < start_ || offset + length > end_) return false;
    if (!ensureOpen()) return false;
    if (file_->seek(static_cast<int64_t>(offset - base_)) != static_cast<int64_t>(offset - base_)) return false;
    // Unlike read, this makes one attempt: a short count is a failure, and the bytes that did get
    // through are not taken back.
    const int64_t wrote = file_->write(buffer, static_cast<int64_t>(length));
    if (wrote == static_cast<int64_t>(length)) return true;
    if (AppUI* ui = theAppUI())
        ui->printRaw("Not all written(%lld,%llu) %s\n", static_cast<long long>(wrote),
                     static_cast<unsigned long long>(length), std::strerror(errno));
    return false;
}

bool FilePart::hashInto(MD4Context& digest, uint64_t start, uint64_t end) {
    if (start < start_ || start > end || end > end_) {
        if (AppUI* ui = theAppUI())
            ui->printRaw("ERROR in FilePart::hash(%llu,%llu)[%llu,%llu]\n", static_cast<unsigned long long>(start),
                         static_cast<unsigned long long>(end), static_cast<unsigned long long>(start_),
                         static_cast<unsigned long long>(end_));
        return false;
    }
    if (!ensureOpen()) return false;
    // Written bytes still waiting in a buffer must reach the file before its range is hashed.
    file_->flush();
    return hashFileRangeInto(digest, file_, start - base_, end - base_);
}

bool FilePart::hash(uint64_t start, uint64_t end, Hash128& out) {
    // hashInto leaves the digest open, so one digest can run on over several parts; here it covers
    // a single range, and out is set only on success.
    MD4Context digest;
    md4Begin(digest);
    if (!hashInto(digest, start, end)) return false;
    md4Final(digest, out);
    return true;
}

bool FilePart::hashAll(Hash128& out) { return hash(start_, end_, out); }

// --- CompFilePart -------------------------------------------------------------

CompFilePart::CompFilePart(uint64_t start, uint64_t end, std::string path, uint32_t expectedTime, bool bufferFiles)
    : FilePart(start, end, std::move(path), expectedTime, bufferFiles) {
    ownsFile_ = true;
}

// The base destructor does not delete file_, since there it may be borrowed, so the owned file has
// to be closed here.
CompFilePart::~CompFilePart() { closeFile(); }

bool CompFilePart::openFile() {
    if (file_ != nullptr) return true;
    i4_file* raw = i4_open(path_.c_str(), I4_READ | I4_WRITE);
    if (raw == nullptr) return false;
    // Reads come back only for verification and scattered upload ranges.
    if (auto* file = dynamic_cast<i4_unix_file_class*>(raw)) ::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_RANDOM);
    file_ = buffered_ ? new i4_buffered_file_class(raw, kBufferedWindow, 0) : raw;
    return true;
}

void CompFilePart::deleteFile() {
    // Closing comes first so that file_ is null and no handle is left on a file whose name is
    // gone.
    closeFile();
    i4_unlink(path_.c_str());
}

void CompFilePart::addTags(FileMeta& meta, uint32_t index) {
    // The constructor compares this time at the next load, so a write to the part file after the
    // tag is taken makes the part count as changed. A part without a file gets no tag; index 3
    // gives "3mod".
    i4_file_status_struct status;
    if (!i4_get_status(path_.c_str(), status)) return;
    char name[24];
    std::snprintf(name, sizeof name, "%umod", index);
    const auto time = static_cast<int32_t>(static_cast<uint32_t>(status.last_modified));
    meta.setOrAddTag(name, &time, TAG_INT);
}

bool CompFilePart::closeFile() {
    if (file_ == nullptr) return false;
    delete file_;
    file_ = nullptr;
    return true;
}

std::string CompFilePart::flush() {
    if (file_ == nullptr) return "";
    file_->flush();
    return path_;
}

// Asks the disk by path, so it works while the file is closed but misses bytes still buffered. The
// cap matters for a part file that holds joined data: 12,000,000 bytes on disk count as 9,728,000
// for a full part, while fileSize reports them all.
uint64_t CompFilePart::storedLength() { return std::min(fileSize(), length()); }

uint64_t CompFilePart::fileSize() const {
    i4_file_status_struct status;
    return i4_get_status(path_.c_str(), status) ? status.size : 0;
}

bool CompFilePart::fileExists() const {
    i4_file_status_struct status;
    return i4_get_status(path_.c_str(), status) && !status.directory;
}
