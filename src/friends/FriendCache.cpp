/*
 * Holds a friend's directories and their file records as private copies. Each directory owns its
 * records and deletes them explicitly, when they are replaced and when it is destroyed. setDirs
 * starts the list afresh, while addDir appends to it.
 */
#include "friends/FriendCache.h"

#include "core/ui/AppUI.h"
#include "share/records/FileList.h"
#include "share/records/MetaDisplay.h"

FriendCacheDir::FriendCacheDir(std::string name, const FileList* files)
    : name_(std::move(name)), files_(std::make_unique<FileList>())
{
    if (files) setFiles(*files);
}

FriendCacheDir::~FriendCacheDir() { files_->deleteAll(); }

bool FriendCacheDir::hasFiles() const { return files_->count() > 0; }

void FriendCacheDir::setFiles(const FileList& files)
{
    // Given its own list, the deletion below would destroy the records before they could be
    // copied.
    if (&files == files_.get()) return;
    files_->deleteAll();
    files_->assign(&files);
}

void FriendCacheDir::printFiles() const
{
    uiPrintLine("%d files:", static_cast<int>(files_->count()));
    MetaDisplay::printTags(files_.get());
}

FriendCache::FriendCache(const UserMeta& user) : user_(user) {}

FriendCache::~FriendCache() = default;

FriendCacheDir* FriendCache::dirAt(size_t index) const
{
    return index < dirs_.size() ? dirs_[index].get() : nullptr;
}

FriendCacheDir* FriendCache::findDir(const std::string& name) const
{
    // If a name occurs twice, the directory listed first is returned.
    for (const auto& dir : dirs_)
        if (dir->name() == name) return dir.get();
    return nullptr;
}

void FriendCache::setDirs(const std::vector<std::string>& names)
{
    // Destroys the old directories, so pointers obtained earlier from dirAt or findDir become
    // invalid.
    dirs_.clear();
    dirs_.reserve(names.size());
    for (const std::string& name : names) dirs_.push_back(std::make_unique<FriendCacheDir>(name));
}

FriendCacheDir& FriendCache::addDir(const std::string& name, const FileList* files)
{
    dirs_.push_back(std::make_unique<FriendCacheDir>(name, files));
    // The directory is allocated on its own, so this reference survives later growth of the
    // vector.
    return *dirs_.back();
}

void FriendCache::printDirs() const
{
    uiPrintLine("%d directories:", static_cast<int>(dirs_.size()));
    int number = 0;
    for (const auto& dir : dirs_) uiPrintLine("%d) %s", ++number, dir->name().c_str());
}
