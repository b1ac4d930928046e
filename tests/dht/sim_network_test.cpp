// A network of 500 DHT nodes in one process over the in-memory datagram
// layer, stepped clock, every node booting from node 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/records/Service.h"
#include "dht/requests/PublishRequester.h"
#include "dht/requests/SearchCallbacks.h"
#include "dht/requests/SearchRequester.h"
#include "dht/directory/ServiceSearch.h"
#include "dht/sim/SimulatedNetwork.h"

namespace {

// Measures how well a simulated network finds things: once it has settled, 200 lookups for random
// targets run from random answering nodes, then one node publishes a keyword entry and 50 searches
// look for it. runLookups() gathers the figures, report() prints their medians, and the tests
// compare the hits with a percentage in whole numbers. Waiting means net.advance(), which moves
// simulated time only.
struct LookupFigures {
    uint32_t correct = 0;
    uint32_t total = 0;
    std::vector<uint32_t> hops;
    std::vector<uint64_t> datagrams;
};

// Draws again until the node is one that answers, so the network must hold at least one node that
// is not silent.
uint32_t liveNode(SimulatedNetwork& net)
{
    uint32_t i;
    do i = static_cast<uint32_t>(std::rand()) % net.size();
    while (net.isSilent(i));
    return i;
}

LookupFigures runLookups(SimulatedNetwork& net, uint32_t count)
{
    LookupFigures figures;
    for (uint32_t i = 0; i < count; ++i) {
        Hash128 target;
        target.randomize();
        const uint32_t from = liveNode(net);
        const SimulatedNetwork::Lookup lookup = net.lookup(from, target);
        // The yardstick comes from the network as a whole and not from the lookup. Only that very
        // node counts as correct; the second nearest is a miss.
        const uint32_t expected = net.nearestAnswering(target);
        ++figures.total;
        if (lookup.found && lookup.nearest == net.node(expected).context.ownId) ++figures.correct;
        figures.hops.push_back(lookup.hops);
        figures.datagrams.push_back(lookup.datagrams);
    }
    return figures;
}

template <class T>
T median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    // An even count takes the upper of the two middle values: 200 lookups give index 100. The
    // vector came in by value, so sorting leaves the caller's order alone.
    return values.empty() ? T() : values[values.size() / 2];
}

void report(const char* name, const LookupFigures& figures)
{
    // Hops are halved upwards into rounds, so 5 hops count as 3 rounds and 4 as 2.
    std::printf("%s: %u/%u lookups found the nearest node; median %u hops (%u rounds), %llu datagrams\n", name,
                figures.correct, figures.total, median(figures.hops), (median(figures.hops) + 1) / 2,
                static_cast<unsigned long long>(median(figures.datagrams)));
}

// Keeps whether the searched entry came back and whether the search ended.
class Found : public ResultCallback {
public:
    explicit Found(const Hash128& descId) : descId_(descId) {}
    void onResult(const Service& entry) override
    {
        if (entry.descId == descId_) found = true;
    }
    void searchDone(const Hash128&) override { done = true; }
    bool found = false;
    bool done = false;

private:
    Hash128 descId_;
};

// One node publishes a keyword entry; 50 others search for the keyword.
// Answers how many of them found it.
uint32_t publishAndSearch(SimulatedNetwork& net, uint32_t searches)
{
    const char* keyword = "Harpsichord";
    Service entry;
    entry.serviceId = ServiceSearch(keyword).target;
    // The random descId is what Found compares, so another entry under the same keyword would not
    // count as a hit.
    entry.descId.randomize();
    SimNode& publisher = net.node(liveNode(net));
    (new PublishRequester(publisher.context, entry, nullptr))->start();
    // One simulated minute lets the entry reach its nodes before the first search asks for it.
    net.advance(60000);

    uint32_t found = 0;
    for (uint32_t i = 0; i < searches; ++i) {
        SimNode& searcher = net.node(liveNode(net));
        Found callback(entry.descId);
        // Letter case does not matter: the same target.
        (new SearchRequester(searcher.context, ServiceSearch("harpsichord"), &callback,
                             SearchRequester::kKeywordNodes))->start();
        // The search holds the address of callback, a local of this pass, so the loop waits for
        // the end of the search and not just for the first hit.
        for (int waited = 0; !callback.done && waited < 130; ++waited) net.advance(1000);
        EXPECT_TRUE(callback.done);
        if (callback.found) ++found;
    }
    return found;
}

TEST(SimulatedNetwork, LookupsAndKeywordSearchesFindTheirNodes)
{
    SimulatedNetwork net({500, 7, 0.0});
    net.settle();
    const LookupFigures figures = runLookups(net, 200);
    report("all answering", figures);
    // Of 200 lookups at least 198 must be correct.
    EXPECT_GE(figures.correct * 100, figures.total * 99);
    const uint32_t found = publishAndSearch(net, 50);
    std::printf("all answering: keyword found by %u/50 searches\n", found);
    // 50 x 99 is 4950, and 49 hits give only 4900, so all 50 searches must succeed.
    EXPECT_GE(found * 100, 50u * 99);
}

TEST(SimulatedNetwork, LookupsAndKeywordSearchesWithAFifthSilent)
{
    SimulatedNetwork net({500, 11, 0.2});
    net.settle();
    const LookupFigures figures = runLookups(net, 200);
    report("20% silent", figures);
    EXPECT_GE(figures.correct * 100, figures.total * 95);
    const uint32_t found = publishAndSearch(net, 50);
    std::printf("20%% silent: keyword found by %u/50 searches\n", found);
    // With a fifth silent the bound is 4750, which 48 hits meet and 47 do not; the lookups above
    // need 190 of 200.
    EXPECT_GE(found * 100, 50u * 95);
}

}  // namespace
