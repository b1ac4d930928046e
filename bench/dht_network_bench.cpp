// Lookups in a simulated network of 500 DHT nodes (one process, in-memory
// datagrams, stepped clock) against the same question answered by brute
// force over the sorted set of all node IDs. Each iteration runs a batch of
// lookups for random targets, alternating which side goes first.
// Counters: "ratio" = brute-force CPU time / DHT CPU time for the same
// targets (system speed / reference speed), "datagrams_per_lookup",
// "hops_per_lookup" (median-free mean), "found_share" (lookups that found the
// nearest node).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/ids/Hash128.h"
#include "dht/routing/Node.h"
#include "dht/sim/SimulatedNetwork.h"

namespace {

constexpr uint32_t kNodes = 500;
constexpr int kBatch = 50;

double cpuSeconds()
{
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

struct Network {
    Network() : net({kNodes, 3, 0.0})
    {
        net.settle();
        for (uint32_t i = 0; i < net.size(); ++i) sorted.push_back(net.node(i).context.ownId);
        std::sort(sorted.begin(), sorted.end());
    }
    SimulatedNetwork net;
    std::vector<Hash128> sorted;
};

Network& network()
{
    static Network shared;
    return shared;
}

Hash128 bruteForceNearest(const std::vector<Hash128>& sorted, const Hash128& target)
{
    const Hash128* best = &sorted.front();
    for (const Hash128& id : sorted)
        if (isNearer(target, id, *best)) best = &id;
    return *best;
}

void BM_LookupAgainstBruteForce(benchmark::State& state)
{
    Network& shared = network();
    double dhtSeconds = 0;
    double bruteSeconds = 0;
    uint64_t datagrams = 0;
    uint64_t hops = 0;
    uint64_t lookups = 0;
    uint64_t agreed = 0;
    bool dhtFirst = true;
    for (auto _ : state) {
        std::vector<Hash128> targets(kBatch);
        std::vector<uint32_t> from(kBatch);
        for (int i = 0; i < kBatch; ++i) {
            targets[i].randomize();
            from[i] = static_cast<uint32_t>(std::rand()) % shared.net.size();
        }
        std::vector<Hash128> dhtAnswers(kBatch), bruteAnswers(kBatch);
        auto runDht = [&] {
            const double start = cpuSeconds();
            for (int i = 0; i < kBatch; ++i) {
                const SimulatedNetwork::Lookup lookup = shared.net.lookup(from[i], targets[i]);
                dhtAnswers[i] = lookup.nearest;
                datagrams += lookup.datagrams;
                hops += lookup.hops;
            }
            dhtSeconds += cpuSeconds() - start;
        };
        auto runBrute = [&] {
            const double start = cpuSeconds();
            for (int i = 0; i < kBatch; ++i) bruteAnswers[i] = bruteForceNearest(shared.sorted, targets[i]);
            benchmark::DoNotOptimize(bruteAnswers.data());
            bruteSeconds += cpuSeconds() - start;
        };
        if (dhtFirst) {
            runDht();
            runBrute();
        } else {
            runBrute();
            runDht();
        }
        dhtFirst = !dhtFirst;
        for (int i = 0; i < kBatch; ++i) agreed += dhtAnswers[i] == bruteAnswers[i] ? 1 : 0;
        lookups += kBatch;
    }
    const double n = static_cast<double>(lookups);
    state.counters["ratio"] = dhtSeconds > 0 ? bruteSeconds / dhtSeconds : 0;
    state.counters["dht_us_per_lookup"] = dhtSeconds * 1e6 / n;
    state.counters["brute_us_per_lookup"] = bruteSeconds * 1e6 / n;
    state.counters["datagrams_per_lookup"] = static_cast<double>(datagrams) / n;
    state.counters["hops_per_lookup"] = static_cast<double>(hops) / n;
    state.counters["found_share"] = static_cast<double>(agreed) / n;
}

}  // namespace

BENCHMARK(BM_LookupAgainstBruteForce)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
