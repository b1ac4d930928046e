#pragma once
// FlockDownloadSources: a download's search for sources in the DHT. The
// download passes the time it runs (addElapsed) and asks at every source
// tick whether a search is due; a search asks the nodes closest to the file
// hash, and the locator of every entry found goes back to the download that
// asked, through the sink it gave this object.
//
// A download with fewer than five sources searches sooner: every 600 s with
// none, then 120 s later for each source it has, every 1200 s with five or
// more. Nothing is searched while the firewall test has no verdict, since
// the answers would be of no use to a node that cannot say how to reach it,
// nor while the routing table is empty (a search that can ask nobody does
// not count: it runs as soon as there are contacts).
//
// A search may outlive this object (the download was cancelled or ended):
// the searches hold a shared relay to the sink, which this object's
// destructor empties, so that a late find goes nowhere. Finds arrive on the
// task thread; the relay's lock makes letting go safe from any thread, and
// once the destructor returns no find reaches the sink any more.
#include <cstdint>
#include <memory>

#include "transfer/download/Download.h"

struct FlockContext;
class Service;

class FlockDownloadSources : public DownloadSources {
public:
    static constexpr uint32_t kSearchInterval = 1200000;    // ms
    static constexpr uint32_t kSoonerPerMissing = 120000;   // ms per source short of kWantedSources
    static constexpr uint32_t kWantedSources = 5;
    static constexpr int32_t kSearchNodes = 2;
    static constexpr const char* kLocatorTag = "loc";

    // The entry's locator text: its kLocatorTag tag, a non-empty text; null
    // when it has none (it names no source).
    static const char* locatorOf(const Service& entry);

    // context: the node that searches (outlives this object); sink: where
    // the locators found go (the download that owns this object).
    FlockDownloadSources(FlockContext& context, FoundSourceSink& sink);
    // Lets go of the sink (see above).
    ~FlockDownloadSources() override;
    FlockDownloadSources(const FlockDownloadSources&) = delete;
    FlockDownloadSources& operator=(const FlockDownloadSources&) = delete;

    // Time since the last search; beyond the interval it stays just above it.
    void addElapsed(int32_t ms) override;
    // Searches the file hash when due and there is a node to ask (see
    // above).
    void tick(const FileMeta& meta, uint32_t sources) override;
    // The next tick searches.
    void searchSoon() override;

    uint32_t sinceLastSearch() const { return sinceSearch_; }

private:
    class Relay;

    FlockContext& context_;
    std::shared_ptr<Relay> relay_;
    // Starts due, so a new download searches at its first tick.
    uint32_t sinceSearch_ = kSearchInterval;
};
