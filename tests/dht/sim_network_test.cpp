// A network of 500 DHT nodes in one process over the in-memory datagram
// layer, stepped clock, every node booting from node 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dht/sim/SimulatedNetwork.h"

namespace {

struct LookupFigures {
    uint32_t correct = 0;
    uint32_t total = 0;
    std::vector<uint32_t> hops;
    std::vector<uint64_t> datagrams;
};

LookupFigures runLookups(SimulatedNetwork& net, uint32_t count)
{
    LookupFigures figures;
    for (uint32_t i = 0; i < count; ++i) {
        Hash128 target;
        target.randomize();
        uint32_t from;
        do from = static_cast<uint32_t>(std::rand()) % net.size();
        while (net.isSilent(from));
        const SimulatedNetwork::Lookup lookup = net.lookup(from, target);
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
    return values.empty() ? T() : values[values.size() / 2];
}

void report(const char* name, const LookupFigures& figures)
{
    std::printf("%s: %u/%u lookups found the nearest node; median %u hops (%u rounds), %llu datagrams\n", name,
                figures.correct, figures.total, median(figures.hops), (median(figures.hops) + 1) / 2,
                static_cast<unsigned long long>(median(figures.datagrams)));
}

TEST(SimulatedNetwork, LookupsFindTheNearestNode)
{
    SimulatedNetwork net({500, 7, 0.0});
    net.settle();
    const LookupFigures figures = runLookups(net, 200);
    report("all answering", figures);
    EXPECT_GE(figures.correct * 100, figures.total * 99);
}

TEST(SimulatedNetwork, LookupsFindTheNearestNodeWithAFifthSilent)
{
    SimulatedNetwork net({500, 11, 0.2});
    net.settle();
    const LookupFigures figures = runLookups(net, 200);
    report("20% silent", figures);
    EXPECT_GE(figures.correct * 100, figures.total * 95);
}

}  // namespace
