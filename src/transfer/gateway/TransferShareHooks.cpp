/*
 * Answers the share store's requests by passing them to the download pool set on the hooks, the
 * process-wide upload pool, the settings or the current gateway. The download pool may be absent,
 * in which case flushing does nothing and no map is made. The map request is the only one that
 * takes a download's mutex.
 */
#include "transfer/gateway/TransferShareHooks.h"

#include "core/bits/boolarray.h"
#include "core/hash/FileHash.h"
#include "core/ids/Hash128.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/TransferSettings.h"
#include "transfer/gateway/TransferGateway.h"
#include "transfer/upload/UploadPool.h"

TransferShareHooks& theTransferShareHooks() {
    static TransferShareHooks hooks;
    return hooks;
}

void TransferShareHooks::flushAllFiles() {
    if (pool_ != nullptr) pool_->flushAllFiles();
}

void TransferShareHooks::setDownloadPriority(const Hash128&, int32_t) {}

void TransferShareHooks::setUploadQueuePriority(const Hash128& fileHash, int32_t priority) {
    theUploadPool().queue().setFileTag(fileHash, priority);
}

bool TransferShareHooks::downloadMap(const Hash128& fileHash, bool crumbs, boolarray& out) {
    // The pool hands back a referenced download, balanced by the release below on both the mapped
    // and the unmapped path.
    Download* download = pool_ != nullptr ? pool_->findDownload(fileHash) : nullptr;
    if (download == nullptr) return false;
    bool made = false;
    {
        // The inner block ends the lock before release is called: the mutex belongs to the
        // download, which that release may destroy.
        Download::Guard hold(download->mutex());
        // Without a partial file of known size there is nothing to map, so out stays as the caller
        // passed it and the answer is false.
        if (PartialFile* partial = download->partialFile(); partial != nullptr && partial->size() > 0) {
            if (crumbs) {
                const uint32_t n = partial->crumbCount();
                out.resize(n);
                for (uint32_t c = 0; c < n; ++c)
                    if (partial->crumbVerified(c)) out.set(c, true);
            } else {
                const auto n = static_cast<uint32_t>(partMapBits(partial->size()));
                out.resize(n);
                for (uint32_t p = 0; p < n; ++p)
                    if (partial->partVerified(p)) out.set(p, true);
            }
            made = true;
        }
    }
    download->release();
    return made;
}

void TransferShareHooks::setIncomingDir(const char* path) { theTransferSettings().setIncomingDir(path); }

AccessGateway* TransferShareHooks::gatewayShareStore() {
    TransferGateway* gateway = currentTransferGateway();
    return gateway != nullptr ? gateway->shareStore() : nullptr;
}
