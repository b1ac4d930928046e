/*
 * Carries out operations on files and directories through system calls and reports the outcome in
 * the return value. Copies and moves hold their descriptors in Fd, which closes them on every way
 * out, and pass the bytes through copyBytes. A move tries to rename first and falls back to a
 * synced copy when the paths lie on different file systems, with the source deleted last. The
 * order of copy, sync, link, cut and unlink is what keeps the data present in at least one place,
 * so keep it when changing a step.
 */
#include "i4min/file/i4_file_ops.h"

#include "i4min/string/i4_str.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    // Two owners of one descriptor would close it twice, and the second close could hit a file
    // opened since under the same number.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes now; false when the close reported an error.
    bool close() {
        if (fd_ < 0) return true;
        int rc = ::close(fd_);
        // Cleared even when the close fails, so the destructor does not close the number again.
        fd_ = -1;
        return rc == 0;
    }

private:
    int fd_;
};

int openFile(const char* path, int flags, mode_t mode = 0644) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// One read; -1 on error (never interrupted).
ssize_t readSome(int fd, char* buf, size_t n) {
    ssize_t got;
    do {
        got = ::read(fd, buf, n);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Writes all n bytes; false on any error or when the file takes no more.
bool writeAll(int fd, const char* buf, size_t n) {
    while (n > 0) {
        // The system may take part of a piece: if 30000 of 40960 bytes go, the next turn offers
        // the other 10960.
        ssize_t put = ::write(fd, buf, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        buf += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Copies from the source's current position to the destination's until the
// source ends or `limit` bytes have been copied; returns the bytes copied, or
// -1 on a read or write error.
int64_t copyBytes(int from, int to, uint64_t limit) {
    char buf[I4_COPY_CHUNK];
    uint64_t done = 0;
    while (done < limit) {
        // A limit of 100000 gives reads of at most 40960, 40960 and 18080 bytes; UINT64_MAX in
        // effect means until the source ends.
        uint64_t want = limit - done < sizeof buf ? limit - done : sizeof buf;
        ssize_t got = readSome(from, buf, static_cast<size_t>(want));
        if (got < 0) return -1;
        // An early end is not an error here; callers compare the returned count with the size they
        // expect.
        if (got == 0) break;
        if (!writeAll(to, buf, static_cast<size_t>(got))) return -1;
        done += static_cast<uint64_t>(got);
    }
    return static_cast<int64_t>(done);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    // Inode numbers are unique only within one device, so both must match. This also recognises
    // one file reached through different names, such as hard links.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool i4_unlink(const char* path) { return path && ::unlink(path) == 0; }

bool i4_mkdir(const char* path) { return path && ::mkdir(path, 0777) == 0; }

bool i4_rmdir(const char* path) { return path && ::rmdir(path) == 0; }

bool i4_chdir(const char* path) { return path && ::chdir(path) == 0; }

bool i4_get_current_dir(i4_str& out) {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) {
        out = "";
        return false;
    }
    out = buf;
    return true;
}

bool i4_full_path(const char* path, i4_str& out) {
    char buf[PATH_MAX];
    if (!path || !::realpath(path, buf)) {
        out = "";
        return false;
    }
    out = buf;
    return true;
}

bool i4_get_status(const char* path, i4_file_status_struct& out) {
    // Reset before the query, so a failure cannot leave values from an earlier call.
    out = i4_file_status_struct{};
    struct stat st;
    if (!path || ::stat(path, &st) != 0) return false;
    out.last_modified = static_cast<int64_t>(st.st_mtime);
    out.last_accessed = static_cast<int64_t>(st.st_atime);
    out.last_changed = static_cast<int64_t>(st.st_ctime);
    out.directory = S_ISDIR(st.st_mode);
    out.size = static_cast<uint64_t>(st.st_size);
    return true;
}

uint64_t i4_get_free_space(const char* path) {
    struct statvfs fs;
    if (!path || ::statvfs(path, &fs) != 0) return I4_FREE_SPACE_UNKNOWN;
    // f_bavail is counted in units of f_frsize and leaves out blocks reserved for privileged
    // users.
    return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

bool i4_truncate(const char* path, uint64_t length) {
    // off_t is signed, so a larger length would turn negative in the cast.
    if (!path || length > static_cast<uint64_t>(INT64_MAX)) return false;
    return ::truncate(path, static_cast<off_t>(length)) == 0;
}

int i4_copy_file_checked(const char* source, const char* destination) {
    if (!source || !destination) return 1;
    Fd in(openFile(source, O_RDONLY));
    if (!in.ok()) return 1;
    struct stat src;
    // Queries the open descriptor, so size and identity belong to the file being read even if the
    // path is renamed meanwhile.
    if (::fstat(in.get(), &src) != 0 || !S_ISREG(src.st_mode)) return 1;

    // Opening the source itself with truncation would destroy it.
    struct stat dst;
    if (::stat(destination, &dst) == 0 && sameFile(src, dst)) return 0;

    Fd out(openFile(destination, O_WRONLY | O_CREAT | O_TRUNC));
    if (!out.ok()) return 1;
    int64_t copied = copyBytes(in.get(), out.get(), UINT64_MAX);
    // Closed before the result is judged, because some file systems report a failed write only at
    // close.
    bool closed = out.close();
    // The size was taken before copying, so a source that grew or shrank meanwhile counts as a
    // failure: 4096 bytes copied of an expected 5000 returns 1.
    if (copied == static_cast<int64_t>(src.st_size) && closed) return 0;
    ::unlink(destination);
    return 1;
}

bool i4_copy_file(const char* source, const char* destination) {
    if (!source || !destination) return false;
    Fd in(openFile(source, O_RDONLY));
    if (!in.ok()) return false;
    struct stat src;
    if (::fstat(in.get(), &src) != 0 || S_ISDIR(src.st_mode)) return false;

    // Opened without O_TRUNC, since the existing contents must stay in front of the appended
    // bytes.
    Fd out(openFile(destination, O_WRONLY | O_CREAT));
    if (!out.ok()) return false;
    struct stat dst;
    if (::fstat(out.get(), &dst) != 0) return false;
    // Appending a file to itself would never end.
    if (sameFile(src, dst)) return false;
    // Serves twice: it moves the write position to the end and records the length to cut back to
    // on failure.
    off_t before = ::lseek(out.get(), 0, SEEK_END);
    if (before < 0) return false;

    int64_t copied = copyBytes(in.get(), out.get(), UINT64_MAX);
    // For a pipe or device st_size does not tell how many bytes will come, so there only a read or
    // write error counts as failure.
    bool whole = copied >= 0 && (!S_ISREG(src.st_mode) || copied == static_cast<int64_t>(src.st_size));
    if (!whole) {
        // Leave the destination as it was rather than with a partial tail.
        if (::ftruncate(out.get(), before) != 0) {
            // Nothing more can be done; the caller learns of the failure.
        }
        out.close();
        return false;
    }
    return out.close();
}

int i4_move_file(const char* source, const char* destination) {
    if (!source || !destination) return 1;
    if (::rename(source, destination) == 0) return 0;
    // Only a rename across file systems is worth a copy; for other errors the source has not been
    // touched and the move simply fails.
    if (errno != EXDEV) return 1;
    if (i4_copy_file_checked(source, destination) != 0) return 1;
    // The copy must be on the disk before the only other copy goes.
    if (!i4_sync_file(destination)) {
        ::unlink(destination);
        return 1;
    }
    ::unlink(source);
    return 0;
}

namespace {

// Renames without replacing: 0 done, 2 destination exists, EXDEV as -EXDEV,
// 1 other failure.
int renameNoReplace(const char* source, const char* destination) {
#ifdef SYS_renameat2
    // The kernel checks the name and renames in one step, so no other process can create the
    // destination in between.
    if (::syscall(SYS_renameat2, AT_FDCWD, source, AT_FDCWD, destination, 1 /* RENAME_NOREPLACE */) == 0)
        return 0;
    if (errno == EEXIST) return 2;
    // Negative to stay apart from the results 0, 1 and 2; the caller takes it as the sign to copy
    // instead.
    if (errno == EXDEV) return -EXDEV;
    // EINVAL can mean that the file system lacks this flag, ENOSYS that the kernel lacks the call.
    // Both go on to the hard link below.
    if (errno != EINVAL && errno != ENOSYS) return 1;
#endif
    // A hard link fails when the name is taken; then the source goes.
    if (::link(source, destination) == 0) {
        ::unlink(source);
        return 0;
    }
    if (errno == EEXIST) return 2;
    if (errno == EXDEV) return -EXDEV;
    return 1;
}

}  // namespace

int i4_move_file_no_replace(const char* source, const char* destination) {
    if (!source || !destination) return 1;
    struct stat st;
    // lstat does not follow links, so a symbolic link with a missing target also counts as a taken
    // name. This is an early answer; the rename or link later decides for good.
    if (::lstat(destination, &st) == 0) return 2;
    const int renamed = renameNoReplace(source, destination);
    if (renamed >= 0) {
        if (renamed == 0) i4_sync_parent_dir(destination);
        return renamed;
    }
    // Another file system: copy beside the destination, then link it in.
    const char* slash = std::strrchr(destination, '/');
    // Keeps the trailing slash: for "out/a.txt" and process 42 the temporary name is
    // "out/.move-42-a.txt". Being in the same directory lets the later link stay within one file
    // system.
    const std::string dir = slash ? std::string(destination, static_cast<size_t>(slash - destination) + 1) : "";
    const std::string temp = dir + ".move-" + std::to_string(::getpid()) + "-" + (slash ? slash + 1 : destination);
    if (i4_copy_file_checked(source, temp.c_str()) != 0) return 1;
    if (!i4_sync_file(temp.c_str())) {
        ::unlink(temp.c_str());
        return 1;
    }
    // link refuses a name taken since the first check, which gives 2. The result is worked out
    // before the unlink below, which may change errno.
    const int linked = ::link(temp.c_str(), destination) == 0 ? 0 : (errno == EEXIST ? 2 : 1);
    ::unlink(temp.c_str());
    if (linked != 0) return linked;
    // Flushes the new directory entry before the source is deleted.
    i4_sync_parent_dir(destination);
    ::unlink(source);
    return 0;
}

bool i4_split_off_file_tail(const char* a, const char* b, uint64_t n) {
    if (!a || !b) return false;
    Fd fa(openFile(a, O_RDWR));
    if (!fa.ok()) return false;
    struct stat st;
    if (::fstat(fa.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (n > size) return false;
    // Also covers an empty file with n of 0, which is moved as a whole.
    if (n == size) {
        fa.close();
        return i4_move_file(a, b) == 0;
    }

    struct stat sb;
    // Opening b with truncation would empty a if both were the same file.
    if (::stat(b, &sb) == 0 && sameFile(st, sb)) return false;
    // With a size of 1000 and n of 300, keep is 700: bytes 700 to 999 go to b and a is cut to 700.
    uint64_t keep = size - n;
    if (::lseek(fa.get(), static_cast<off_t>(keep), SEEK_SET) < 0) return false;
    Fd fb(openFile(b, O_WRONLY | O_CREAT | O_TRUNC));
    if (!fb.ok()) return false;
    int64_t copied = copyBytes(fa.get(), fb.get(), n);
    bool stored = copied == static_cast<int64_t>(n) && ::fsync(fb.get()) == 0;
    // close stands first so that it runs even when the copy has already failed.
    stored = fb.close() && stored;
    if (!stored) {
        ::unlink(b);
        return false;
    }
    // The cut comes last, after the tail has been synced and closed in b; until here a is
    // unchanged.
    return ::ftruncate(fa.get(), static_cast<off_t>(keep)) == 0;
}

bool i4_sync_file(const char* path) {
    if (!path) return false;
    // fsync reaches the file's data whatever the descriptor's access mode.
    Fd fd(openFile(path, O_RDONLY));
    if (!fd.ok()) return false;
    bool synced = ::fsync(fd.get()) == 0;
    return fd.close() && synced;
}

bool i4_sync_parent_dir(const char* path) {
    if (!path) return false;
    const char* slash = std::strrchr(path, '/');
    // "a.txt" gives ".", "/a.txt" gives "/" and "dir/a.txt" gives "dir".
    const std::string dir = !slash           ? std::string(1, '.')
                            : slash == path ? std::string(1, '/')
                                            : std::string(path, static_cast<size_t>(slash - path));
    Fd fd(openFile(dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (!fd.ok()) return false;
    return ::fsync(fd.get()) == 0;
}
