#pragma once
// FlockTransferBridge: joins the DHT facade and the transfer side, which
// know nothing of each other. While it exists every new download searches
// for sources through the DHT (a FlockDownloadSources that reports to the
// download), and the count of entries the node stores reaches the transfer
// user interface. Built right after the facade and destroyed right before
// it, before and after the task thread runs.
#include <memory>

#include "transfer/download/DownloadSourcesFactory.h"

class FlockGateway;

class FlockTransferBridge : public DownloadSourcesFactory {
public:
    // dht outlives the bridge.
    explicit FlockTransferBridge(FlockGateway& dht);
    ~FlockTransferBridge() override;
    FlockTransferBridge(const FlockTransferBridge&) = delete;
    FlockTransferBridge& operator=(const FlockTransferBridge&) = delete;

    // A search of the facade's node whose finds go to sink.
    std::unique_ptr<DownloadSources> createDownloadSources(FoundSourceSink& sink) override;

private:
    FlockGateway& dht_;
};
