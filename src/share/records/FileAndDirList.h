#pragma once
// FileAndDirList: what one place of a share holds, as a browsing side sees
// it: a root path (always ending in '/'), the file records there and the
// directory entries below it. Each directory entry carries a name, a second
// text and a flag byte. Merging marks what it touches; dropping the unmarked
// entries afterwards leaves exactly what the last round of merges named.
//
// Its XML form:
//   <FileAndDirList>
//     <Root>/music/</Root>
//     <Files>...the file list's network form in hexadecimal...</Files>
//     <Dir name="live" text="3 files" flag="1"/>
//   </FileAndDirList>
// Nothing in the client builds one.

#include <cstdint>
#include <vector>

#include "i4min/string/i4_str.h"
#include "share/records/FileList.h"

class FileMeta;
class XMLNode;

class FileAndDirList {
public:
    struct DirEntry {
        i4_str name;
        i4_str text;
        uint8_t flag = 0;
    };

    // fromXML takes at most this many directory entries and refuses names and
    // texts longer than kMaxTextBytes.
    static constexpr uint32_t kMaxDirs = 65536;
    static constexpr int64_t kMaxTextBytes = 4096;

    explicit FileAndDirList(const char* root = "");
    FileAndDirList(const FileAndDirList&) = delete;
    FileAndDirList& operator=(const FileAndDirList&) = delete;

    // The root path, with a '/' added when it lacks one.
    void setRoot(const char* root);
    const i4_str& root() const { return root_; }

    // The list owns its records.
    const OwnedFileList& files() const { return files_; }
    const std::vector<DirEntry>& dirs() const { return dirs_; }

    // A listed record with the same file hash becomes a copy of the record;
    // otherwise a copy is appended. Answers true when one was appended.
    bool mergeFile(const FileMeta& record);
    // The entry of that name takes the text and is flagged; a new name is
    // appended flagged. Answers true when one was appended. Nothing for a
    // null or empty name.
    bool mergeDir(const char* name, const char* text);
    // Removes every entry whose flag is clear and clears the flag of the
    // others, ready for the next round. Answers the number removed.
    uint32_t dropUnflagged();

    // Writes the list into the node's children (named as above; the node's
    // own name is left alone). False when the files cannot be written.
    bool toXML(XMLNode* node) const;
    // Empties the list, then reads the form above. False (the list empty)
    // for a null node, unreadable files, more than kMaxDirs entries, an
    // entry without a name or a text past kMaxTextBytes.
    bool fromXML(const XMLNode* node);

    void clear();

private:
    i4_str root_;
    OwnedFileList files_;
    std::vector<DirEntry> dirs_;
};
