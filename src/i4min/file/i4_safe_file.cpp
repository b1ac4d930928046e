#include "i4min/file/i4_safe_file.h"

#include "i4min/file/i4_file_ops.h"
#include "i4min/file/linux/i4_unix_file.h"

#include <cerrno>
#include <exception>

#include <sys/stat.h>
#include <unistd.h>

i4_safe_file::i4_safe_file(const char* name, int flags, i4_safe_backup backup)
    : keepBackup_(backup == i4_safe_backup::keep), exceptionsAtOpen_(std::uncaught_exceptions()) {
    if (!name || !*name) return;
    name_ = name;
    bak_ = name_ + ".bak";
    tmp_ = name_ + ".tmp";
    writing_ = (flags & I4_WRITE) != 0;

    if (!writing_) {
        file_ = i4_open(name_.c_str(), flags | I4_READ);
        return;
    }

    if (!(flags & I4_TRUNCATE)) {
        // Continue from the current content: the ".tmp" file starts as its
        // copy, or empty when there is no target yet. A target that exists but
        // cannot be copied is not opened over.
        struct stat st;
        if (::lstat(name_.c_str(), &st) == 0 || errno != ENOENT) {
            if (i4_copy_file_checked(name_.c_str(), tmp_.c_str()) != 0) return;
        } else {
            i4_unlink(tmp_.c_str());
        }
    }
    file_ = i4_open(tmp_.c_str(), flags);
}

i4_safe_file::~i4_safe_file() {
    // An exception on its way through the writer's frames means the content
    // may be incomplete.
    if (std::uncaught_exceptions() > exceptionsAtOpen_) failed_ = true;
    close();
}

bool i4_safe_file::close() {
    if (closed_) return result_;
    closed_ = true;
    if (!file_) return result_ = false;
    if (!writing_) {
        delete file_;
        file_ = nullptr;
        return result_ = true;
    }
    result_ = commit();
    return result_;
}

void i4_safe_file::dropTemp() { i4_unlink(tmp_.c_str()); }

bool i4_safe_file::commit() {
    // 1. The new content reaches the disk before anything else is touched.
    bool synced = false;
    if (!failed_) {
        file_->flush();
        if (auto* fdFile = dynamic_cast<i4_unix_file_class*>(file_)) {
            failed_ = ::fsync(fdFile->fd()) != 0;
            synced = true;
        }
    }
    delete file_;
    file_ = nullptr;
    if (!failed_ && !synced) failed_ = !i4_sync_file(tmp_.c_str());
    if (failed_) {
        dropTemp();
        return false;
    }

    // 2. Keep the previous version (when asked to).
    struct stat target;
    bool hadTarget = ::stat(name_.c_str(), &target) == 0;
    if (hadTarget) {
        if (keepBackup_) {
            // The copy goes to its own temporary name and is renamed over the
            // backup whole, so a kill during the copy never leaves a cut
            // backup behind.
            const std::string bakTmp = bak_ + ".tmp";
            if (i4_copy_file_checked(name_.c_str(), bakTmp.c_str()) != 0 || !i4_sync_file(bakTmp.c_str()) ||
                ::rename(bakTmp.c_str(), bak_.c_str()) != 0) {
                ::unlink(bakTmp.c_str());
                dropTemp();
                return false;
            }
        }
        ::chmod(tmp_.c_str(), target.st_mode & 07777);
    }

    // 3. Put the new version in place in one step.
    if (::rename(tmp_.c_str(), name_.c_str()) != 0) {
        dropTemp();
        return false;
    }
    i4_sync_parent_dir(name_.c_str());
    return true;
}

void i4_safe_file::flush() {
    if (file_) file_->flush();
}

int64_t i4_safe_file::read(void* buffer, int64_t n) { return file_ ? file_->read(buffer, n) : -1; }

int64_t i4_safe_file::write(const void* buffer, int64_t n) {
    if (!file_ || closed_) {
        failed_ = true;
        return -1;
    }
    int64_t written = file_->write(buffer, n);
    if (n > 0 && written != n) failed_ = true;
    return written;
}

int64_t i4_safe_file::seek(int64_t position) {
    if (!file_) return -1;
    int64_t at = file_->seek(position);
    if (writing_ && at != position) failed_ = true;
    return at;
}

int64_t i4_safe_file::size() { return file_ ? file_->size() : 0; }

int64_t i4_safe_file::tell() { return file_ ? file_->tell() : 0; }
