/*
 * Keeps one process-wide pointer to the UI that receives transfer events, and gives that UI its
 * default behaviour. Construction and makeCurrent both go through setCurrentTransferUI, which
 * moves the share store's pointer along with this one. Most event defaults are empty; the port
 * message prints, and sharedFilesHashed frees what it is given.
 */
#include "transfer/TransferUI.h"

#include "transfer/handlers/HttpSource.h"
#include "transfer/handlers/ProtocolManager.h"

#include <atomic>

#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "net/ConnectionService.h"
#include "share/records/FileList.h"

namespace {

std::atomic<TransferUI*> current{nullptr};

constexpr const char* kCantListenKey = "cantListenOnPort";
constexpr const char* kCantListenText = "ERROR: can't listen on port";
constexpr const char* kCantStartDoorKey = "errorCantStartDoor";
constexpr const char* kCantStartDoorText =
    "Port is probably in use.\nChange port by typing: 'port ####' at the prompt.";

}  // namespace

TransferUI* currentTransferUI() { return current.load(); }

// Null detaches both the transfer side and the share store.
void setCurrentTransferUI(TransferUI* ui) {
    current.store(ui);
    setCurrentShareUI(ui);
}

TransferUI::TransferUI() { setCurrentTransferUI(this); }

void TransferUI::registerProtocolHandlers() {
    // A repeated call must not replace handler_, or the first handler would stay registered with
    // nothing left to delete it.
    if (handler_ != nullptr) return;
    handler_ = new HttpProtocol();
    theProtocolManager().registerHandler(handler_);
}

TransferUI::~TransferUI() {
    if (handler_ != nullptr) {
        // Unregistering comes before the delete, so the manager is not left with a pointer to a
        // freed handler.
        theProtocolManager().unregisterHandler(handler_);
        delete handler_;
        handler_ = nullptr;
    }
    // A failed exchange overwrites its first argument, hence the local copy. If A is built and
    // then B, destroying A leaves B current; destroying B leaves null and does not bring A back.
    TransferUI* self = this;
    if (current.compare_exchange_strong(self, nullptr) && currentShareUI() == this)
        setCurrentShareUI(nullptr);
}

void TransferUI::makeCurrent() { setCurrentTransferUI(this); }

void TransferUI::serviceCountChanged(uint32_t) {}

void TransferUI::cantListenOnPort() {
    AppUI* ui = theAppUI();
    if (!ui) return;
    // Without a connection service the message names port 0.
    const uint32_t port = theConnectionService ? theConnectionService->doorPort() : 0;
    const XMLStringTable& table = stringTable();
    ui->printLine("%s %d.", table.lookupCStr(kCantListenKey, kCantListenText), static_cast<int>(port));
    ui->printLine("%s", table.lookupCStr(kCantStartDoorKey, kCantStartDoorText));
}

void TransferUI::downloadAdded(Download*) {}
void TransferUI::downloadRemoved(Download*) {}
void TransferUI::uploadSlotRemoved(UploadSlotInterface*) {}
void TransferUI::uploadSlotChanged(UploadSlotInterface*) {}
void TransferUI::friendsChanged() {}
void TransferUI::peerConnected(UserMeta*) {}
void TransferUI::peerDisconnected(UserMeta*, uint64_t, uint64_t) {}
void TransferUI::gotFriendFiles(UserMeta*, const char*, FileList*) {}
void TransferUI::gotFriendDirs(UserMeta*, LL*) {}
void TransferUI::friendGivesNoFiles(UserMeta*) {}
void TransferUI::hashingFile(const char*) {}

void TransferUI::sharedFilesHashed(FileList* files) {
    if (!files) return;
    files->deleteAll();
    delete files;
}

void TransferUI::fileUpdated(FileMeta*) {}
void TransferUI::privateMessage(MessageRecord*, const char*) {}
void TransferUI::messageRecordChanged(MessageRecord*) {}
