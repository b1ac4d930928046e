#pragma once
// The two faces of the share store.
//
// AccessGateway is the store as the transfer side and the application see
// it: the known-file list, loading and saving, sharing and unsharing
// directories, priorities and upload statistics. AccessInterface is a named
// share source with its browse operations; the store is the one source of
// the system, named "*wendrel*" (BCPAccessGateway implements both).
//
// All operations run on the task thread, except that the hasher reads and
// extends the known-file list (under its lock) from its own thread.

#include <cstdint>

#include "i4min/string/i4_str.h"
#include "share/records/KnownFileList.h"

class AccessGateway;
class AccessInterface;
class FileList;
class OwnedFileList;
class FileMeta;
class Hash128;
class LL;

// The list kind of the browse operations that answer anything.
constexpr int kShareListKind = 2;

// Told by visitIfShared when a hash is shared.
class ShareVisitor {
public:
    virtual ~ShareVisitor() = default;
    virtual void visitShared(AccessGateway* store) = 0;
};

// Told by shareDirectory of the directory about to be shared.
class ShareNotifier {
public:
    virtual ~ShareNotifier() = default;
    virtual void sharing(const char* path) = 0;
};

class AccessGateway {
public:
    AccessGateway();
    virtual ~AccessGateway();
    AccessGateway(const AccessGateway&) = delete;
    AccessGateway& operator=(const AccessGateway&) = delete;

    // The store's one share source, also for findInterface whatever the name.
    virtual AccessInterface* getInterface() = 0;
    virtual AccessInterface* findInterface(const char* name) = 0;
    virtual AccessInterface* getLocalInterface() = 0;
    // Appends the store's sources (AccessInterface*) to list.
    virtual void listInterfaces(LL& list) = 0;
    // The same, under the name the download side uses.
    void listGroups(LL& list) { listInterfaces(list); }

    // A record changed; nothing follows from it.
    virtual void fileChanged(FileMeta* record);
    // Unshares the directory and its listed subdirectories.
    virtual bool unshareDirectory(const char* path) = 0;
    // False when no shared record has the hash; else the visitor, when
    // given, is told, and true.
    virtual bool visitIfShared(const Hash128& hash, ShareVisitor* visitor) = 0;
    // Whether a shared directory has that path.
    virtual bool isSharedDirectory(const char* path) = 0;
    // The shared record with that file hash, or null.
    virtual FileMeta* findSharedByHash(const Hash128& hash) = 0;
    // Sets the status (when given) to 0, then findSharedByHash.
    virtual FileMeta* lookupShared(const Hash128& hash, int32_t ignored, int32_t* status);
    // The directories to share (an LL of i4_str*), then a refresh; nothing
    // for null.
    virtual void setSharedDirectories(const LL* paths) = 0;
    // Sets the status (when given) to 0; the text is empty.
    virtual i4_str describeFile(const Hash128& hash, int32_t ignored, int32_t* status);
    // Hands the incoming directory to the transfer settings, which set,
    // create and share it.
    virtual void setIncomingDirectory(const char* path);

    // Loading and saving the known-file list; the store adds its share list.
    virtual void load();
    virtual void save();
    // Special tag 19 ("Priority") of the file, wherever it is held.
    virtual void setPriority(const Hash128& hash, int32_t value) = 0;
    // Counts bytes sent of a file into its "# Sent" tag.
    virtual void addSent(const Hash128& hash, int32_t bytes) = 0;

    KnownFileList& knownFiles() { return known_; }
    // name inside the settings directory ("%s%c%s"); the bare name while no
    // settings directory is set.
    static i4_str settingsFile(const char* name);

    // The share store of the program: the first one built, until it is
    // destroyed; null otherwise.
    static AccessGateway* current();

    // Counts the changes to what any store shares (and stores built and
    // destroyed): an answer built from the shared files holds while it
    // stays the same.
    static uint64_t changes();

protected:
    static void noteChange();

private:
    KnownFileList known_;
};

class AccessInterface {
public:
    explicit AccessInterface(const char* name);
    virtual ~AccessInterface();
    AccessInterface(const AccessInterface&) = delete;
    AccessInterface& operator=(const AccessInterface&) = delete;

    const char* getName() const { return name_.c_str(); }

    virtual AccessGateway* getGateway() = 0;
    // With flag bit 0x02 set the record is added (addFile); other events
    // change nothing.
    virtual void fileEvent(FileMeta* record, uint32_t flags) = 0;
    // Shares a directory (with its subdirectories when recursive) and
    // refreshes; false when the directory was listed already (not
    // recursive).
    virtual bool shareDirectory(const char* path, ShareNotifier* notifier, bool recursive) = 0;
    // Unshares a directory and its listed subdirectories and refreshes.
    virtual bool unsharePath(const char* path) = 0;
    // Has the hasher rescan every shared directory; the argument is not
    // consulted.
    virtual void refreshAll(const char* ignored = nullptr) = 0;
    virtual bool isSharedHash(const Hash128& hash) = 0;
    virtual bool isSharedDirectory(const char* path) = 0;
    virtual bool isSharedDirectoryName(const char* path) = 0;
    virtual FileMeta* findSharedByHash(const Hash128& hash) = 0;
    // Browsing (kind kShareListKind): copies of a directory's records, the
    // shared directory paths (new i4_str*), copies of every shared record.
    // For that kind the copies replace (and delete) what out held; out owns
    // them.
    virtual void getFilesInDir(const char* directory, int kind, OwnedFileList& out) = 0;
    virtual void getSharedFolders(int kind, LL& out) = 0;
    virtual void getAllSharedFiles(int kind, OwnedFileList& out) = 0;
    // Shares the record: false for a newly shared file (and null), true when
    // a shared record of that hash was updated.
    virtual bool addFile(const FileMeta* record) = 0;
    // addFile for a record the caller owns: a newly shared one may be kept
    // as it is instead of copied, and record is then null. The default
    // copies it (addFile).
    virtual bool addOwnedFile(FileMeta*& record) { return addFile(record); }
    // The hasher has finished a directory; nothing here.
    virtual void directoryHashed(const char* path);
    // Counts the refreshes of the shared directories. The hasher tags what
    // it finds with the value of the moment the directory was queued;
    // results of an earlier refresh (a directory unshared or rescanned
    // since) are not shared. Always 0 here.
    virtual uint64_t shareGeneration() const;
    // A hashing pass has ended.
    virtual void hashingDone() = 0;

    // The operations above under the names the download side uses.
    bool addDirectory(const char* path, ShareNotifier* notifier, bool withSubdirectories) {
        return shareDirectory(path, notifier, withSubdirectories);
    }
    bool removeDirectory(const char* path) { return unsharePath(path); }
    void refresh(const char* name = nullptr) { refreshAll(name); }
    void listDirectories(int kind, LL& out) { getSharedFolders(kind, out); }
    void listFiles(int kind, OwnedFileList& out) { getAllSharedFiles(kind, out); }

private:
    i4_str name_;
};
