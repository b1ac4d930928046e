#pragma once
// FlockDownloadSources: a download's search for sources in the DHT. The
// download passes the time it runs (addElapsed) and asks at every source
// tick whether a search is due; a search asks the nodes closest to the
// file hash, and every entry found goes to the process-wide
// SourcesDispatcher, which hands its locator to the transfer gateway.
//
// A download with fewer than five sources searches sooner: every 600 s with
// none, then 120 s later for each source it has, every 1200 s with five or
// more. Nothing is searched while the firewall test has no verdict, since
// the answers would be of no use to a node that cannot say how to reach it,
// nor while the routing table is empty (a search that can ask nobody does
// not count: it runs as soon as there are contacts).
#include <cstdint>

#include "dht/requests/SearchCallbacks.h"
#include "transfer/download/Download.h"

struct FlockContext;

class FlockDownloadSources : public DownloadSources {
public:
    static constexpr uint32_t kSearchInterval = 1200000;    // ms
    static constexpr uint32_t kSoonerPerMissing = 120000;   // ms per source short of kWantedSources
    static constexpr uint32_t kWantedSources = 5;
    static constexpr int32_t kSearchNodes = 2;

    // context: the node that searches; results: where entries go (both
    // outlive this object).
    FlockDownloadSources(FlockContext& context, ResultCallback& results);

    // Time since the last search; beyond the interval it stays just above it.
    void addElapsed(int32_t ms) override;
    // Searches the file hash when due and there is a node to ask (see
    // above).
    void tick(const FileMeta& meta, uint32_t sources) override;
    // The next tick searches.
    void searchSoon() override;

    uint32_t sinceLastSearch() const { return sinceSearch_; }

private:
    FlockContext& context_;
    ResultCallback& results_;
    // Starts due, so a new download searches at its first tick.
    uint32_t sinceSearch_ = kSearchInterval;
};

// Hands the locator of every source entry found to the transfer gateway,
// which adds it to the download of the file hash.
class SourcesDispatcher : public ResultCallback {
public:
    static constexpr const char* kLocatorTag = "loc";

    // An entry without a "loc" text, or found while no gateway exists, adds
    // nothing.
    void onResult(const Service& entry) override;
};

// The one dispatcher of the process.
SourcesDispatcher& theSourcesDispatcher();
