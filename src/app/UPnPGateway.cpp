#include "app/UPnPGateway.h"

#include <atomic>

namespace {

std::atomic<UPnPGateway*> currentGateway{nullptr};

}  // namespace

UPnPGateway::UPnPGateway()
{
    currentGateway.store(this);
}

UPnPGateway::~UPnPGateway()
{
    UPnPGateway* self = this;
    currentGateway.compare_exchange_strong(self, nullptr);
}

UPnPGateway* theUPnPGateway()
{
    return currentGateway.load();
}
