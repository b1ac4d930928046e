/*
 * Turns queued requests into calls on the gateway when the message is executed. A message keeps
 * its own copy of what the call needs, such as the search, the node or the address text, and looks
 * up the gateway only in execute, so a request that finds no gateway is dropped silently.
 */
#include "dht/FlockMessages.h"

#include "dht/FlockGateway.h"
#include "dht/PublishUI.h"

FlockSearchMessage::FlockSearchMessage(std::unique_ptr<ServiceSearch> search, ResultCallback* callback)
    : search_(std::move(search)), callback_(callback)
{
}

FlockSearchMessage::~FlockSearchMessage() = default;

void FlockSearchMessage::execute()
{
    // Chosen at execution, not at queuing, so a PublishUI created in between gets the results;
    // without one, null is passed on.
    ResultCallback* callback = callback_ ? callback_ : thePublishUI();
    if (FlockGateway* gateway = theFlockGateway()) gateway->search(*search_, callback, 0);
}

FlockMoreSearchMessage::FlockMoreSearchMessage(const Node& node, std::unique_ptr<ServiceSearch> search,
                                               ResultCallback* callback)
    : node_(node), search_(std::move(search)), callback_(callback)
{
}

FlockMoreSearchMessage::~FlockMoreSearchMessage() = default;

void FlockMoreSearchMessage::execute()
{
    ResultCallback* callback = callback_ ? callback_ : thePublishUI();
    if (FlockGateway* gateway = theFlockGateway()) gateway->searchMore(node_, *search_, callback);
}

void FlockRetestFWMessage::execute()
{
    if (FlockGateway* gateway = theFlockGateway()) {
        // Cleared before the test starts over, so that this run may try port mapping again.
        gateway->firewall().clearPortMappingTried();
        gateway->firewall().retest();
    }
}

void FlockBootstrapMessage::execute()
{
    if (FlockGateway* gateway = theFlockGateway()) gateway->bootstrapFrom(ip_.c_str(), port_);
}

void FlockReBootMessage::execute()
{
    if (FlockGateway* gateway = theFlockGateway()) gateway->reboot();
}

void UPnPDoneForwardingMQM::execute()
{
    if (FlockGateway* gateway = theFlockGateway()) gateway->firewall().restart();
}
