#include "app/FlockDownloadSources.h"

#include <mutex>
#include <utility>

#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "dht/node/FlockContext.h"
#include "dht/requests/SearchCallbacks.h"
#include "dht/requests/SearchRequester.h"
#include "dht/routing/ContactList.h"
#include "share/records/FileMeta.h"

// The searches' way to the download: its sink until the search object lets
// go. Finding and letting go hold the same lock.
class FlockDownloadSources::Relay : public ResultCallback {
public:
    explicit Relay(FoundSourceSink& sink) : sink_(&sink) {}

    void detach()
    {
        std::lock_guard<std::mutex> guard(lock_);
        sink_ = nullptr;
    }

    void onResult(const Service& entry) override
    {
        const char* locator = locatorOf(entry);
        if (!locator) return;
        std::lock_guard<std::mutex> guard(lock_);
        if (sink_) sink_->sourceFound(locator);
    }

private:
    std::mutex lock_;
    FoundSourceSink* sink_;
};

namespace {

// A source search that keeps the relay it reports to for as long as it
// exists: a requester is deleted when it ends, or unended with its list.
class SourceSearch : public SearchRequester {
public:
    SourceSearch(FlockContext& context, const Hash128& fileHash, std::shared_ptr<ResultCallback> results)
        : SearchRequester(context, fileHash, results.get(), FlockDownloadSources::kSearchNodes),
          results_(std::move(results))
    {
    }

private:
    std::shared_ptr<ResultCallback> results_;
};

}  // namespace

const char* FlockDownloadSources::locatorOf(const Service& entry)
{
    MetaTag* tag = entry.findTag(kLocatorTag);
    if (!tag || tag->getType() != TAG_STRING) return nullptr;
    const char* locator = static_cast<const char*>(tag->getValue());
    return locator && *locator ? locator : nullptr;
}

FlockDownloadSources::FlockDownloadSources(FlockContext& context, FoundSourceSink& sink)
    : context_(context), relay_(std::make_shared<Relay>(sink))
{
}

FlockDownloadSources::~FlockDownloadSources()
{
    relay_->detach();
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
    (new SourceSearch(context_, meta.getHash(), relay_))->start();
}
