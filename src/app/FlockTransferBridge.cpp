/*
 * Registers itself as the factory for download sources and listens to the directory's count; the
 * destructor undoes both before the bridge is gone.
 */
#include "app/FlockTransferBridge.h"

#include <cstdint>

#include "app/FlockDownloadSources.h"
#include "dht/FlockGateway.h"
#include "dht/directory/ServiceDirectory.h"
#include "transfer/TransferUI.h"

FlockTransferBridge::FlockTransferBridge(FlockGateway& dht) : dht_(dht)
{
    dht_.directory().setCountListener([](int32_t count) {
        // The user interface is looked up at each call, so a count that arrives while there is
        // none is dropped.
        if (TransferUI* transferUi = currentTransferUI()) transferUi->serviceCountChanged(uint32_t(count));
    });
    setDownloadSourcesFactory(this);
}

FlockTransferBridge::~FlockTransferBridge()
{
    clearDownloadSourcesFactory(this);
    dht_.directory().setCountListener(nullptr);
}

std::unique_ptr<DownloadSources> FlockTransferBridge::createDownloadSources(FoundSourceSink& sink)
{
    return std::make_unique<FlockDownloadSources>(dht_.context(), sink);
}
