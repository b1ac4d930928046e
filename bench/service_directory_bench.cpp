// The directory of stored DHT entries holding 100,000 entries under 10,000
// keys (10 each, as many publishers store under a popular keyword):
// - heap per stored entry (counter "bytes_per_entry", the directory's own
//   structures, the entries and their tags), also as "cost_ratio" against a
//   budget of 1 KiB per entry (lower is better);
// - a search of every key (count 100, no expression: every entry of the key
//   handed out) against an HT128 lookup of the same keys in a table of the
//   same bucket count holding the same 100,000 values. Counter "ratio" =
//   the system's speed over the reference's (higher is
//   better; a search does more than find the key, so below 1).
// The two timed loops alternate inside every iteration.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ids/Hash128.h"
#include "core/lists/LL.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "core/records/TagIdTable.h"
#include "core/tables/HT128.h"
#include "dht/directory/ServiceDirectory.h"
#include "dht/directory/ServiceSearch.h"

namespace {

constexpr uint32_t kKeys = 10000;
constexpr uint32_t kPerKey = 10;
constexpr int64_t kNow = 1700000000;

Hash128 keyOf(uint32_t k)
{
    Hash128 id;
    uint32_t x = k * 2654435761u + 12345;
    for (int i = 0; i < 16; ++i) {
        x = x * 1103515245u + 12345;
        id[i] = uint8_t(x >> 16);
    }
    return id;
}

// A keyword entry as publishers send it: name, size, type, availability.
Service* makeEntry(uint32_t k, uint32_t d)
{
    auto* entry = new Service();
    entry->serviceId = keyOf(k);
    entry->descId = keyOf(1000000 + k * kPerKey + d);
    const std::string name = "Some Artist - Track " + std::to_string(k) + "-" + std::to_string(d) + ".mp3";
    entry->setOrAddTagById(TAGID_NAME, name.c_str());
    const uint32_t size = 4000000 + d;
    entry->setOrAddTagById(TAGID_SIZE, &size);
    entry->setOrAddTagById(TAGID_TYPE, "Audio");
    const uint32_t availability = 1 + d;
    entry->setOrAddTagById(TAGID_AVAILABILITY, &availability);
    return entry;
}

size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_ServiceDirectory(benchmark::State& state)
{
    const size_t before = heapInUse();
    auto* directory = new ServiceDirectory();
    for (uint32_t k = 0; k < kKeys; ++k)
        for (uint32_t d = 0; d < kPerKey; ++d) directory->add(makeEntry(k, d), kNow);
    const double perEntry = double(heapInUse() - before) / double(kKeys * kPerKey);

    // The reference: the same keys in a plain HT128 of the same bucket count.
    HT128 reference(ServiceDirectory::kBuckets);
    std::vector<int> values(kKeys * kPerKey);
    for (uint32_t k = 0; k < kKeys; ++k)
        for (uint32_t d = 0; d < kPerKey; ++d) reference.set(keyOf(k), &values[k * kPerKey + d]);

    std::vector<ServiceSearch*> searches;
    for (uint32_t k = 0; k < kKeys; ++k) searches.push_back(new ServiceSearch(keyOf(k)));

    double systemSeconds = 0;
    double referenceSeconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        uint64_t found = 0;
        for (uint32_t k = 0; k < kKeys; ++k) {
            HT128_InnerList* list = reference.find(keyOf(k));
            found += list != nullptr ? list->count() : 0;
        }
        benchmark::DoNotOptimize(found);
        auto t1 = std::chrono::steady_clock::now();
        uint64_t taken = 0;
        for (ServiceSearch* search : searches) {
            LL out;
            uint32_t next = 0;
            directory->search(*search, next, out);
            taken += out.count();
        }
        benchmark::DoNotOptimize(taken);
        auto t2 = std::chrono::steady_clock::now();
        if (taken != found) state.SkipWithError("search and lookup disagree");
        referenceSeconds += std::chrono::duration<double>(t1 - t0).count();
        systemSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["bytes_per_entry"] = perEntry;
    state.counters["cost_ratio"] = perEntry / 1024.0;
    state.counters["ratio"] = referenceSeconds / systemSeconds;
    state.counters["search_us_per_key"] = systemSeconds * 1e6 / (double(state.iterations()) * kKeys);
    state.counters["lookup_us_per_key"] = referenceSeconds * 1e6 / (double(state.iterations()) * kKeys);

    for (ServiceSearch* search : searches) search->release();
    delete directory;
}

BENCHMARK(BM_ServiceDirectory)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
