/*
 * Reads the live state of the client and hands it to the encoders as plain values. Settings, the
 * share store, the transfer gateway and the upload pool are asked anew on each call, and a missing
 * store, gateway or connection service yields empty lists or zeros. Downloads and slots are named
 * by ids from the caller's HandleTables. The two periodic bodies also prune the table they are
 * given, so downloads and slots need a table each.
 */
#include "app/controller/ControllerReports.h"

#include "app/AdminOptions.h"
#include "app/controller/ControllerHandles.h"
#include "app/controller/ControllerMessages.h"
#include "app/controller/ControllerProtocol.h"
#include "core/lists/LL.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/string/i4_str.h"
#include "net/ConnectionOptions.h"
#include "net/ConnectionService.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileList.h"
#include "share/store/AccessGateway.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/gateway/TransferGateway.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/TransferSettings.h"
#include "transfer/upload/UploadPool.h"
#include "transfer/upload/UploadSlot.h"

#include <algorithm>
#include <mutex>

#include <unistd.h>

namespace ctl {

namespace {

constexpr double kMiB = 1048576.0;

std::vector<AccessInterface*> shareSources()
{
    std::vector<AccessInterface*> out;
    AccessGateway* store = AccessGateway::current();
    // Without a store the list is empty, so the bodies built on it are still sent, with a count of
    // zero.
    if (!store) return out;
    LL list;
    store->listInterfaces(list);
    for (uint32_t i = 0; i < list.count(); ++i)
        if (auto* source = static_cast<AccessInterface*>(list.getAt(i))) out.push_back(source);
    return out;
}

// Free MiB of the file system holding the path, rounded toward zero.
float freeMiB(const std::string& path)
{
    // The cast to an integer drops the fraction: 1572864 bytes are 1.5 MiB and are reported as 1.
    return float(uint64_t(double(i4_get_free_space(path.c_str())) / kMiB));
}

}  // namespace

std::string statusBody()
{
    ConnectionOptions& options = theConnectionOptions();
    TransferSettings& transfer = theTransferSettings();
    StatusBlock s;
    s.version = kClientVersion;
    s.maxDownload = float(options.getMaxDown());
    s.maxUpload = float(options.getMaxUp());
    s.peerPort = uint16_t(theConnectionService ? theConnectionService->doorPort() : 0);
    s.maxConnectionsShort = uint16_t(options.maxCon());
    s.userName = options.you().getName().c_str();
    {
        // Both directories are read under one hold of the lock, so they belong to the same state
        // of the settings.
        std::lock_guard<i4_recursive_lock> guard(transfer.directoryLock());
        s.tempDir = transfer.tempDir();
        s.incomingDir = transfer.incomingDir();
    }
    s.pmAllow = uint8_t(transfer.pmAllow);
    s.saveCorrupted = uint8_t(transfer.saveCor);
    s.verifyCancel = uint8_t(transfer.verifyCancel);
    s.adminPort = uint16_t(theAdminOptions().doorPort());
    // The same limit as maxConnectionsShort, sent again in 32 bits for values the short field
    // cannot hold.
    s.maxConnections = uint32_t(options.maxCon());
    s.buildDate = buildDateValue(kBuildDate);
    s.lineSpeed = float(options.lineDown());
    s.processId = uint32_t(::getpid());
    return encodeStatus(s);
}

std::string sharedDirsBody()
{
    std::vector<std::string> directories;
    for (AccessInterface* source : shareSources()) {
        LL list;
        source->getSharedFolders(kShareListKind, list);
        for (uint32_t i = 0; i < list.count(); ++i) {
            auto* text = static_cast<i4_str*>(list.getAt(i));
            if (!text) continue;
            // The text is copied before the string is deleted; the strings that getSharedFolders
            // put into the list are this function's to free.
            directories.emplace_back(text->c_str());
            delete text;
        }
    }
    return encodeSharedDirs(directories);
}

std::string sharedFilesBody()
{
    // The store hands out copies; each source's pass on to this list, which
    // deletes them.
    OwnedFileList all;
    for (AccessInterface* source : shareSources()) {
        OwnedFileList files;
        source->getAllSharedFiles(kShareListKind, files);
        all.addAll(&files);
        // For a moment both lists hold the same records. Detaching them before files goes out of
        // scope leaves one owner; otherwise they would be deleted here and again with the outer
        // list.
        files.detachAll();
    }
    return encodeSharedFiles(all);
}

std::string diskStatusBody()
{
    TransferSettings& transfer = theTransferSettings();
    std::string temp;
    std::string incoming;
    {
        // Only the copying is done under the lock; the file systems are asked afterwards, so a
        // slow disk does not hold up others who need the directories.
        std::lock_guard<i4_recursive_lock> guard(transfer.directoryLock());
        temp = transfer.tempDir();
        incoming = transfer.incomingDir();
    }
    DiskStatus d;
    d.freeTempMiB = freeMiB(temp);
    d.freeIncomingMiB = freeMiB(incoming);
    d.ownIp = theConnectionOptions().you().address();
    // A negative count must become 0 before the cast: -1 as an unsigned 64-bit value is huge and
    // would be reported as 65535.
    d.connections = clampU16(uint64_t(theConnectionService ? std::max(0, theConnectionService->connectionCount()) : 0));
    d.uploadQueueLength = clampU16(uint64_t(std::max(0, theUploadPool().queue().entryCount())));
    return encodeDiskStatus(d);
}

std::string downloadBody(Download& download, HandleTable& ids)
{
    FileMeta record;
    std::string path;
    if (PartialFile* partial = download.partialFile()) {
        record = partial->meta();
        path = partial->metPath();
    } else {
        // Without a partial file the record carries just the hash and the path stays empty, yet
        // the message keeps its full layout.
        record.setHash(download.fileHash());
    }
    return encodeDownload(record, uint8_t(download.getPriority()), path, ids.idFor(&download));
}

std::string availabilityBody(Download& download, HandleTable& ids)
{
    std::vector<int32_t> weights;
    uint64_t size = 0;
    {
        // Weights and size are read under one hold of the download's mutex, so the runs fit the
        // size that closes them. Building and encoding the runs needs only the copies and happens
        // after the release.
        Download::Guard guard(download.mutex());
        DLProgress& progress = download.progress();
        weights.reserve(progress.numCrumbs());
        for (uint32_t i = 0; i < progress.numCrumbs(); ++i) weights.push_back(progress.getWeight(i));
        size = download.fileSize();
    }
    return encodeAvailability(ids.idFor(&download), availabilityRuns(weights, size));
}

std::string downloadStatusBody(HandleTable& ids)
{
    TransferGateway* gateway = currentTransferGateway();
    std::vector<Download*> downloads;
    // With no gateway the list stays empty: the body reports zero downloads and keepOnly forgets
    // every id in the table.
    if (gateway != nullptr) downloads = gateway->downloads().snapshot();
    std::vector<DownloadEntry> entries;
    std::vector<const void*> live;
    for (Download* d : downloads) {
        DownloadEntry e;
        e.id = ids.idFor(d);
        e.status = uint8_t(d->getStatus());
        e.speed = float(d->speed());
        // A negative amount counts as 0 and one beyond 32 bits is held at 4294967295.
        e.transferred = clampU32(uint64_t(std::max<int64_t>(0, d->transferred())));
        e.percent = availabilityPercent(d->getAvailability());
        {
            Download::Guard guard(d->mutex());
            // The field is one byte, so 300 sources are reported as 255 and not as 44.
            e.sources = uint8_t(std::min<size_t>(d->sources().size(), 255));
        }
        entries.push_back(e);
        live.push_back(d);
    }
    // Gives back what the snapshot holds, so no download may be used after this line. live is
    // still good for keepOnly, which compares addresses only.
    DLPool::releaseAll(downloads);
    ids.keepOnly(live);
    return encodeDownloadStatus(entries);
}

std::string uploadStatusBody(HandleTable& ids)
{
    std::vector<UploadEntry> entries;
    std::vector<const void*> live;
    // Each slot is converted to its UploadSlotInterface address here, the same key uploadSlotBody
    // uses. Keyed by another of its base classes, one slot could get two ids.
    for (UploadSlotInterface* slot : theUploadPool().activeSlots()) {
        if (!slot) continue;
        entries.push_back({ids.idFor(slot), float(slot->getRate())});
        live.push_back(slot);
    }
    // Drops the ids of slots that are no longer active. Given the table of the downloads, it would
    // drop all of theirs.
    ids.keepOnly(live);
    return encodeUploadStatus(entries);
}

// A slot is known by the address of its slot view, whichever of its classes
// reports it.
std::string uploadSlotBody(UploadSlotInterface& slot, HandleTable& ids)
{
    UserMeta user;
    slot.getUser(user);
    Hash128 hash;
    // When no hash is to be had, the field is reset to the default, whatever the failed call may
    // have left in it.
    if (!slot.getFileHash(hash)) hash = Hash128();
    return encodeUploadSlot(ids.idFor(&slot), slot.getFileName(), user, hash);
}

// Builds the opening messages in sending order: status, one body per download, one per upload
// slot. It adds ids to the tables but removes none.
std::vector<std::string> initialStateBodies(HandleTable& downloadIds, HandleTable& slotIds)
{
    std::vector<std::string> bodies;
    bodies.push_back(statusBody());
    if (TransferGateway* gateway = currentTransferGateway()) {
        DLPool& pool = gateway->downloads();
        // The pool lock is held from the snapshot to the release, so code that takes this lock
        // cannot change the pool while the bodies are built. The upload slots are read after it is
        // let go.
        std::lock_guard<i4_recursive_lock> guard(pool.lock());
        std::vector<Download*> downloads = pool.snapshot();
        for (Download* d : downloads) bodies.push_back(downloadBody(*d, downloadIds));
        DLPool::releaseAll(downloads);
    }
    for (UploadSlot* slot : theUploadPool().activeSlots())
        if (slot) bodies.push_back(uploadSlotBody(*slot, slotIds));
    return bodies;
}

}  // namespace ctl
