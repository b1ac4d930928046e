// The transfer gateway: its 29 opcodes registered in order, sources from DHT
// records, and start, tasks and shutdown in their order.

#include <gtest/gtest.h>

#include <vector>

#include "CapturingUI.h"
#include "DLPoolFixture.h"
#include "PartialTestKit.h"
#include "WaitFor.h"
#include "core/msg/MessageQ.h"
#include "core/task/TaskThread.h"
#include "net/ConnectionService.h"
#include "share/hash/HashThread.h"
#include "share/store/BCPAccessGateway.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/gateway/TransferConMessageHandler.h"
#include "transfer/handlers/ProtocolManager.h"
#include "transfer/gateway/TransferGateway.h"
#include "transfer/gateway/TransferShareHooks.h"
#include "transfer/upload/UploadPool.h"
#include "transfer/gateway/TransferMessages.h"

using namespace partialkit;

namespace {

// Records the handler registrations.
class RecordingService : public ConnectionService {
public:
    TCPPacket* newPacket(uint32_t) override { return nullptr; }
    TCPPacket* newTextPacket(uint8_t, const XMLNode*) override { return nullptr; }
    ConnectionInterface* newConnection(UserMeta*, int& status, bool, uint32_t) override {
        // Each attempt is reported as refused through status, and the null result leaves the
        // caller no connection to own.
        status = kConnectRefused;
        return nullptr;
    }
    void setHandler(uint8_t opcode, MessageHandler* handler) override {
        // A null handler takes an opcode's registration back and is left out of the list. The base
        // class still gets both kinds of call, so handler() answers as usual.
        if (handler) order.push_back(opcode);
        ConnectionService::setHandler(opcode, handler);
    }
    std::vector<uint8_t> order;
};

class GatewayTest : public DLPoolFixture {};

}  // namespace

// The inner block ends the gateway's life while the store and the service still exist, so the
// checks after it see what its destructor undid.
TEST_F(GatewayTest, RegistersTheTransferOpcodesInOrderAndLetsGo) {
    RecordingService service;
    BCPAccessGateway store(nullptr);
    {
        TransferGatewayImp gateway(&store, &service);
        EXPECT_EQ(currentTransferGateway(), &gateway);
        // The share side finds the gateway's store through its hooks.
        EXPECT_EQ(theTransferShareHooks().gatewayShareStore(), &store);
        const std::vector<uint8_t> expected = {84, 85, 87, 86, 5,   76,  77,  70,  71,  73,  81,  105, 82,  104, 79,
                                               80, 72, 88, 89, 90, 91, 92, 101, 102, 103, 106, 108, 109, 110};
        // Comparing whole vectors fails on a changed order, a missing opcode or one registered
        // twice.
        EXPECT_EQ(service.order, expected);
        for (uint8_t opcode : expected) EXPECT_EQ(service.handler(opcode), &gateway.messageHandler());
    }
    EXPECT_EQ(currentTransferGateway(), nullptr);
    EXPECT_EQ(theTransferShareHooks().gatewayShareStore(), nullptr);
    EXPECT_EQ(service.handler(70), nullptr);
}

TEST_F(GatewayTest, SourcesFromDhtRecords) {
    RecordingService service;
    TransferGatewayImp gateway(nullptr, &service);
    // A default-constructed hash gives true although no download exists yet, whereas a hash that
    // matches no download gives false.
    EXPECT_TRUE(gateway.addSourceByLocator(Hash128(), "bcp://10.1.1.1:4662"));
    EXPECT_FALSE(gateway.addSourceByLocator(Hash128("00112233445566778899aabbccddeeff"), "bcp://10.1.1.1:4662"));
    const auto data = makeData(600'000, 1);
    FileMeta meta = makeMeta("dht.bin", data);
    DLPool& downloads = gateway.downloads();
    downloads.setFreeSpaceProbe(freeSpace);
    downloads.startDownload(&meta, sandbox.incoming.c_str(), nullptr);
    EXPECT_TRUE(gateway.addSourceByLocator(meta.getHash(), "bcp://10.1.1.1:4662"));
    Download* d = downloads.findDownload(meta.getHash());
    EXPECT_EQ(d->sourceCount(), 1u);
    d->release();
    downloads.removeAll();
    queue.runAll();
}

// The fixture's own pool first leaves a download on disk, then the gateway's pool loads it from
// the same temp directory. The task list must still be empty after the load and fill up only once
// startTasks has run.
TEST_F(GatewayTest, DownloadsLoadBeforeThePoolJoinsTheTaskThread) {
    const auto data = makeData(600'000, 2);
    FileMeta meta = makeMeta("kept.bin", data);
    pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr);
    pool->removeAll();
    queue.runAll();

    RecordingService service;
    TaskThread tasks;
    TransferGatewayImp gateway(nullptr, &service, &tasks);
    DLPool& downloads = gateway.downloads();
    downloads.setFreeSpaceProbe(freeSpace);
    // What start does after reading the settings file.
    LoadTempsMQM(downloads, sandbox.temp.c_str()).execute();
    EXPECT_EQ(downloads.downloadCount(), 1u);
    EXPECT_TRUE(tasks.tasks().empty());
    gateway.startTasks();
    // What startTasks adds is checked after a cycle, as is what removeTask takes out below.
    tasks.cycle();
    ASSERT_EQ(tasks.tasks().size(), 3u);
    EXPECT_EQ(tasks.tasks()[0], &downloads);
    EXPECT_EQ(tasks.tasks()[1], &theUploadPool());
    EXPECT_EQ(tasks.tasks()[2], &theProtocolManager());
    // The upload pool and the protocol manager are reached through global functions while the
    // thread is a local, so all three tasks are taken out before it goes away.
    tasks.removeTask(&downloads);
    tasks.removeTask(&theUploadPool());
    tasks.removeTask(&theProtocolManager());
    tasks.cycle();
    EXPECT_TRUE(tasks.tasks().empty());
    // Hashing runs apart from this test, so it waits until that thread is idle before it drops the
    // downloads and works off the queue.
    waitFor([] { return HashThread::instance().idle(); });
    downloads.removeAll();
    queue.runAll();
}
