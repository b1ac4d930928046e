/*
 * Wires the transfer side into the process and takes it apart again. The base class creates the
 * download pool and publishes itself as the current gateway; TransferGatewayImp then installs
 * itself as message handler and as host of several process-wide objects. The expected order is
 * construction, start to load stored state, startTasks to connect events and tasks, shutdown to
 * stop the work, then destruction. Because those objects outlive a gateway, nearly every detaching
 * step first checks that the entry is still its own.
 */
#include "transfer/gateway/TransferGateway.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "core/app/Application.h"
#include "core/ids/Hash128.h"
#include "core/task/TaskThread.h"
#include "net/ConnectionService.h"
#include "share/hash/HashThread.h"
#include "share/store/AccessGateway.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/handlers/OtherUploadSlot.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/sources/FileSourceInterface.h"
#include "transfer/handlers/ProtocolManager.h"
#include "transfer/gateway/TransferConMessageHandler.h"
#include "transfer/gateway/TransferMessages.h"
#include "transfer/TransferSettings.h"
#include "transfer/gateway/TransferShareHooks.h"
#include "transfer/TransferUI.h"
#include "transfer/upload/UploadPool.h"

namespace {

// Atomic, so it can be read from another thread than the one that builds the gateway. It does not
// own the gateway.
std::atomic<TransferGateway*> currentGateway{nullptr};

// The download pool as the source of horde peers.
class DLPoolHordeSources : public HordeSources {
public:
    explicit DLPoolHordeSources(DLPool& pool) : pool_(pool) {}
    // On false, out is left untouched. On true it carries the source together with the hash of its
    // download, looked up separately because the pool returns only the source.
    bool nextSource(Found& out) override {
        FileSourceInterface* source = pool_.nextSourceToConnect();
        if (source == nullptr) return false;
        out.source = source;
        out.fileHash = fileOf(source);
        return true;
    }
    // Keeps the pool's ranking order. Each entry costs a walk over the downloads in fileOf, so the
    // work grows with both counts.
    std::vector<Found> rankSources(size_t n) override {
        std::vector<FileSourceInterface*> ranked;
        pool_.rankSources(ranked, n);
        std::vector<Found> out;
        for (FileSourceInterface* source : ranked) out.push_back({source, fileOf(source)});
        return out;
    }

private:
    // The hash of the download the source belongs to.
    Hash128 fileOf(FileSourceInterface* source) {
        Hash128 hash;
        // The snapshot holds a reference to each download, so none can vanish during the walk. All
        // are given back by releaseAll, also after an early break. A source that no download lists
        // yields the default-constructed hash.
        std::vector<Download*> walk = pool_.snapshot();
        for (Download* download : walk) {
            // Guards the source list during the search. The guard ends with each pass, so only one
            // download is locked at a time and none is still locked when the references are
            // released.
            Download::Guard guard(download->mutex());
            const auto& sources = download->sources();
            if (std::find(sources.begin(), sources.end(), source) != sources.end()) {
                hash = download->fileHash();
                break;
            }
        }
        DLPool::releaseAll(walk);
        return hash;
    }

    DLPool& pool_;
};

// What the transfer settings need of the transfer side while a gateway
// exists.
class GatewaySettingsHost : public TransferSettingsHost {
public:
    explicit GatewaySettingsHost(TransferGateway& gateway) : gateway_(gateway) {}
    void setNumSlots(int32_t n) override { theUploadPool().setNumSlots(n); }
    uint32_t downloadCount() override { return gateway_.downloads().downloadCount(); }
    // Does nothing without a share store, without the default group, or for a null or empty path.
    void shareDirectory(const char* path) override {
        AccessGateway* store = gateway_.shareStore();
        AccessInterface* group = store ? store->findInterface(PartialFile::kDefaultGroup) : nullptr;
        if (group != nullptr && path != nullptr && *path != '\0') group->addDirectory(path, nullptr, false);
    }
    bool upnpAvailable() override { return false; }

private:
    TransferGateway& gateway_;
};

// The one settings host of the process, created by the TransferGatewayImp constructor and handed
// to the transfer settings as a plain pointer.
GatewaySettingsHost* settingsHost = nullptr;

}  // namespace

TransferGateway* currentTransferGateway() { return currentGateway.load(); }

// The default group is looked up in the current share store, not in the gateway's own. Without a
// store or that group, the message is posted with a null group.
void postDownload(const FileMeta& record) {
    TransferGateway* gateway = currentTransferGateway();
    if (gateway == nullptr) return;
    AccessInterface* group = nullptr;
    if (AccessGateway* store = AccessGateway::current()) group = store->findInterface(PartialFile::kDefaultGroup);
    const std::string incoming = theTransferSettings().incomingDir();
    postTransferMessage(new DownloadMQM(gateway->downloads(), record, group, incoming.c_str()));
}

// downloads_ must be initialized before horde_, which keeps a reference to the pool. The member
// order in the class ensures this, and also that horde_ is destroyed first.
TransferGateway::TransferGateway(AccessGateway* shareStore, ConnectionService* connections)
    : shareStore_(shareStore),
      connections_(connections),
      downloads_(std::make_unique<DLPool>()),
      horde_(std::make_unique<DLPoolHordeSources>(*downloads_)) {
    currentGateway.store(this);
}

TransferGateway::~TransferGateway() = default;

// A found download comes with a reference that the caller must release, as addSourceByLocator
// does.
Download* TransferGateway::findDownload(const Hash128& hash) { return downloads_->findDownload(hash); }

