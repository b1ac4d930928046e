#pragma once
// TransferShareHooks: what the share store asks of the download side — the
// part and crumb maps of a file being downloaded (so a partial file can be
// offered to peers), flushing the partial files' share entries, priorities
// and the incoming directory. The gateway installs one while its tasks run.

#include <cstdint>

#include "share/store/ShareHooks.h"

class DLPool;

class TransferShareHooks : public TransferHooks {
public:
    // The download pool asked (the gateway's, while it is installed); none:
    // no download is found.
    void setPool(DLPool* pool) { pool_ = pool; }
    DLPool* pool() const { return pool_; }

    void flushAllFiles() override;
    // The download's priority follows through the share record's tag, which
    // the share store sets itself; nothing more is kept here.
    void setDownloadPriority(const Hash128& fileHash, int32_t priority) override;
    void setUploadQueuePriority(const Hash128& fileHash, int32_t priority) override;
    // Part map: partMapBits(size) bits (core/hash/FileHash.h), bit p set
    // when part p is verified. Crumb map: one bit per crumb, set when the
    // crumb is verified.
    bool downloadMap(const Hash128& fileHash, bool crumbs, boolarray& out) override;
    void setIncomingDir(const char* path) override;
    // The current transfer gateway's store.
    AccessGateway* gatewayShareStore() override;

private:
    DLPool* pool_ = nullptr;
};

// The process-wide instance the gateway installs.
TransferShareHooks& theTransferShareHooks();
