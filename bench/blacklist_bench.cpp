// Block list lookups against a plain sorted-range lookup of the same ranges.
//
// 200,000 lines of random entries (mostly single addresses and /24s, some
// wider and narrower ranges) are loaded through the real loader. The reference
// keeps the same ranges as a sorted vector of disjoint [first, last] key
// intervals and answers with one binary search. Both answer the same 1,000,000
// addresses (half inside listed ranges, half anywhere), and must agree.
// Counter "ratio" = system lookup speed / reference lookup speed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "net/PersistedBlacklist.h"

namespace {

constexpr int kLines = 200000;
constexpr int kQueries = 1000000;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Key order: first octet most significant.
uint32_t keyOf(uint32_t ip)
{
    return __builtin_bswap32(ip);
}

struct Range {
    uint32_t first, last;  // keys, inclusive
};

struct Data {
    std::string text;
    std::vector<Range> ranges;     // sorted, disjoint
    std::vector<uint32_t> queries; // system convention
};

const Data& data()
{
    static const Data d = [] {
        Data d;
        std::mt19937 gen(20240611);
        std::uniform_int_distribution<uint32_t> any;
        std::uniform_int_distribution<int> pick(0, 99);
        std::vector<Range> raw;
        raw.reserve(kLines);
        char line[40];
        for (int i = 0; i < kLines; i++) {
            const int p = pick(gen);
            const int prefix = p < 55 ? 32 : p < 80 ? 24 : p < 90 ? 16 + int(any(gen) % 8) : 25 + int(any(gen) % 7);
            const uint32_t ip = any(gen);
            std::snprintf(line, sizeof line, "%u.%u.%u.%u/%d\n", ip & 0xFF, (ip >> 8) & 0xFF,
                          (ip >> 16) & 0xFF, ip >> 24, prefix);
            d.text += line;
            const uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
            const uint32_t first = keyOf(ip) & mask;
            raw.push_back({first, first | ~mask});
        }
        std::sort(raw.begin(), raw.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
        for (const Range& r : raw) {
            if (!d.ranges.empty() && uint64_t(r.first) <= uint64_t(d.ranges.back().last) + 1)
                d.ranges.back().last = std::max(d.ranges.back().last, r.last);
            else
                d.ranges.push_back(r);
        }
        d.queries.reserve(kQueries);
        std::uniform_int_distribution<size_t> which(0, d.ranges.size() - 1);
        for (int i = 0; i < kQueries; i++) {
            if (i % 2) {
                d.queries.push_back(any(gen));
            } else {
                const Range& r = d.ranges[which(gen)];
                const uint32_t key = r.first + uint32_t(any(gen) % (uint64_t(r.last - r.first) + 1));
                d.queries.push_back(keyOf(key));  // the swap is its own inverse
            }
        }
        return d;
    }();
    return d;
}

bool referenceAllowed(const std::vector<Range>& ranges, uint32_t ip)
{
    const uint32_t key = keyOf(ip);
    auto it = std::upper_bound(ranges.begin(), ranges.end(), key,
                               [](uint32_t k, const Range& r) { return k < r.first; });
    if (it == ranges.begin())
        return true;
    --it;
    return key > it->last;
}

void BM_BlacklistLookup200kLines(benchmark::State& state)
{
    const Data& d = data();
    PersistedBlacklist list;
    const auto loadStart = Clock::now();
    list.loadText(d.text.data(), int64_t(d.text.size()));
    const double loadSeconds = secondsSince(loadStart);

    double systemSeconds = 0, referenceSeconds = 0;
    bool systemFirst = true;
    std::vector<uint8_t> mine(d.queries.size()), theirs(d.queries.size());
    for (auto _ : state) {
        double iterationSeconds = 0;
        auto runSystem = [&] {
            const auto t = Clock::now();
            for (size_t i = 0; i < d.queries.size(); i++)
                mine[i] = list.isAllowed(d.queries[i]);
            iterationSeconds = secondsSince(t);
            systemSeconds += iterationSeconds;
        };
        auto runReference = [&] {
            const auto t = Clock::now();
            for (size_t i = 0; i < d.queries.size(); i++)
                theirs[i] = referenceAllowed(d.ranges, d.queries[i]);
            referenceSeconds += secondsSince(t);
        };
        // Alternate the order so neither side always runs on a warmer cache.
        if (systemFirst) {
            runSystem();
            runReference();
        } else {
            runReference();
            runSystem();
        }
        systemFirst = !systemFirst;
        state.SetIterationTime(iterationSeconds);
        if (mine != theirs) {
            state.SkipWithError("the block list and the reference disagree");
            break;
        }
        benchmark::DoNotOptimize(mine.data());
    }
    const double lookups = double(d.queries.size()) * double(state.iterations());
    state.counters["system_Mlookups_per_s"] = lookups / systemSeconds / 1e6;
    state.counters["reference_Mlookups_per_s"] = lookups / referenceSeconds / 1e6;
    state.counters["ratio"] = referenceSeconds / systemSeconds;
    state.counters["load_200k_lines_ms"] = loadSeconds * 1e3;
    state.counters["ranges"] = double(list.rangeCount());
}

}  // namespace

// The reported time is the system's; the reference run of each iteration is
// timed alongside it for the ratio.
BENCHMARK(BM_BlacklistLookup200kLines)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

BENCHMARK_MAIN();