DownloadHost* TransferGateway::downloadHost() { return downloads_.get(); }

void TransferGateway::addSource(const Hash128& hash, const UserMeta& user, ConnectionInterface* connection) {
    downloads_->addSource(hash, user, connection);
}

// The handler only stores the reference to this gateway, so passing it during construction is
// fine.
TransferGatewayImp::TransferGatewayImp(AccessGateway* shareStore,
                                       ConnectionService* connections, TaskThread* taskThread)
    : TransferGateway(shareStore, connections),
      handler_(std::make_unique<TransferConMessageHandler>(*this)),
      taskThread_(taskThread) {
    if (connections_ != nullptr)
        for (const uint8_t opcode : kOpcodes) connections_->setHandler(opcode, handler_.get());
    delete settingsHost;
    settingsHost = new GatewaySettingsHost(*this);
    theTransferSettings().setHost(settingsHost);
    theUploadPool().setHost(this);
    theOtherUploadSlot().setHost(this);
    theProtocolManager().setHost(this);
}

TransferGatewayImp::~TransferGatewayImp() {
    if (connections_ != nullptr) {
        // A gateway built later on the same connection service replaces the handlers of the
        // earlier one. If A is destroyed after B was built, A finds B's handler here and leaves it
        // in place.
        for (const uint8_t opcode : kOpcodes)
            if (connections_->handler(opcode) == handler_.get()) connections_->setHandler(opcode, nullptr);
        // The listeners go while the pool still exists; downloads_ is freed only after this body,
        // when the base class is destroyed.
        connections_->removeListener(downloads_.get());
        connections_->removeListener(&theUploadPool());
    }
    if (transferHooks() == &theTransferShareHooks()) setTransferHooks(nullptr);
    if (theTransferShareHooks().pool() == downloads_.get()) theTransferShareHooks().setPool(nullptr);
    if (theUploadPool().host() == this) theUploadPool().setHost(nullptr);
    if (theOtherUploadSlot().host() == this) theOtherUploadSlot().setHost(nullptr);
    if (theProtocolManager().host() == this) theProtocolManager().setHost(nullptr);
    if (theTransferSettings().host() == settingsHost) theTransferSettings().setHost(nullptr);
    delete settingsHost;
    settingsHost = nullptr;
    // Adopted objects are destroyed here, while the pool and the handler still exist and this
    // gateway may still be the current one.
    adopted_.clear();
    TransferGateway* self = this;
    // Clears the pointer only if it still names this gateway, so destroying an older one does not
    // unset its successor.
    currentGateway.compare_exchange_strong(self, nullptr);
}

void TransferGatewayImp::adoptObject(GatewayObject* object) {
    if (object != nullptr) adopted_.emplace_back(object);
}

bool TransferGatewayImp::addSourceByLocator(const Hash128& hash, const char* locator) {
    if (hash.isNull()) return true;
    Download* download = downloads_->findDownload(hash);
    if (download == nullptr) return false;
    // The download's own verdict on the locator is not passed on: true means that the download was
    // found, not that a source was gained.
    download->addSourceByLocator(locator);
    download->release();
    return true;
}

void TransferGatewayImp::saveSettings() { theTransferSettings().save(); }

void TransferGatewayImp::start() {
    TransferSettings& settings = theTransferSettings();
    // Comes first because the directories and the queue path used below are read from these
    // settings.
    settings.load();
    // Before the downloads load: a handler's download needs its handler.
    if (registerHandlersAtStart())
        if (TransferUI* ui = currentTransferUI()) ui->registerProtocolHandlers();
    const std::string incoming = settings.incomingDir();
    AccessInterface* group = shareStore_ ? shareStore_->findInterface(PartialFile::kDefaultGroup) : nullptr;
    if (group != nullptr && !incoming.empty()) group->addDirectory(incoming.c_str(), nullptr, false);
    const std::string temp = settings.tempDir();
    // The message is executed in place instead of being posted, so the downloads are loaded before
    // the upload queue is read.
    LoadTempsMQM load(*downloads_, temp.c_str());
    load.execute();
    theUploadPool().loadQueue(settings.uploadQueuePath().c_str());
}

void TransferGatewayImp::startTasks() {
    if (connections_ != nullptr) {
        connections_->addListener(downloads_.get());
        connections_->addListener(&theUploadPool());
    }
    setUploadHooks(&theUploadPool());
    theTransferShareHooks().setPool(downloads_.get());
    setTransferHooks(&theTransferShareHooks());
    TaskThread* thread = taskThread_;
    // Falls back to the application's task thread. If there is no application either, the
    // listeners and hooks are still set, but the pools get no task time.
    if (thread == nullptr)
        if (Application* app = Application::instance()) thread = &app->taskThread();
    if (thread != nullptr) {
        thread->addTask(downloads_.get());
        thread->addTask(&theUploadPool());
        thread->addTask(&theProtocolManager());
    }
}

// Works from the inputs inward: hashing ends and the hooks are detached before the pools behind
// them close. The upload pool gets the same queue path that start loads from, and the downloads
// are removed last.
void TransferGatewayImp::shutdown() {
    HashThread::instance().stopAndWait();
    setUploadHooks(nullptr);
    if (transferHooks() == &theTransferShareHooks()) setTransferHooks(nullptr);
    theOtherUploadSlot().shutdown();
    theUploadPool().shutdown(theTransferSettings().uploadQueuePath().c_str());
    downloads_->removeAll();
}
