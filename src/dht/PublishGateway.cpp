/*
 * Keeps the process-wide pointer to the newest gateway, set on construction, and supplies the
 * default buddy and settings handling.
 */
#include "dht/PublishGateway.h"

#include <atomic>

#include "dht/FilterMaster.h"
#include "net/ConnectionOptions.h"

namespace {

std::atomic<PublishGateway*> currentGateway{nullptr};

}  // namespace

PublishGateway* thePublishGateway()
{
    return currentGateway.load();
}

PublishGateway::PublishGateway()
{
    currentGateway.store(this);
}

PublishGateway::~PublishGateway()
{
    PublishGateway* self = this;
    // Clears the pointer only if it still names this object, so a newer gateway stays registered.
    currentGateway.compare_exchange_strong(self, nullptr);
}

void PublishGateway::setBuddyAddress(uint32_t ip, uint16_t port)
{
    theConnectionOptions().setBuddy(ip, port);
}

void PublishGateway::loadSettings()
{
    theFilterMaster().load();
}
