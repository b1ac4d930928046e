/*
 * Saves chosen byte ranges of a partial file to a side file and reads them back. Writing goes
 * begin, append, commit; reading goes open, then read. Threads meet at two locks: the claim's,
 * which guards whether the download still wants the copy, and that of a process-wide table of
 * marks, which tells which copy holds a path. Where both are needed, the claim's lock is taken
 * first and the table's second. Neither is recursive, so discard and remove must be called with
 * the table unlocked.
 */
#include "transfer/partial/AsideFile.h"

#include <cstring>
#include <map>

#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_safe_file.h"

namespace {

constexpr char kMagic[4] = {'w', 'a', 's', 'd'};
// Magic, version, file hash, file size, range count.
constexpr uint64_t kFixedHeader = sizeof kMagic + 1 + Hash128::kSize + 8 + 4;
// With a fixed header of 33 bytes, a file holding the one range 0 to 100 is 33 + 16 + 100 = 149
// bytes long.
constexpr uint64_t kRangeBytes = 16;

void removeWithTemp(const std::string& path) {
    i4_unlink(path.c_str());
    i4_unlink((path + ".tmp").c_str());
}

// Per path, in this process: the mark of the copy being written there (0:
// none) and of the one that began there last.
struct PathMark {
    uint64_t writing = 0;
    uint64_t last = 0;
};

struct PathMarks {
    std::mutex mutex;
    std::map<std::string, PathMark> byPath;
    // Marks are handed out from 1 upwards, which leaves 0 free to mean none.
    uint64_t next = 0;
};

PathMarks& pathMarks() {
    static PathMarks marks;
    return marks;
}

}  // namespace

// The flag is set and the files go under one lock: a commit either has its file in place before
// this and loses it here, or comes later and finds the claim ended. An empty path ends the claim
// without deleting anything.
void AsideClaim::end(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    if (!path.empty()) removeWithTemp(path);
}

AsideFile::AsideFile(std::string path, const Owner& owner, std::shared_ptr<AsideClaim> claim)
    : path_(std::move(path)), owner_(owner), claim_(std::move(claim)) {}

// A copy not yet committed is given up here; a committed one stays, because commit has already
// reset out_.
AsideFile::~AsideFile() {
    discard();
    close();
}

uint64_t AsideFile::byteCount() const {
    uint64_t n = 0;
    for (const Gap& r : ranges_) n += r.length();
    return n;
}

bool AsideFile::begin(const std::vector<Gap>& ranges) {
    discard();
    close();
    ranges_ = ranges;
    {
        // A download that has ended makes no new file (not even its ".tmp").
        std::unique_lock<std::mutex> lock;
        // The lock is declared outside this test so that it lasts until the file is open and
        // marked; the claim cannot end between the check and the creation.
        if (claim_) {
            lock = std::unique_lock<std::mutex>(claim_->mutex_);
            if (claim_->ended_) return false;
        }
        // Another copy still being written here owns the ".tmp".
        PathMarks& marks = pathMarks();
        std::lock_guard<std::mutex> marksLock(marks.mutex);
        PathMark& at = marks.byPath[path_];
        if (at.writing != 0) return false;
        out_ = std::make_unique<i4_safe_file>(path_.c_str(), I4_WRITE | I4_TRUNCATE, i4_safe_backup::none);
        if (!out_->isOpen()) {
            out_.reset();
            return false;
        }
        // The mark is taken only once the file is open, so an attempt that fails to open it leaves
        // the path free for another copy.
        mark_ = at.writing = at.last = ++marks.next;
        dropped_ = false;
    }
    out_->write(kMagic, sizeof kMagic);
    out_->write_8(kVersion);
    owner_.fileHash.write(out_.get());
    out_->write_64(owner_.fileSize);
    out_->write_32(static_cast<uint32_t>(ranges.size()));
    for (const Gap& r : ranges) {
        out_->write_64(r.start);
        out_->write_64(r.end);
    }
    // On false the copy still holds the path; discard, another begin or the destructor releases
    // it.
    return !out_->failed();
}

bool AsideFile::append(const void* data, uint64_t n) {
    if (!out_) return false;
    return out_->write(data, static_cast<int64_t>(n)) == static_cast<int64_t>(n);
}

bool AsideFile::commit() {
    if (!out_) return false;
    // The long part, the bytes reaching the disk, holds nothing up; the
    // file then appears (or is dropped) under the claim, so that a download
    // ending meanwhile never finds it there afterwards.
    out_->flush();
    if (!out_->failed() && !i4_sync_file(out_->tempName())) out_->discard();
    std::unique_lock<std::mutex> lock;
    if (claim_) {
        lock = std::unique_lock<std::mutex>(claim_->mutex_);
        if (claim_->ended_) out_->discard();
    }
    // drop sets dropped_ under this same lock. Either it came first and the copy is given up here,
    // or it waits, finds the mark cleared and removes the finished file itself.
    std::lock_guard<std::mutex> marksLock(pathMarks().mutex);
    if (dropped_) out_->discard();
    const bool ok = out_->close();
    out_.reset();
    writingEnded();
    return ok && !dropped_;
}

