/*
 * Opens the shipped contact list and copies it to a name that is still free. The two steps are
 * separate so that runClient can open the source before it applies the start-up options and copy
 * it afterwards.
 */
#include "app/DefaultFiles.h"

#include "i4min/file/i4_file.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/linux/i4_unix_file.h"

#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t kCopyChunk = 65536;

}  // namespace

std::unique_ptr<i4_file> openDefaultContactFile()
{
    return std::unique_ptr<i4_file>(i4_open(kDefaultContactFile, I4_READ));
}

bool copyDefaultFile(std::unique_ptr<i4_file> source, const char* name)
{
    if (!source || !name || !*name) return false;

    // Anything already there, even a file we may not read, stays untouched.
    struct stat existing {};
    if (lstat(name, &existing) == 0) return false;

    // O_EXCL makes this fail if the name appeared after the check above, so nothing gets
    // overwritten.
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;

    std::vector<char> chunk(kCopyChunk);
    bool failed = false;
    for (;;) {
        int64_t got = source->read(chunk.data(), kCopyChunk);
        if (got == 0) break;
        if (got < 0 || i4_write_fd(fd, chunk.data(), got) != got) {
            failed = true;
            break;
        }
    }
    // A write error may surface only at close, so that counts as a failed copy too.
    if (close(fd) != 0) failed = true;
    source.reset();

    if (failed) i4_unlink(name);
    return !failed;
}
