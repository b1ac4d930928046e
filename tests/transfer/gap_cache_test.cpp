// A download's gap cache: a copy of the partial file's gaps taken on
// refresh, in list order; its arrays are made anew only when the number of
// gaps changed, and a gap past the end gives nothing.
#include "transfer/download/GapCache.h"

#include <gtest/gtest.h>

#include <vector>

#include "DLPoolFixture.h"
#include "PartialTestKit.h"
#include "transfer/download/Download.h"
#include "transfer/partial/PartialFile.h"

using namespace partialkit;

namespace {

std::vector<Gap> cached(const GapCache& cache) {
    std::vector<Gap> out;
    for (uint32_t i = 0; i < cache.count(); ++i) {
        Gap g;
        EXPECT_TRUE(cache.gap(i, g.start, g.end));
        out.push_back(g);
    }
    return out;
}

TEST(GapCache, EachRefreshCopiesTheGapsAndAllocatesOnlyWhenTheirNumberChanged) {
    struct Case {
        const char* what;
        std::vector<Gap> gaps;
        uint32_t allocations;  // after this refresh
    } cases[] = {
        {"empty stays empty", {}, 0},
        {"one gap", {{0, 1000}}, 1},
        {"same number, new bounds", {{200, 1000}}, 1},
        {"the list order is kept", {{700, 1000}, {200, 300}}, 2},
        {"same number again, both new", {{800, 1000}, {250, 300}}, 2},
        {"fewer", {{800, 1000}}, 3},
        {"none left", {}, 4},
        {"64-bit offsets", {{uint64_t{5} << 32, (uint64_t{5} << 32) + 9}}, 5},
    };
    GapCache cache;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cache.refresh(c.gaps);
        EXPECT_EQ(cache.count(), c.gaps.size());
        EXPECT_EQ(cached(cache), c.gaps);
        EXPECT_EQ(cache.allocations(), c.allocations);
    }
}

TEST(GapCache, AGapPastTheEndLeavesItsOutputsAlone) {
    GapCache cache;
    cache.refresh({{10, 20}, {30, 40}});
    for (uint32_t i : {2u, 3u, UINT32_MAX}) {
        uint64_t start = 77, end = 88;
        EXPECT_FALSE(cache.gap(i, start, end)) << i;
        EXPECT_EQ(start, 77u);
        EXPECT_EQ(end, 88u);
    }
    cache.refresh({});
    uint64_t start = 77, end = 88;
    EXPECT_FALSE(cache.gap(0, start, end));
    EXPECT_EQ(start, 77u);
    EXPECT_EQ(end, 88u);
}

class DownloadGapCacheTest : public DLPoolFixture {};

TEST_F(DownloadGapCacheTest, TheCacheHoldsThePartialFilesGapsAsTheLastRefreshFoundThem) {
    const std::vector<unsigned char> data = makeData(3 * kCrumbSize + 1234, 5);
    Download* d = startOne(makeMeta("gaps.bin", data));
    PartialFile* partial = d->partialFile();
    ASSERT_NE(partial, nullptr);
    const uint64_t size = data.size();

    // Before the first refresh the cache is empty.
    EXPECT_EQ(d->gapCount(), 0u);
    uint32_t changes = d->changes();
    d->refreshGapCache();
    EXPECT_GT(d->changes(), changes);
    EXPECT_EQ(d->gapCount(), 1u);
    uint64_t start = 0, end = 0;
    ASSERT_TRUE(d->gap(0, start, end));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, size);

    // Bytes in the middle split the gap; the cache sees it only once
    // refreshed, and then in the gap list's own order.
    ASSERT_TRUE(partial->write(data.data() + 1000, 1000, 5000));
    EXPECT_EQ(d->gapCount(), 1u);
    changes = d->changes();
    d->refreshGapCache();
    EXPECT_GT(d->changes(), changes);
    const std::vector<Gap> now = partial->gaps();
    ASSERT_EQ(now.size(), 2u);
    ASSERT_EQ(d->gapCount(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(d->gap(i, start, end));
        EXPECT_EQ(Gap({start, end}), now[i]) << i;
    }

    // The head gap filled: one gap left, from 5000 to the end.
    ASSERT_TRUE(partial->write(data.data(), 0, 1000));
    d->refreshGapCache();
    ASSERT_EQ(d->gapCount(), 1u);
    ASSERT_TRUE(d->gap(0, start, end));
    EXPECT_EQ(start, 5000u);
    EXPECT_EQ(end, size);
    start = end = 9;
    EXPECT_FALSE(d->gap(1, start, end));
    EXPECT_EQ(start, 9u);
    EXPECT_EQ(end, 9u);
}

}  // namespace
