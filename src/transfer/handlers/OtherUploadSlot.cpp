/*
 * Fills, ticks and empties the one slot in which a handler-served upload runs. Both makeUpload
 * forms refuse while the slot is taken, then choose the shared file or the partial file, build the
 * matching upload and pass it to install, which opens it and puts it in the slot. From then on
 * tick and getRank forward to it until endUpload takes it out. The held upload is guarded by
 * slotMutex.
 */
#include "transfer/handlers/OtherUploadSlot.h"

#include "core/ui/AppUI.h"
#include "i4min/file/i4_file.h"
#include "share/records/FileMeta.h"
#include "share/store/AccessGateway.h"
#include "transfer/upload/UploadHost.h"
#include "transfer/download/Download.h"
#include "transfer/handlers/OtherUpload.h"
#include "transfer/partial/PartialFile.h"

namespace {

constexpr char kSlotTaken[] = "Plugin upload slot already taken.";
constexpr char kNotOurs[] = "Plugin asking to upload a file we don't have.";

}  // namespace

OtherUploadSlot& theOtherUploadSlot() {
    static OtherUploadSlot slot;
    return slot;
}

OtherUploadSlot::~OtherUploadSlot() = default;

// The cast is unchecked, so nothing but an OtherUpload may be put into this slot; install accepts
// only that type.
OtherUpload* OtherUploadSlot::held() const { return static_cast<OtherUpload*>(heldUpload()); }

bool OtherUploadSlot::install(OtherUpload* upload, IHandlerConnection* connection, const char* name) {
    // This reference is the slot's: endUpload gives it back, or the release below does when the
    // connection refuses. The upload enters the slot only after open succeeded, so a refused one
    // is never ticked or ranked.
    upload->addRef();
    if (upload->open(connection, name, nullptr)) {
        setHeldUpload(upload);
        tellUploadSlotChanged(this);
        return true;
    }
    upload->release();
    return false;
}

bool OtherUploadSlot::tryPartial(Download* download, IHandlerConnection* connection, const char* name) {
    PartialFile* partial = download->partialFile();
    if (partial == nullptr) return false;
    auto* upload = new PartOtherUpload(download->fileHash(), download->fileName(), download->fileSize(), partial, this);
    return install(upload, connection, name);
}

void OtherUploadSlot::makeUpload(IHandlerConnection* connection, uint32_t, const Hash128& hash, const char* name) {
    std::lock_guard<std::recursive_mutex> hold(slotMutex());
    if (connection == nullptr || held() != nullptr) {
        uiPrintLine("%s", kSlotTaken);
        return;
    }
    AccessGateway* store = AccessGateway::current();
    FileMeta* record = hash.isNull() || store == nullptr ? nullptr : store->findSharedByHash(hash);
    if (record != nullptr && record->getPath().c_str()[0] != '\0') {
        if (i4_file* file = i4_open(record->getPath().c_str(), I4_READ)) {
            auto* upload = new OtherUpload(hash, record->getName(), record->getSize(), file, this);
            // A refusal is not final: the search goes on to a download with the same hash.
            if (install(upload, connection, name)) return;
        }
    }
    Download* download = host_ != nullptr ? host_->findDownload(hash) : nullptr;
    if (download == nullptr) {
        uiPrintLine("%s", kNotOurs);
        return;
    }
    tryPartial(download, connection, name);
    // findDownload handed over a reference. It can go now, as an installed upload holds the
    // partial file itself.
    download->release();
}

void OtherUploadSlot::makeUpload(IHandlerConnection* connection, Download* download, const char* name) {
    std::lock_guard<std::recursive_mutex> hold(slotMutex());
    if (connection == nullptr || held() != nullptr) {
        uiPrintLine("%s", kSlotTaken);
        return;
    }
    if (download == nullptr) return;
    if (!download->fileHash().isNull()) {
        // Takes slotMutex a second time on this thread, which works because the mutex is
        // recursive.
        makeUpload(connection, 0, download->fileHash(), name);
        return;
    }
    tryPartial(download, connection, name);
}

double OtherUploadSlot::getRank() {
    std::lock_guard<std::recursive_mutex> hold(slotMutex());
    return held() != nullptr ? held()->getRank() : 0.0;
}

OtherUpload* OtherUploadSlot::upload() {
    std::lock_guard<std::recursive_mutex> hold(slotMutex());
    return held();
}

AccessGateway* OtherUploadSlot::shareStore() const { return host_ != nullptr ? host_->shareStore() : nullptr; }

void OtherUploadSlot::endUpload(Upload* upload) {
    OtherUpload* ended = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(slotMutex());
        if (upload == nullptr || upload != held()) return;
        ended = held();
        // Emptied before stop runs, so a repeated endUpload for the same upload no longer matches
        // and returns without a second release.
        setHeldUpload(nullptr);
    }
    ended->stop();
    ended->release();
    tellUploadSlotChanged(this);
}

void OtherUploadSlot::tick(int32_t elapsedMs) {
    std::lock_guard<std::recursive_mutex> hold(slotMutex());
    if (held() != nullptr) held()->tick(elapsedMs);
}

// With a free slot upload() is null, and endUpload returns at once.
void OtherUploadSlot::shutdown() { endUpload(upload()); }
