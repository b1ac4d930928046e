// Crumb choice: keeping the preference order after a source's part map
// arrives, on the crumb table of a 4,294,967,295-byte download (8,831
// crumbs).
//
// System: DLProgress::changeCrumbs from an empty map to the new map (what a
// source does when its part map arrives), which adds the source's weight to
// every crumb it offers and re-sorts the order in place. Iterations alternate
// between the map arriving and going again, so the table returns to its
// starting state.
// Reference, same table, same run: sorting the order from scratch, a shuffled
// copy of the order put through std::stable_sort with the table's own
// crumb comparison.
// Counter "ratio" = reference seconds / system seconds (higher is better).
//
// Two maps: a full part map (every crumb offered; the order barely moves)
// and a random half of the crumbs (many crumbs move: the worst case the
// insertion sort hands over to a merge sort for).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "core/bits/boolarray.h"
#include "core/hash/FileHash.h"
#include "i4min/time/i4_time.h"
#include "transfer/download/DLProgress.h"
#include "transfer/partial/GapList.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kSize = 4'294'967'295ull;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A download well under way: a tenth of the crumbs complete, some partly
// present, and weights from a dozen sources with random maps.
struct Scene {
    Scene() {
        i4_seed_random(12345);
        std::mt19937 rng(42);
        gaps.addRange(0, kSize);
        const uint32_t n = static_cast<uint32_t>(crumbCount(kSize));
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t start = i * kCrumbSize;
            const uint32_t roll = rng() % 10;
            if (roll == 0) gaps.fillRange(start, std::min(start + kCrumbSize, kSize));
            else if (roll < 4) gaps.fillRange(start, start + (rng() % kCrumbSize) / 2);
        }
        progress.init(gaps, kSize);
        for (int source = 0; source < 12; ++source) {
            boolarray map(n);
            for (uint32_t i = 0; i < n; ++i) map.set(i, rng() % 3 == 0);
            progress.changeWeight(&map, source % 2 == 0 ? 1 : 6);
        }
    }
    GapList gaps;
    DLProgress progress;
};

void run(benchmark::State& state, bool fullMap) {
    Scene scene;
    DLProgress& progress = scene.progress;
    const uint32_t n = progress.numCrumbs();
    const boolarray empty(n);
    boolarray offered(n);
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < n; ++i) offered.set(i, fullMap || rng() % 2 == 0);

    std::vector<uint32_t> shuffled = progress.order();
    std::vector<uint32_t> work;
    double systemSeconds = 0, referenceSeconds = 0;
    bool arriving = true;
    bool systemFirst = true;
    for (auto _ : state) {
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        work = shuffled;
        double mine = 0;
        auto system = [&] {
            const auto t = Clock::now();
            if (arriving) progress.changeCrumbs(&empty, &offered, 1);
            else progress.changeCrumbs(&offered, &empty, 1);
            mine = secondsSince(t);
            arriving = !arriving;
        };
        auto reference = [&] {
            const auto t = Clock::now();
            std::stable_sort(work.begin(), work.end(),
                             [&](uint32_t a, uint32_t b) { return progress.compareCrumbs(a, b) < 0; });
            referenceSeconds += secondsSince(t);
        };
        if (systemFirst) {
            system();
            reference();
        } else {
            reference();
            system();
        }
        systemFirst = !systemFirst;
        systemSeconds += mine;
        state.SetIterationTime(mine);
        benchmark::DoNotOptimize(work.data());
        benchmark::DoNotOptimize(progress.order().data());
    }
    // The order kept in place must be a sorted one.
    const std::vector<uint32_t>& order = progress.order();
    for (size_t k = 1; k < order.size(); ++k)
        if (progress.compareCrumbs(order[k - 1], order[k]) > 0) {
            state.SkipWithError("the kept order is not sorted");
            return;
        }
    state.counters["crumbs"] = n;
    state.counters["ratio"] = referenceSeconds / systemSeconds;
}

void BM_OrderAfterFullPartMap(benchmark::State& state) { run(state, true); }
void BM_OrderAfterHalfPartMap(benchmark::State& state) { run(state, false); }

}  // namespace

BENCHMARK(BM_OrderAfterFullPartMap)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(400);
BENCHMARK(BM_OrderAfterHalfPartMap)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(400);

BENCHMARK_MAIN();
