/*
 * Passes stream calls straight to a POSIX descriptor without buffering, so reads, writes, seek and
 * tell share the kernel's file offset.
 */
#include "i4min/file/linux/i4_unix_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

i4_unix_file_class::~i4_unix_file_class()
{
    if (fd_ >= 0) ::close(fd_);
}

int64_t i4_unix_file_class::read(void* buffer, int64_t n)
{
    if (!buffer || n <= 0) return 0;
    ssize_t r;
    // Only an interrupted call is repeated; a short count is returned as it is, and 0 means end of
    // file.
    do {
        r = ::read(fd_, buffer, static_cast<size_t>(n));
    } while (r < 0 && errno == EINTR);
    return r;
}

int64_t i4_write_fd(int fd, const void* buffer, int64_t n)
{
    if (!buffer || n <= 0) return 0;
    const char* p = static_cast<const char*>(buffer);
    int64_t done = 0;
    while (done < n) {
        ssize_t r = ::write(fd, p + done, static_cast<size_t>(n - done));
        if (r < 0) {
            if (errno == EINTR) continue;
            // An error after 6 of 10 bytes returns 6, so callers must compare the result with n to
            // notice it.
            return done ? done : -1;
        }
        if (r == 0) break;
        done += r;
    }
    return done;
}

int64_t i4_unix_file_class::write(const void* buffer, int64_t n)
{
    return i4_write_fd(fd_, buffer, n);
}

int64_t i4_unix_file_class::seek(int64_t position)
{
    return ::lseek(fd_, position, SEEK_SET);
}

int64_t i4_unix_file_class::size()
{
    struct stat st;
    if (::fstat(fd_, &st) != 0) return 0;
    return st.st_size;
}

int64_t i4_unix_file_class::tell()
{
    return ::lseek(fd_, 0, SEEK_CUR);
}
