#include "transfer/partial/AsideFile.h"

#include <cstring>

#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_safe_file.h"

namespace {

constexpr char kMagic[4] = {'w', 'a', 's', 'd'};
constexpr uint64_t kFixedHeader = sizeof kMagic + 1 + 4;
constexpr uint64_t kRangeBytes = 16;

}  // namespace

AsideFile::AsideFile(std::string path) : path_(std::move(path)) {}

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
    out_ = std::make_unique<i4_safe_file>(path_.c_str(), I4_WRITE | I4_TRUNCATE, i4_safe_backup::none);
    if (!out_->isOpen()) {
        out_.reset();
        return false;
    }
    out_->write(kMagic, sizeof kMagic);
    out_->write_8(kVersion);
    out_->write_32(static_cast<uint32_t>(ranges.size()));
    for (const Gap& r : ranges) {
        out_->write_64(r.start);
        out_->write_64(r.end);
    }
    return !out_->failed();
}

bool AsideFile::append(const void* data, uint64_t n) {
    if (!out_) return false;
    return out_->write(data, static_cast<int64_t>(n)) == static_cast<int64_t>(n);
}

bool AsideFile::commit() {
    if (!out_) return false;
    const bool ok = out_->close();
    out_.reset();
    return ok;
}

void AsideFile::discard() {
    if (!out_) return;
    out_->discard();
    out_->close();
    out_.reset();
}

bool AsideFile::readHeader(i4_file& stream, uint64_t streamSize, uint64_t fileSize, std::vector<Gap>& ranges) {
    ranges.clear();
    if (streamSize < kFixedHeader) return false;
    try {
        char magic[sizeof kMagic];
        if (stream.read(magic, sizeof magic) != sizeof magic || std::memcmp(magic, kMagic, sizeof kMagic) != 0)
            return false;
        if (stream.read_8() != kVersion) return false;
        const uint32_t count = stream.read_32();
        if (count == 0 || count > (streamSize - kFixedHeader) / kRangeBytes) return false;
        uint64_t bytes = 0;
        uint64_t previousEnd = 0;
        ranges.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t start = stream.read_64();
            const uint64_t end = stream.read_64();
            if (end <= start || end > fileSize || start < previousEnd) return false;
            ranges.push_back({start, end});
            previousEnd = end;
            bytes += end - start;
        }
        return streamSize - kFixedHeader - count * kRangeBytes == bytes;
    } catch (const i4_err&) {
        return false;
    }
}

AsideFile::Found AsideFile::open(uint64_t fileSize) {
    discard();
    close();
    ranges_.clear();
    i4_file_status_struct status;
    if (!i4_get_status(path_.c_str(), status)) return Found::None;
    in_.reset(i4_open(path_.c_str(), I4_READ));
    if (!in_) return Found::Damaged;
    const int64_t size = in_->size();
    if (size < 0 || !readHeader(*in_, static_cast<uint64_t>(size), fileSize, ranges_)) {
        ranges_.clear();
        close();
        return Found::Damaged;
    }
    return Found::Whole;
}

bool AsideFile::read(void* data, uint64_t n) {
    if (!in_) return false;
    return in_->read(data, static_cast<int64_t>(n)) == static_cast<int64_t>(n);
}

void AsideFile::close() { in_.reset(); }

void AsideFile::remove() {
    discard();
    close();
    i4_unlink(path_.c_str());
    i4_unlink((path_ + ".tmp").c_str());
}
