#pragma once
// BCPAccessGateway: the share store of the program, both its AccessGateway
// and its one share source "*wendrel*".
//
// It holds the known-file list ("known.met"), the shared-file list (the
// records offered to other clients; each is also filed under its directory
// in the share list, or under "!Incomplete Files"), the share list of shared
// directories ("share.dat") and the DHT publisher, to which every newly
// shared file goes. A refresh empties the shared-file list and has the
// hasher rebuild it: the hasher posts an AddFileMQM per file it finds.

#include <cstdint>
#include <memory>

#include "share/store/AccessGateway.h"
#include "share/records/FileList.h"
#include "share/store/ShareList.h"

class HashThread;
class SharePublisher;

class BCPAccessGateway : public AccessGateway, public AccessInterface {
public:
    static constexpr const char* kName = "*wendrel*";
    static constexpr const char* kShareListFile = "share.dat";
    // The float tag that counts the copies of a file sent to other clients.
    static constexpr const char* kSentTag = "# Sent";

    // publisher: the DHT's (may be null: nothing is published). hasher: the
    // one that rebuilds the shared files (null: the program's hasher).
    explicit BCPAccessGateway(SharePublisher* publisher, HashThread* hasher = nullptr);
    // Deletes every shared and every known record.
    ~BCPAccessGateway() override;

    // --- AccessGateway --------------------------------------------------
    AccessInterface* getInterface() override { return this; }
    AccessInterface* findInterface(const char*) override { return this; }
    AccessInterface* getLocalInterface() override { return this; }
    void listInterfaces(LL& list) override;
    void fileChanged(FileMeta* record) override;
    bool unshareDirectory(const char* path) override;
    bool visitIfShared(const Hash128& hash, ShareVisitor* visitor) override;
    bool isSharedDirectory(const char* path) override;
    FileMeta* findSharedByHash(const Hash128& hash) override;
    void setSharedDirectories(const LL* paths) override;
    // The known-file list, then "share.dat", then a refresh.
    void load() override;
    // The known-file list, then "share.dat".
    void save() override;
    void setPriority(const Hash128& hash, int32_t value) override;
    void addSent(const Hash128& hash, int32_t bytes) override;

    // --- AccessInterface ------------------------------------------------
    AccessGateway* getGateway() override { return this; }
    void fileEvent(FileMeta* record, uint32_t flags) override;
    bool shareDirectory(const char* path, ShareNotifier* notifier, bool recursive) override;
    bool unsharePath(const char* path) override;
    void refreshAll(const char* ignored = nullptr) override;
    bool isSharedHash(const Hash128& hash) override;
    bool isSharedDirectoryName(const char* path) override;
    void getFilesInDir(const char* directory, int kind, OwnedFileList& out) override;
    void getSharedFolders(int kind, LL& out) override;
    void getAllSharedFiles(int kind, OwnedFileList& out) override;
    bool addFile(const FileMeta* record) override;
    bool addOwnedFile(FileMeta*& record) override;
    void hashingDone() override;
    // Raised by every refresh, before its directories are queued.
    uint64_t shareGeneration() const override { return generation_; }

    // Stops the hasher and waits for it (at shutdown).
    void shutdown();

    FileList& sharedFiles() { return shared_; }
    ShareList& shareList() { return shareList_; }
    HashThread& hasher() { return *hasher_; }

private:
    // Lists or unlists a directory tree (the directory, and every
    // subdirectory not starting with '.'), each directory walked once.
    void shareTree(const char* path, bool share);
    void clearShared();
    // Files a record (the store's own from now on) of a hash not yet shared
    // and hands a stripped copy to the publisher; false.
    bool shareNew(FileMeta* record);

    struct SharedIndex;

    FileList shared_;  // owned records
    std::unique_ptr<SharedIndex> sharedIndex_;
    ShareList shareList_;
    SharePublisher* publisher_;
    HashThread* hasher_;
    uint64_t generation_ = 0;
};
