#pragma once
// ShareList: the shared directories, each a ShareDirectory (a path and the
// records of the shared files found in it), in the order they were added,
// plus the pseudo directory "!Incomplete Files" for shared records that have
// no local path. The directory lists do not own their records: the share
// store's shared-file list does.
//
// "share.dat" holds the directory paths (not the pseudo directory) in list
// order, each as a u16 little-endian length and the bytes, back to back up
// to the end of the file: no header, count or version.
//
// Paths are compared by samePath: byte for byte, '/' the only separator, and
// one trailing '/' on either side does not count.

#include <cstdint>

#include "core/lists/LL.h"
#include "i4min/string/i4_str.h"
#include "share/records/FileList.h"

class FileMeta;
class i4_file;

class ShareDirectory {
public:
    explicit ShareDirectory(const char* path);
    virtual ~ShareDirectory();
    ShareDirectory(const ShareDirectory&) = delete;
    ShareDirectory& operator=(const ShareDirectory&) = delete;

    const i4_str& path() const { return path_; }
    // The records filed here (not owned).
    FileList& files() { return files_; }
    const FileList& files() const { return files_; }

private:
    i4_str path_;
    FileList files_;
};

class ShareList {
public:
    static constexpr const char* kIncompleteName = "!Incomplete Files";

    // The incoming directory of the transfer settings, read under their
    // lock; set by the transfer side. Empty when unset.
    using IncomingDirReader = i4_str (*)();
    static void setIncomingDirReader(IncomingDirReader reader);
    static i4_str incomingDirectory();

    ShareList();
    // Deletes every ShareDirectory; deletes no record.
    virtual ~ShareList();
    ShareList(const ShareList&) = delete;
    ShareList& operator=(const ShareList&) = delete;

    // Whether a and b name the same directory: equal byte for byte over the
    // shorter length, the longer (by one byte at most) ending in '/'. Null
    // is taken as "".
    static bool samePath(const char* a, const char* b);

    // With check, answers true and changes nothing when a listed directory
    // has the same path; otherwise appends a new directory and answers false.
    bool addDirectory(const char* path, bool check);
    // Removes and deletes the first directory with the same path.
    void removeDirectory(const char* path);
    // clear, then addDirectory(path, true) for each path (an LL of i4_str*),
    // then the incoming directory unless one of the paths is the same.
    void setDirectories(const LL* paths);
    // Deletes every directory; empties the pseudo directory's list.
    void clear();

    // Files the record under the first directory with the same path, or
    // under the pseudo directory for an empty name; nowhere when none
    // matches. A null record prints "attempting to add null meta to shared
    // directory" and is not added.
    void addFile(const char* directory, FileMeta* record);
    // Takes the record out of the named directory's list, or out of the
    // pseudo directory's for null or an unknown name.
    void removeFile(const char* directory, FileMeta* record);
    // Empties every directory's list and the pseudo directory's.
    void purgeAll();
    // The pseudo directory's list for exactly "!Incomplete Files", else the
    // list of the first directory with the same path, else null.
    FileList* findDirectory(const char* name);
    // Appends a new i4_str copy of each directory path to out (the caller
    // deletes them); not the pseudo directory.
    void getDirectoryNames(LL& out) const;

    // Adds the paths of "share.dat" at path; a missing file adds nothing and
    // prints nothing. Damage ends the read with "Error loading shared
    // directory list.\n" (verbose); the paths before it stay.
    void load(const char* path);
    // The same from a stream, up to its end.
    void load(i4_file* file);
    // Writes "share.dat" through a safe file; a failure prints "**I4 error in
    // ShareList::save()\n" (verbose) and keeps the old file. Whether it was
    // written.
    bool save(const char* path) const;
    // Writes the paths to a stream; false when a write fails.
    bool write(i4_file* file) const;

    uint32_t count() const { return directories_.count(); }
    // The directories (ShareDirectory*), in order.
    const LL& directories() const { return directories_; }
    ShareDirectory* directoryAt(int64_t index) const;
    ShareDirectory& incomplete() { return incomplete_; }

private:
    ShareDirectory* find(const char* path) const;

    ShareDirectory incomplete_;
    LL directories_;
};
