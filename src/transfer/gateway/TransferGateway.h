#pragma once
// TransferGateway: the front of the transfer side. The application builds
// one around the share store and the connection service and
// drives it: construction (the transfer peer messages are registered for
// their 29 opcodes), start (settings, the shared incoming directory, the
// downloads of the temp directory), startTasks (the pools join the task
// thread and hear connection events), saveSettings and shutdown.
//
// The gateway owns the download pool (downloads()), reached from above
// through the gateway; below the pool, downloads know it as their
// DownloadHost. The gateway is the UploadHost of the upload pool, the
// handler slot and the protocol manager: their share store and downloads.
//
// The gateway built last is the current one (currentTransferGateway());
// TransferGatewayImp's destructor clears the pointer.

#include <cstdint>
#include <memory>
#include <vector>

#include "net/peer/PeerOpcodes.h"
#include "transfer/upload/UploadHost.h"

class AccessGateway;
class ConnectionService;
class DLPool;
class FileMeta;
class Hash128;
class TaskThread;
class TransferConMessageHandler;

// An object the gateway keeps until it is destroyed.
class GatewayObject {
public:
    virtual ~GatewayObject() = default;
};

class TransferGateway : public UploadHost {
public:
    TransferGateway(AccessGateway* shareStore, ConnectionService* connections);
    ~TransferGateway() override;
    TransferGateway(const TransferGateway&) = delete;
    TransferGateway& operator=(const TransferGateway&) = delete;

    virtual void adoptObject(GatewayObject* object) = 0;
    // A DHT source record: the locator reaches the download of the hash.
    // True for a zero hash (nothing happens); false when no download has it.
    virtual bool addSourceByLocator(const Hash128& hash, const char* locator) = 0;
    virtual void saveSettings() = 0;
    virtual void start() = 0;
    virtual void startTasks() {}
    virtual void shutdown() {}

    AccessGateway* shareStore() const override { return shareStore_; }
    ConnectionService* connectionService() const { return connections_; }
    // The download pool.
    DLPool& downloads() const { return *downloads_; }

    // UploadHost: the pool's downloads and sources.
    Download* findDownload(const Hash128& hash) override;
    void addSource(const Hash128& hash, const UserMeta& user, ConnectionInterface* connection) override;
    HordeSources& hordeSources() override { return *horde_; }
    DownloadHost* downloadHost() override;

protected:
    AccessGateway* shareStore_;
    ConnectionService* connections_;
    std::unique_ptr<DLPool> downloads_;
    std::unique_ptr<HordeSources> horde_;
};

class TransferGatewayImp : public TransferGateway {
public:
    // The 29 transfer opcodes, in the order they are registered.
    static constexpr uint8_t kOpcodes[29] = {
        peer_op::startUploadRequest,     peer_op::acceptUpload,          peer_op::outOfPartRequests,
        peer_op::cancelTransfer,         peer_op::clientOld,             peer_op::helloAnswer,
        peer_op::ownAddresses,           peer_op::fileData,              peer_op::requestParts,
        peer_op::endOfDownload,          peer_op::hashSetRequest,        peer_op::hashSetRequestWithCrumbs,
        peer_op::hashSetAnswer,          peer_op::hashSetAnswerWithCrumbs, peer_op::setRequestFileId,
        peer_op::fileStatus,             peer_op::noSuchFile,            peer_op::requestFileName,
        peer_op::fileNameAnswer,         peer_op::callBack,              peer_op::fileHashNotice,
        peer_op::queueRank,              peer_op::sourceExtensionRequest, peer_op::sourceExtensionNotice,
        peer_op::sourceExtensionAnswer,  peer_op::crumbNotice,           peer_op::pluginUploadNotice,
        peer_op::handlerTagRequest,      peer_op::handlerTag};

    // taskThread: where startTasks registers the pools (null: the
    // application's task thread).
    TransferGatewayImp(AccessGateway* shareStore, ConnectionService* connections,
                       TaskThread* taskThread = nullptr);
    ~TransferGatewayImp() override;

    void adoptObject(GatewayObject* object) override;
    bool addSourceByLocator(const Hash128& hash, const char* locator) override;
    void saveSettings() override;
    void start() override;
    void startTasks() override;
    void shutdown() override;

    TransferConMessageHandler& messageHandler() { return *handler_; }

private:
    std::vector<std::unique_ptr<GatewayObject>> adopted_;
    std::unique_ptr<TransferConMessageHandler> handler_;
    TaskThread* taskThread_;
};

// The current transfer gateway, or null.
TransferGateway* currentTransferGateway();

// Starts downloading the file of the record, on the task thread: a
// DownloadMQM to the current gateway's pool with the incoming directory and
// the share store's default group. Nothing without a gateway.
void postDownload(const FileMeta& record);
