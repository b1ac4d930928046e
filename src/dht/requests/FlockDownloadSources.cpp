#include "dht/requests/FlockDownloadSources.h"

#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "dht/routing/ContactList.h"
#include "dht/node/FlockContext.h"
#include "dht/requests/SearchRequester.h"
#include "share/records/FileMeta.h"
#include "transfer/gateway/TransferGateway.h"

FlockDownloadSources::FlockDownloadSources(FlockContext& context, ResultCallback& results)
    : context_(context), results_(results)
{
}

void FlockDownloadSources::addElapsed(int32_t ms)
{
    if (ms <= 0) return;
    // Summed in 64 bits: a long pause must not wrap the counter back to "just
    // searched".
    const uint64_t sum = uint64_t(sinceSearch_) + uint64_t(ms);
    sinceSearch_ = sum > kSearchInterval ? kSearchInterval + 1 : uint32_t(sum);
}

void FlockDownloadSources::searchSoon()
{
    sinceSearch_ = kSearchInterval;
}

void FlockDownloadSources::tick(const FileMeta& meta, uint32_t sources)
{
    if (context_.firewall == FirewallState::unclear) return;
    const uint64_t sooner = sources < kWantedSources ? uint64_t(kWantedSources - sources) * kSoonerPerMissing : 0;
    if (uint64_t(sinceSearch_) + sooner < kSearchInterval) return;
    // With no node to ask a search would find nothing and the next one would
    // be minutes away: it stays due until the routing table has contacts.
    if (context_.contacts == nullptr || context_.contacts->count() == 0) return;

    sinceSearch_ = 0;
    auto* search = new SearchRequester(context_, meta.getHash(), &results_, kSearchNodes);
    search->start();
}

void SourcesDispatcher::onResult(const Service& entry)
{
    MetaTag* tag = entry.findTag(kLocatorTag);
    if (!tag || tag->getType() != TAG_STRING) return;
    const char* locator = static_cast<const char*>(tag->getValue());
    if (!locator || !*locator) return;
    if (TransferGateway* gateway = currentTransferGateway()) gateway->addSourceByLocator(entry.serviceId, locator);
}

SourcesDispatcher& theSourcesDispatcher()
{
    static SourcesDispatcher dispatcher;
    return dispatcher;
}
