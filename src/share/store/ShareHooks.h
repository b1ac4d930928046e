#pragma once
// What the shared-files subsystem calls of the subsystems built on top of it:
// the DHT's publishing of shared files, the transfer user interface and the
// download side. Each is an interface that the higher subsystem implements
// and installs; until one is installed (or when none exists, as in a program
// without that subsystem) the calls are simply not made.
//
// The pointers are process-wide and may be read from any thread; install
// them before the task thread and the hasher run, and uninstall them only
// after both have stopped.

#include <cstdint>

class AccessGateway;
class AccessInterface;
class FileList;
class FileMeta;
class LL;
class OwnedFileList;
class Hash128;
class boolarray;

// The DHT facade as the share store sees it.
class SharePublisher {
public:
    virtual ~SharePublisher() = default;
    // Publishes a newly shared file under its hash. The record has lost its
    // local tags and belongs to the caller, which deletes it after the call.
    virtual void publishFile(const FileMeta& strippedRecord) = 0;
    // Told when a hashing pass has ended.
    virtual void hashingDone() = 0;
};

// The transfer user interface as the share side sees it.
class ShareUI {
public:
    virtual ~ShareUI() = default;
    // A file was newly shared, or a shared record's "# Sent" changed.
    virtual void sharedFileChanged(FileMeta* record) = 0;
    // The name of each file the hasher starts hashing; "None." when it
    // stops.
    virtual void showHashing(const char* text) = 0;
    // A copy of the shared-file list once hashing is done; the interface
    // owns the list and its records from then on.
    virtual void setSharedFiles(FileList* list) = 0;

    // Browse results (GetFilesInDirMessage, GetSharedFoldersMessage,
    // GetAllSharedFilesMessage, which nothing in the client posts). The
    // interface owns what it is handed; these versions show nothing and
    // delete it.
    // The records of one directory of the source.
    virtual void showFilesInDir(AccessInterface* source, const char* directory, OwnedFileList* files,
                                uint32_t flags);
    // The source's shared folders: an LL of i4_str*.
    virtual void showSharedFolders(AccessInterface* source, LL* folders);
    // Every file the source shares.
    virtual void showAllSharedFiles(AccessInterface* source, OwnedFileList* files);
};

// The current transfer user interface, or null.
ShareUI* currentShareUI();
void setCurrentShareUI(ShareUI* ui);

// The download side (download pool, upload queue, transfer settings) as the
// share side sees it.
class TransferHooks {
public:
    virtual ~TransferHooks() = default;
    // Writes out the pending state of every partial file.
    virtual void flushAllFiles() = 0;
    // Sets special tag 19 ("Priority") on the file record of the download
    // with that hash, when there is one.
    virtual void setDownloadPriority(const Hash128& fileHash, int32_t priority) = 0;
    // The upload queue's entry for the file takes the priority.
    virtual void setUploadQueuePriority(const Hash128& fileHash, int32_t priority) = 0;
    // The part map (one bit per part) or, with crumbs, the crumb map of the
    // partial file of the download with that hash; false when there is no
    // such download or it has no partial file yet.
    virtual bool downloadMap(const Hash128& fileHash, bool crumbs, boolarray& out) = 0;
    // Sets, creates and shares the incoming directory.
    virtual void setIncomingDir(const char* path) = 0;
    // The share store the transfer gateway holds; null when none is known.
    virtual AccessGateway* gatewayShareStore() { return nullptr; }
};

// The download side, or null.
TransferHooks* transferHooks();
void setTransferHooks(TransferHooks* hooks);
