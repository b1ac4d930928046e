/*
 * Runs console commands that inspect uploads, ping a peer or show how far a download has come.
 * Each command keeps the pool or service it was built with and reads its arguments from the
 * UserCommand when run. Bad arguments end in a printed line and an early return, before a peer or
 * download is touched.
 */
#include "transfer/gateway/TransferSpareCommands.h"

#include <cstring>
#include <mutex>

#include "core/app/UserCommand.h"
#include "core/ids/Hash128.h"
#include "core/lists/LL.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "net/ConnectionService.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/PeerPacketWriters.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/upload/UploadPool.h"

namespace {

// The string table's entry for key, with builtin as the fallback text.
const char* text(const char* key, const char* builtin) { return stringTable().lookupCStr(key, builtin); }

}  // namespace

ViewUploadSlotsSC::ViewUploadSlotsSC(const char* word, UploadPool& pool, const char* help)
    : ServantCommand(word, help), pool_(pool) {}

void ViewUploadSlotsSC::execute(UserCommand&) { pool_.dump(); }

PingPeerSC::PingPeerSC(const char* word, ConnectionService* service, const char* help)
    : ServantCommand(word, help), service_(service) {}

void PingPeerSC::execute(UserCommand& command) {
    // Looked up at run time, so a command built before the service exists still finds it later.
    ConnectionService* service = service_ ? service_ : theConnectionService;
    int32_t number = 0;
    ConnectionInterface* connection = nullptr;
    // Users count from 1 and the list from 0: with three connections, 3 reads index 2 and 4 is
    // refused. The lower bound matters for 0, which would pass the count test and wrap to a huge
    // index. A missing service or number ends in the same message as a bad index.
    if (service != nullptr && command.nextInt(number) && number >= 1 &&
        static_cast<uint32_t>(number) <= service->connections().count())
        connection = static_cast<ConnectionInterface*>(service->connections().getAt(static_cast<uint32_t>(number - 1)));
    if (connection == nullptr) {
        if (AppUI* ui = theAppUI()) ui->printLine("%s", text("invalidPeerIndex", "invalid peer index:"));
        return;
    }
    sendPing(connection);
}

ViewGapsSC::ViewGapsSC(const char* word, DLPool& pool, const char* help) : ServantCommand(word, help), pool_(pool) {}

void ViewGapsSC::execute(UserCommand& command) {
    AppUI* ui = theAppUI();
    if (ui == nullptr) return;
    const char* hashText = command.nextArg();
    Hash128 hash;
    // The length is tested first so that only a full hash, two hex digits per byte, reaches the
    // parser.
    if (hashText == nullptr || std::strlen(hashText) != 2 * Hash128::kSize || !hash.parseHex(hashText)) {
        ui->printLine("Invalid hash");
        return;
    }
    Download* download = pool_.findDownload(hash);
    if (download == nullptr) {
        ui->printLine("Not downloading this file");
        return;
    }
    {
        // The crumb table is read under its download's mutex.
        std::lock_guard<Download::Mutex> lock(download->mutex());
        ui->printLine("\n%s:", text("partialFile", "Partial File"));
        if (PartialFile* partial = download->partialFile()) partial->gapList().dump();
        ui->printLine("%s", text("downloadProg", "Download Progress:"));
        download->progress().dump();
    }
    // Gives back the reference from findDownload, after the lock's scope has closed because the
    // mutex lives in the download.
    download->release();
}
