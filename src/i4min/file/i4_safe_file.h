#pragma once

// A state file rewritten so that no failure and no crash leaves it damaged.
//
// Opened for writing (flags with I4_WRITE), the new content goes to the
// target's name with ".tmp" appended; without I4_TRUNCATE that file starts as
// a copy of the current target, so a caller can continue from the old content.
// Closing commits, in this order:
//   1. the ".tmp" file is flushed to the disk and closed;
//   2. the current target, when there is one, is copied to the target's name
//      with ".bak" appended (a missing target leaves the ".bak" as it was);
//   3. the ".tmp" file is renamed over the target (taking the target's
//      permission bits), and the directory is flushed.
// Afterwards the target holds the new content, the ".bak" the previous one,
// and no ".tmp" is left. A crash at any step leaves the old or the new content
// whole under the target or the ".bak".
//
// The commit happens only when every write went through. The safe file is
// itself the stream callers write to: every write, fill, printf and seek
// passes through it and a short or failed one marks it failed. A failed safe
// file, one on which discard() was called, and one destroyed while an
// exception is propagating (say, an i4_err raised half-way through writing a
// record) all drop the ".tmp" file and leave the target and the ".bak"
// untouched.
//
// A caller that catches an error from its own writing code while the safe file
// is still in scope must call discard() before the safe file is closed.
//
// Opened for reading only (flags without I4_WRITE, such as 65 of the list
// loader), the target itself is opened read-only: no ".tmp" is made, and
// closing changes neither the target nor the ".bak".
//
// A symbolic link at the target's name is replaced by the committed file.
//
// Made with i4_safe_backup::none, step 2 keeps no ".bak" (for a file whose
// only version is the target, such as the settings); everything else is the
// same.
//
// Typical use:
//     i4_safe_file f(path, I4_WRITE | I4_TRUNCATE);
//     if (!f.isOpen()) return false;
//     ...write to &f...
//     return f.close();   // true when the target now holds the new content

#include <cstdint>
#include <string>

#include "i4min/file/i4_file.h"

// Whether committing keeps the previous version as the ".bak" file.
enum class i4_safe_backup { keep, none };

class i4_safe_file : public i4_file {
public:
    // Opens `name` with the i4_open flags as described above; a null name
    // opens nothing. Check isOpen().
    i4_safe_file(const char* name, int flags, i4_safe_backup backup = i4_safe_backup::keep);
    // Closes as close() does.
    ~i4_safe_file() override;

    i4_safe_file(const i4_safe_file&) = delete;
    i4_safe_file& operator=(const i4_safe_file&) = delete;

    bool isOpen() const { return file_ != nullptr; }
    // This stream when open, null otherwise (for code written for i4_open).
    i4_file* file() { return file_ ? this : nullptr; }
    bool isWriting() const { return writing_; }
    // Whether a write (or seek) fell short or failed, or discard() was called.
    bool failed() const { return failed_; }

    // Gives up the new content: closing will drop the ".tmp" file and keep
    // the target and the ".bak" as they are.
    void discard() { failed_ = true; }

    // Ends the safe file now (later calls do nothing and return the same
    // result). Writing: commits unless failed; true when the target holds the
    // new content. Reading: true when the file was open.
    bool close();

    // The target, ".bak" and ".tmp" names.
    const char* name() const { return name_.c_str(); }
    const char* backupName() const { return bak_.c_str(); }
    const char* tempName() const { return tmp_.c_str(); }

    // The stream, over the ".tmp" file (writing) or the target (reading).
    void flush() override;
    int64_t read(void* buffer, int64_t n) override;
    int64_t write(const void* buffer, int64_t n) override;
    int64_t seek(int64_t position) override;
    int64_t size() override;
    int64_t tell() override;

private:
    bool commit();
    void dropTemp();

    i4_file* file_ = nullptr;
    std::string name_, bak_, tmp_;
    bool writing_ = false;
    bool keepBackup_ = true;
    bool failed_ = false;
    bool closed_ = false;
    bool result_ = false;
    int exceptionsAtOpen_ = 0;
};
