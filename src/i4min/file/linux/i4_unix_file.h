#pragma once

#include <cstdint>

#include "i4min/file/i4_file.h"

// A stream over one file descriptor, built by i4_open. Destruction closes it.
class i4_unix_file_class : public i4_file {
public:
    explicit i4_unix_file_class(int fd) : fd_(fd) {}
    ~i4_unix_file_class() override;

    i4_unix_file_class(const i4_unix_file_class&) = delete;
    i4_unix_file_class& operator=(const i4_unix_file_class&) = delete;

    int64_t read(void* buffer, int64_t n) override;
    int64_t write(const void* buffer, int64_t n) override;
    // Absolute seek; the new position, -1 on error.
    int64_t seek(int64_t position) override;
    int64_t size() override;
    int64_t tell() override;

    int fd() const { return fd_; }

private:
    int fd_;
};

// Writes the n bytes to fd, carrying on after short writes and EINTR. The
// bytes written; -1 when the first write fails; 0 for a null buffer or n <= 0.
int64_t i4_write_fd(int fd, const void* buffer, int64_t n);
