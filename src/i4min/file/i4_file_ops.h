#pragma once

// Operations on whole files and directories by path: delete, create, copy,
// move, truncate, split off a tail, status and free space.
//
// None of these raise: each reports by its result. Paths are used as given
// (on Linux the platform form of a path is the path itself).

#include <cstdint>

class i4_str;

// What i4_get_status tells about a path. Times are seconds since the epoch,
// sizes in bytes; all 64-bit, so dates after 2038 and files of 4 GiB and more
// come through whole.
struct i4_file_status_struct {
    int64_t last_modified = 0;
    int64_t last_accessed = 0;
    int64_t last_changed = 0;  // last change of the file's status (ctime)
    bool directory = false;
    uint64_t size = 0;
};

// Returned by i4_get_free_space when the file system cannot be queried.
constexpr uint64_t I4_FREE_SPACE_UNKNOWN = 1099494785025ULL;

// Size of one piece when copying file contents.
constexpr int I4_COPY_CHUNK = 40960;

// Deletes a file; true on success.
bool i4_unlink(const char* path);

// Creates one directory with every permission bit requested (the umask
// filters them); true on success.
bool i4_mkdir(const char* path);

// Removes an empty directory; true on success.
bool i4_rmdir(const char* path);

// Changes the process's working directory; true on success. Nothing in the
// base library calls it: other threads resolve relative paths meanwhile.
bool i4_chdir(const char* path);

// The working directory into `out` ("" when it cannot be read; at most 4096
// bytes); true on success.
bool i4_get_current_dir(i4_str& out);

// The canonical absolute path of an existing path, symbolic links resolved
// (at most 4096 bytes), into `out`; "" and false when it cannot be resolved.
bool i4_full_path(const char* path, i4_str& out);

// Fills `out` from the path's status (following symbolic links); true when
// the path exists. On failure `out` is reset to all zero.
bool i4_get_status(const char* path, i4_file_status_struct& out);

// Bytes available to the user on the file system holding the path (available
// blocks times block size); I4_FREE_SPACE_UNKNOWN when the query fails.
uint64_t i4_get_free_space(const char* path);

// Cuts or extends (with zero bytes) the file to `length`; true on success.
bool i4_truncate(const char* path, uint64_t length);

// Makes `destination` an exact copy of `source`: 0 on success, 1 on failure.
// The destination is created or emptied first; when the copy cannot be
// completed (source unreadable, not a regular file, a read or write error, a
// short write) the destination is deleted, so a failed copy never leaves a
// partial file. Copying a file onto itself succeeds and changes nothing.
int i4_copy_file_checked(const char* source, const char* destination);

// Appends the whole of `source` to the end of `destination` (created when
// missing) in I4_COPY_CHUNK-byte pieces. True only when every byte of the
// source was appended; on a read or write failure the destination is cut back
// to the size it had before, and false is returned. The source comes first,
// as in every copy and move here.
bool i4_copy_file(const char* source, const char* destination);

// Moves a file: a rename, which replaces an existing destination. When the two
// paths lie on different file systems the file is copied with
// i4_copy_file_checked and the source deleted once the copy is complete.
// 0 on success, 1 on failure; on failure the source is left where it was and
// no partial destination remains.
int i4_move_file(const char* source, const char* destination);

// Moves a file without ever replacing one: 0 when moved, 2 when something
// already has the destination's name (nothing changes), 1 on any other
// failure (the source stays and no partial destination remains). Within one
// file system an atomic no-replace rename (or a hard link and unlink);
// across file systems a copy to a hidden temporary name beside the
// destination, synced, then linked to the destination's name.
int i4_move_file_no_replace(const char* source, const char* destination);

// Moves the last n bytes of file `a` into file `b` (which is replaced) and
// cuts them off `a`. When n equals a's size, `a` is moved to `b` whole. False,
// with `a` unchanged, when n exceeds a's size or the tail cannot be copied;
// `b` is not left half-written. The tail is flushed to disk before `a` is cut.
bool i4_split_off_file_tail(const char* a, const char* b, uint64_t n);

// Flushes a file's contents to the disk (by path); true on success.
bool i4_sync_file(const char* path);

// Flushes the directory that holds `path` (its entries: creations, renames,
// deletions) to the disk; true on success.
bool i4_sync_parent_dir(const char* path);
