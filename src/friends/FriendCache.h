#pragma once
// One friend and what it offered for browsing: its record (the identity
// every match uses) and its directories in the order it listed them, each
// with the file records fetched for it. Directory and file numbers shown to
// the user are 1-based positions in these lists.
#include <memory>
#include <string>
#include <vector>

#include "net/peer/UserMeta.h"

class FileList;

class FriendCacheDir {
public:
    // Copies the records of files when given.
    explicit FriendCacheDir(std::string name, const FileList* files = nullptr);
    ~FriendCacheDir();
    FriendCacheDir(const FriendCacheDir&) = delete;
    FriendCacheDir& operator=(const FriendCacheDir&) = delete;

    const std::string& name() const { return name_; }
    FileList& files() { return *files_; }
    // A file list counts as cached when it holds a file.
    bool hasFiles() const;
    // Replaces the cached records by copies of files'.
    void setFiles(const FileList& files);
    // "%d files:" and the numbered table ("None." when empty).
    void printFiles() const;

private:
    std::string name_;
    std::unique_ptr<FileList> files_;
};

class FriendCache {
public:
    explicit FriendCache(const UserMeta& user);
    ~FriendCache();
    FriendCache(const FriendCache&) = delete;
    FriendCache& operator=(const FriendCache&) = delete;

    UserMeta& user() { return user_; }
    const UserMeta& user() const { return user_; }
    // A directory list counts as cached when it holds a directory.
    bool hasDirs() const { return !dirs_.empty(); }
    size_t dirCount() const { return dirs_.size(); }
    // 0-based; null past the end.
    FriendCacheDir* dirAt(size_t index) const;
    // Exact byte comparison; null when not cached.
    FriendCacheDir* findDir(const std::string& name) const;
    // Empties the directories and takes one empty directory per name.
    void setDirs(const std::vector<std::string>& names);
    FriendCacheDir& addDir(const std::string& name, const FileList* files);
    // "%d directories:" and "%d) %s" per directory.
    void printDirs() const;

private:
    UserMeta user_;
    std::vector<std::unique_ptr<FriendCacheDir>> dirs_;
};