void AsideFile::discard() {
    if (!out_) return;
    out_->discard();
    out_->close();
    out_.reset();
    std::lock_guard<std::mutex> marksLock(pathMarks().mutex);
    writingEnded();
}

// The entry stays in the table with its last mark, so that the remove of an older copy can still
// tell that a later one began here.
void AsideFile::writingEnded() {
    auto at = pathMarks().byPath.find(path_);
    if (at != pathMarks().byPath.end() && at->second.writing == mark_) at->second.writing = 0;
}

void AsideFile::drop() {
    {
        std::lock_guard<std::mutex> marksLock(pathMarks().mutex);
        auto at = pathMarks().byPath.find(path_);
        // Still being committed: the commit gives it up.
        if (mark_ != 0 && at != pathMarks().byPath.end() && at->second.writing == mark_) {
            dropped_ = true;
            return;
        }
    }
    // The marks' lock was released with the block above; remove takes the same mutex and would
    // deadlock under it.
    remove();
}

bool AsideFile::beingWritten(const std::string& path) {
    PathMarks& marks = pathMarks();
    std::lock_guard<std::mutex> marksLock(marks.mutex);
    auto at = marks.byPath.find(path);
    return at != marks.byPath.end() && at->second.writing != 0;
}

AsideFile::Header AsideFile::readHeader(i4_file& stream, uint64_t streamSize, const Owner& owner,
                                         std::vector<Gap>& ranges) {
    ranges.clear();
    // Each refusal empties ranges, so the caller never sees the ones read before the fault.
    const auto refuse = [&ranges](Header why) {
        ranges.clear();
        return why;
    };
    try {
        char magic[sizeof kMagic];
        if (streamSize < sizeof kMagic + 1 || stream.read(magic, sizeof magic) != sizeof magic ||
            std::memcmp(magic, kMagic, sizeof kMagic) != 0)
            return refuse(Header::Damaged);
        const uint8_t version = stream.read_8();
        // The first form named no file: whose bytes they are is unknown.
        if (version == kVersionWithoutOwner) return refuse(Header::Foreign);
        if (version != kVersion || streamSize < kFixedHeader) return refuse(Header::Damaged);
        Hash128 fileHash;
        if (fileHash.read(&stream) != static_cast<int64_t>(Hash128::kSize)) return refuse(Header::Damaged);
        const uint64_t fileSize = stream.read_64();
        if (!fileHash.equals(owner.fileHash) || fileSize != owner.fileSize) return refuse(Header::Foreign);
        const uint32_t count = stream.read_32();
        // Dividing the space left, rather than multiplying the count, bounds the reserve below by
        // what the stream can hold: 100 bytes after the fixed header allow at most 6 ranges.
        if (count == 0 || count > (streamSize - kFixedHeader) / kRangeBytes) return refuse(Header::Damaged);
        uint64_t bytes = 0;
        uint64_t previousEnd = 0;
        ranges.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t start = stream.read_64();
            const uint64_t end = stream.read_64();
            // Ranges may touch: 0 to 10 followed by 10 to 20 passes, 0 to 10 followed by 9 to 20
            // does not. Being in order and within fileSize, they add up to no more than fileSize,
            // so bytes cannot overflow.
            if (end <= start || end > fileSize || start < previousEnd) return refuse(Header::Damaged);
            ranges.push_back({start, end});
            previousEnd = end;
            bytes += end - start;
        }
        if (streamSize - kFixedHeader - count * kRangeBytes != bytes) return refuse(Header::Damaged);
        return Header::Valid;
    } catch (const i4_err&) {
        return refuse(Header::Damaged);
    }
}

AsideFile::Found AsideFile::open() {
    discard();
    close();
    ranges_.clear();
    i4_file_status_struct status;
    if (!i4_get_status(path_.c_str(), status)) return Found::None;
    in_.reset(i4_open(path_.c_str(), I4_READ));
    if (!in_) return Found::Damaged;
    const int64_t size = in_->size();
    // A negative size has to be caught before the cast, which would turn it into a huge length.
    const Header header =
        size < 0 ? Header::Damaged : readHeader(*in_, static_cast<uint64_t>(size), owner_, ranges_);
    // in_ stays open just behind the header, so the first read starts with the first range's
    // bytes.
    if (header == Header::Valid) return Found::Whole;
    close();
    return header == Header::Foreign ? Found::Foreign : Found::Damaged;
}

bool AsideFile::read(void* data, uint64_t n) {
    if (!in_) return false;
    return in_->read(data, static_cast<int64_t>(n)) == static_cast<int64_t>(n);
}

void AsideFile::close() { in_.reset(); }

void AsideFile::remove() {
    discard();
    close();
    PathMarks& marks = pathMarks();
    std::lock_guard<std::mutex> marksLock(marks.mutex);
    auto at = marks.byPath.find(path_);
    if (at != marks.byPath.end()) {
        // A later copy owns the path now.
        if (mark_ != 0 && at->second.last != mark_) return;
        if (at->second.writing == 0) marks.byPath.erase(at);
    }
    removeWithTemp(path_);
}
