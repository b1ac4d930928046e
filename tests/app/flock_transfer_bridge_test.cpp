// The application's bridge between the DHT facade and the transfer side:
// while it exists every new download gets the DHT's source search, reporting
// to that download, and the transfer UI hears the DHT's store count; once it
// is gone, neither (never a search over a destroyed node).
#include "app/FlockTransferBridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ProtocolTestNode.h"
#include "app/FlockDownloadSources.h"
#include "core/records/Service.h"
#include "dht/FlockGateway.h"
#include "dht/directory/ServiceDirectory.h"
#include "transfer/TransferUI.h"
#include "transfer/download/Download.h"

using namespace dhttest;

namespace {

struct NoSink : FoundSourceSink {
    void sourceFound(const char*) override {}
};

struct CountUI : TransferUI {
    void serviceCountChanged(uint32_t count) override { counts.push_back(count); }
    std::vector<uint32_t> counts;
};

void fileEntry(FlockGateway& gateway, uint8_t i, int64_t at)
{
    auto* entry = new Service();
    entry->serviceId = idOf(0x40, i);
    entry->descId = idOf(0x41, i);
    gateway.directory().add(entry, at);
}

TEST(FlockTransferBridge, DownloadsGetTheDhtSearchOnlyWhileTheBridgeExists)
{
    FlockGateway gateway(nullptr, nullptr);
    NoSink sink;
    {
        // The facade alone gives downloads nothing.
        EXPECT_EQ(nullptr, downloadSourcesFactory());
        FlockTransferBridge bridge(gateway);
        EXPECT_EQ(&bridge, downloadSourcesFactory());
        const std::unique_ptr<DownloadSources> search = makeDownloadSources(sink);
        EXPECT_NE(nullptr, dynamic_cast<FlockDownloadSources*>(search.get()));
    }
    EXPECT_EQ(nullptr, downloadSourcesFactory());
    const std::unique_ptr<DownloadSources> search = makeDownloadSources(sink);
    ASSERT_NE(nullptr, search);
    EXPECT_EQ(nullptr, dynamic_cast<FlockDownloadSources*>(search.get()));
}

TEST(FlockTransferBridge, TheTransferUIHearsTheStoreCountWhileTheBridgeExists)
{
    CountUI ui;
    FlockGateway gateway(nullptr, nullptr);
    const int64_t now = 1700000000;
    {
        FlockTransferBridge bridge(gateway);
        fileEntry(gateway, 1, now);
        fileEntry(gateway, 2, now - 30000);
        gateway.directory().expire(now, 21600);
        EXPECT_EQ(ui.counts, (std::vector<uint32_t>{1, 2, 1}));
    }
    fileEntry(gateway, 3, now);
    EXPECT_EQ(ui.counts, (std::vector<uint32_t>{1, 2, 1}));
}

}  // namespace
