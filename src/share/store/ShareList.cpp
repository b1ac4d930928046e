/*
 * Keeps directories in the order they were added and files record pointers under them, with an
 * embedded pseudo directory for records that have no path. The path lookups go through one linear
 * scan with samePath, so adding, removing and filing agree on which directory is meant and the
 * first match wins. Directories are owned and deleted here, while records are merely detached, so
 * a record outlives its listing. Loading adds to the present list; replacing it goes through clear
 * first, which also drops the filings.
 */
#include "share/store/ShareList.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/file/i4_safe_file.h"
#include "i4min/string/i4_text.h"
#include "share/records/FileMeta.h"

namespace {

// Atomic because the transfer side sets it while other code may be reading it.
std::atomic<ShareList::IncomingDirReader> incomingDirReader{nullptr};

ShareDirectory* directoryAtIt(LLIterator& it) { return static_cast<ShareDirectory*>(it.next()); }

}  // namespace

// --- ShareDirectory -------------------------------------------------------------

ShareDirectory::ShareDirectory(const char* path) : path_(path) {}

// The list is emptied before its own destructor runs, because the records belong to someone else.
ShareDirectory::~ShareDirectory() { files_.detachAll(); }

// --- ShareList -------------------------------------------------------------------

void ShareList::setIncomingDirReader(IncomingDirReader reader) { incomingDirReader = reader; }

i4_str ShareList::incomingDirectory() {
    // One read into a local, so the null test and the call use the same pointer even if the reader
    // is replaced between them.
    IncomingDirReader reader = incomingDirReader;
    return reader != nullptr ? reader() : i4_str();
}

ShareList::ShareList() : incomplete_(kIncompleteName) {}

ShareList::~ShareList() { clear(); }

// "/a/b" and "/a/b/" match: the lengths are 4 and 5, the extra byte is '/', and the first 4 bytes
// are equal. "/a" and "/a//" differ by two bytes and do not match. "" and "/" do match, as zero
// bytes are left to compare.
bool ShareList::samePath(const char* a, const char* b) {
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    const size_t la = std::strlen(a);
    const size_t lb = std::strlen(b);
    if (la > lb + 1 || lb > la + 1) return false;
    if (la == lb + 1 && a[la - 1] != '/') return false;
    if (lb == la + 1 && b[lb - 1] != '/') return false;
    return std::memcmp(a, b, la < lb ? la : lb) == 0;
}

ShareDirectory* ShareList::find(const char* path) const {
    LLIterator it(const_cast<LL&>(directories_));
    while (it.hasNext()) {
        ShareDirectory* directory = directoryAtIt(it);
        if (samePath(directory->path().c_str(), path)) return directory;
    }
    return nullptr;
}

ShareDirectory* ShareList::directoryAt(int64_t index) const {
    return static_cast<ShareDirectory*>(directories_.getAt(index));
}

// True means "was already there", not success. Without check a second entry for the same path can
// be appended, and find would then reach the earlier one.
bool ShareList::addDirectory(const char* path, bool check) {
    if (check && find(path) != nullptr) return true;
    directories_.append(new ShareDirectory(path));
    return false;
}

void ShareList::removeDirectory(const char* path) {
    ShareDirectory* directory = find(path);
    if (directory == nullptr) return;
    directories_.remove(directory);
    delete directory;
}

void ShareList::setDirectories(const LL* paths) {
    clear();
    const i4_str incoming = incomingDirectory();
    bool incomingListed = false;
    if (paths != nullptr) {
        LLIterator it(const_cast<LL*>(paths));
        while (it.hasNext()) {
            const auto* path = static_cast<const i4_str*>(it.next());
            addDirectory(path->c_str(), true);
            // Compared by samePath, so an incoming directory given with or without its trailing
            // '/' is not listed twice.
            if (samePath(path->c_str(), incoming.c_str())) incomingListed = true;
        }
    }
    // The incoming directory is always shared (when there is one).
    if (!incomingListed && !incoming.isEmpty()) addDirectory(incoming.c_str(), false);
}

void ShareList::clear() {
    LLIterator it(directories_);
    while (it.hasNext()) delete directoryAtIt(it);
    // The list still holds pointers to the directories just deleted, so it must be emptied before
    // anything searches it again.
    directories_.clear();
    incomplete_.files().detachAll();
}

void ShareList::addFile(const char* directory, FileMeta* record) {
    if (record == nullptr) {
        uiPrintAndLog("attempting to add null meta to shared directory");
        return;
    }
    if (directory == nullptr || directory[0] == '\0') {
        incomplete_.files().add(record);
        return;
    }
    // With no such directory the record is filed nowhere and not deleted; it stays with its owner.
    if (ShareDirectory* listed = find(directory)) listed->files().add(record);
}

void ShareList::removeFile(const char* directory, FileMeta* record) {
    if (record == nullptr) return;
    ShareDirectory* listed = directory != nullptr ? find(directory) : nullptr;
    if (listed == nullptr) listed = &incomplete_;
    listed->files().list().remove(record);
}

void ShareList::purgeAll() {
    LLIterator it(directories_);
    while (it.hasNext()) directoryAtIt(it)->files().detachAll();
    incomplete_.files().detachAll();
}

FileList* ShareList::findDirectory(const char* name) {
    // Tested before the listed paths, so a directory with that same path cannot hide the pseudo
    // directory.
    if (name != nullptr && std::strcmp(name, kIncompleteName) == 0) return &incomplete_.files();
    ShareDirectory* listed = find(name);
    return listed != nullptr ? &listed->files() : nullptr;
}

void ShareList::getDirectoryNames(LL& out) const {
    LLIterator it(const_cast<LL&>(directories_));
    while (it.hasNext()) out.append(new i4_str(directoryAtIt(it)->path()));
}

void ShareList::load(const char* path) {
    std::unique_ptr<i4_file> file(path != nullptr ? i4_open(path, I4_READ) : nullptr);
    if (!file) return;
    load(file.get());
}

void ShareList::load(i4_file* file) {
    if (file == nullptr) return;
    try {
        const int64_t size = file->size();
        while (file->tell() < size) {
            // Constructing the string consumes one length and its bytes, which moves the loop on:
            // "/a" takes 4 bytes. A zero length takes 2 and is skipped. A cut-off entry raises
            // i4_err.
            i4_str path(file);
            if (!path.isEmpty()) addDirectory(path.c_str(), true);
        }
    } catch (const i4_err&) {
        uiPrintVerbose("Error loading shared directory list.\n");
    }
}

bool ShareList::write(i4_file* file) const {
    if (file == nullptr) return false;
    LLIterator it(const_cast<LL&>(directories_));
    while (it.hasNext()) directoryAtIt(it)->path().writeTo(file);  // raises on failure
    return true;
}

bool ShareList::save(const char* path) const {
    i4_safe_file file(path, I4_WRITE | I4_TRUNCATE);
    if (!file.isOpen()) return false;
    try {
        // The result can be ignored: write answers false for a null file alone, and write errors
        // arrive as i4_err.
        write(&file);
    } catch (const i4_err&) {
        // Discard comes before close so that closing does not put a half-written list in place of
        // the old file.
        file.discard();
        file.close();
        uiPrintVerbose("**I4 error in ShareList::save()\n");
        return false;
    }
    if (!file.close()) {
        uiPrintVerbose("**I4 error in ShareList::save()\n");
        return false;
    }
    return true;
}
