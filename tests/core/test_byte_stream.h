/*
 * Reads, writes and seeks share the one position pos_, so a test must seek back before it can read
 * what it wrote.
 */
#pragma once
// An i4_file over a std::string for tests: reads can be limited to a few
// bytes per call, to exercise callers that must cope with short reads.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "i4min/file/i4_file.h"

class TestByteStream : public i4_file {
public:
    explicit TestByteStream(std::string bytes = {}, int64_t maxRead = INT64_MAX)
        : bytes_(std::move(bytes)), maxRead_(maxRead) {}

    int64_t read(void* buffer, int64_t n) override {
        const int64_t left = static_cast<int64_t>(bytes_.size()) - pos_;
        // After a seek past the end left is negative, so the count is held at 0 and pos_ stays
        // put.
        const int64_t got = std::max<int64_t>(0, std::min({n, left, maxRead_}));
        if (got > 0) std::memcpy(buffer, bytes_.data() + pos_, static_cast<size_t>(got));
        pos_ += got;
        return got;
    }
    int64_t write(const void* buffer, int64_t n) override {
        const auto* p = static_cast<const char*>(buffer);
        // A gap left by seeking past the end is filled with zero bytes first, because replace
        // throws when it starts beyond the size. Otherwise it overwrites and grows as needed: 4
        // bytes at position 3 of 5 give 7.
        if (pos_ > static_cast<int64_t>(bytes_.size())) bytes_.resize(static_cast<size_t>(pos_));
        bytes_.replace(static_cast<size_t>(pos_), static_cast<size_t>(n), p, static_cast<size_t>(n));
        pos_ += n;
        return n;
    }
    int64_t seek(int64_t position) override { return pos_ = position; }
    int64_t size() override { return static_cast<int64_t>(bytes_.size()); }
    int64_t tell() override { return pos_; }

    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
    int64_t maxRead_;
    int64_t pos_ = 0;
};
