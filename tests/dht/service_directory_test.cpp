// The directory of stored entries: the merge rule, searches with next and
// total, expiry, and the bounds that keep a flood of publications in check.
#include "dht/directory/ServiceDirectory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ProtocolTestNode.h"
#include "core/lists/LL.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "core/records/TagIdTable.h"
#include "dht/directory/ServiceSearch.h"
#include "share/search/SearchNode.h"

using namespace dhttest;

namespace {

constexpr int64_t kNow = 1700000000;

Hash128 key(uint32_t n)
{
    Hash128 id;
    id[0] = 0x5A;
    id[1] = uint8_t(n);
    id[2] = uint8_t(n >> 8);
    id[3] = uint8_t(n >> 16);
    return id;
}

Service* entry(uint32_t k, uint32_t d, std::optional<uint32_t> availability = std::nullopt,
               const char* name = nullptr)
{
    auto* s = new Service();
    s->serviceId = key(k);
    s->descId = key(d);
    s->descId[15] = 0xDD;
    if (availability) s->setOrAddTagById(TAGID_AVAILABILITY, &*availability);
    if (name) s->setOrAddTagById(TAGID_NAME, name);
    return s;
}

std::optional<uint32_t> availabilityOf(const Service* s)
{
    uint32_t v = 0;
    if (!s->getTagU32(specialTagName(TAGID_AVAILABILITY), v)) return std::nullopt;
    return v;
}

}  // namespace

TEST(ServiceDirectory, StoringAgainMergesAvailability)
{
    struct Case {
        std::optional<uint32_t> stored, incoming, kept;
    } cases[] = {
        {10, 20, 15},
        {std::nullopt, 20, 10},  // the absent stored value counts as 0
        {10, std::nullopt, 10},  // only the stored entry has it: it carries over
        {std::nullopt, std::nullopt, std::nullopt},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},  // no overflow
        {3, 4, 3},                             // integer division
    };
    for (const Case& c : cases) {
        ServiceDirectory directory;
        EXPECT_EQ(1u, directory.add(entry(1, 1, c.stored, "old"), kNow));
        EXPECT_EQ(1u, directory.add(entry(1, 1, c.incoming, "new"), kNow + 5));
        LL out;
        uint32_t next = 0;
        ServiceSearch search(key(1));
        ASSERT_EQ(1u, directory.search(search, next, out));
        auto* kept = static_cast<Service*>(out.getAt(0));
        EXPECT_EQ(c.kept, availabilityOf(kept));
        char name[16];
        EXPECT_STREQ("new", kept->getTagTextById(TAGID_NAME, name, sizeof name));
        EXPECT_EQ(kNow + 5, kept->publishTime);
        EXPECT_EQ(2, directory.storeCount());  // merges count as stores
        EXPECT_EQ(1u, directory.entries());
    }
}

TEST(ServiceDirectory, NextAndTotalOfSearches)
{
    struct Case {
        uint32_t stored;
        uint16_t start, count;
        uint32_t returned, next, total;
    } cases[] = {
        {150, 0, 100, 100, 99, 150},   // the limit reached: next is the last index taken
        {40, 0, 100, 40, 40, 40},
        {150, 0, 500, 100, 99, 150},   // never more than 100
        {100, 0, 100, 100, 99, 100},   // limit reached on the last entry: next still differs
        {150, 100, 100, 50, 150, 150},
        {150, 120, 10, 10, 129, 150},
        {10, 50, 100, 0, 50, 50},      // start past the end: total is the start
        {10, 0, 0, 0, 10, 10},         // nothing asked, nothing more to give
    };
    for (const Case& c : cases) {
        ServiceDirectory directory;
        for (uint32_t i = 0; i < c.stored; ++i) directory.add(entry(7, i), kNow);
        ServiceSearch search(key(7));
        search.start = c.start;
        search.count = c.count;
        LL out;
        uint32_t next = 12345;
        EXPECT_EQ(c.total, directory.search(search, next, out)) << c.stored << "/" << c.start << "/" << c.count;
        EXPECT_EQ(c.next, next) << c.stored << "/" << c.start << "/" << c.count;
        EXPECT_EQ(c.returned, out.count()) << c.stored << "/" << c.start << "/" << c.count;
    }
    ServiceDirectory empty;
    LL out;
    uint32_t next = 9;
    EXPECT_EQ(0u, empty.search(ServiceSearch(key(7)), next, out));
    EXPECT_EQ(0u, next);
}

TEST(ServiceDirectory, SearchesFilterByTheExpressionInArrivalOrder)
{
    ServiceDirectory directory;
    const char* names[] = {"live at pompeii", "studio", "live in paris", "demo"};
    for (uint32_t i = 0; i < 4; ++i) directory.add(entry(3, i, std::nullopt, names[i]), kNow);
    ServiceSearch search(key(3));
    search.setRoot(new SN_FindStr("live"));
    LL out;
    uint32_t next = 0;
    EXPECT_EQ(4u, directory.search(search, next, out));
    ASSERT_EQ(2u, out.count());
    EXPECT_EQ(key(0)[1], static_cast<Service*>(out.getAt(0))->descId[1]);
    EXPECT_EQ(key(2)[1], static_cast<Service*>(out.getAt(1))->descId[1]);
    EXPECT_EQ(4u, next);
}

TEST(ServiceDirectory, ExpiryDropsEntriesOlderThanSixHoursAndTheirEmptyKeys)
{
    ServiceDirectory directory;
    directory.add(entry(1, 1), kNow - 21601);
    directory.add(entry(1, 2), kNow - 21600);
    directory.add(entry(2, 1), kNow - 30000);
    EXPECT_EQ(3, directory.storeCount());
    directory.expire(kNow, ServiceDirectory::kMaxAgeSeconds);
    EXPECT_EQ(1u, directory.entries());
    EXPECT_EQ(1, directory.storeCount());
    EXPECT_EQ(1u, directory.countFor(key(1)));
    EXPECT_EQ(nullptr, directory.table().find(key(2)));  // the emptied key is gone
    EXPECT_EQ(1u, directory.table().count());

    // A store refreshes the time.
    directory.add(entry(1, 2), kNow + 10);
    directory.expire(kNow + 21605, ServiceDirectory::kMaxAgeSeconds);
    EXPECT_EQ(1u, directory.countFor(key(1)));
}

TEST(ServiceDirectory, TellsItsListenerTheStoreCountOnEveryStoreAndExpiry)
{
    ServiceDirectory directory(2, 10);
    std::vector<int32_t> told;
    directory.setCountListener([&](int32_t count) { told.push_back(count); });
    directory.add(entry(1, 1), kNow - 30000);
    directory.add(entry(1, 2), kNow);
    directory.add(entry(1, 2), kNow);  // a merge is a store too
    directory.add(entry(1, 3), kNow);  // refused by the per-key bound: no store
    EXPECT_EQ(told, (std::vector<int32_t>{1, 2, 3}));
    directory.expire(kNow, ServiceDirectory::kMaxAgeSeconds);
    directory.expire(kNow, ServiceDirectory::kMaxAgeSeconds);  // nothing expires: told all the same
    EXPECT_EQ(told, (std::vector<int32_t>{1, 2, 3, 2, 2}));
}

TEST(ServiceDirectory, BoundsPerKeyAndInTotalRefuseOnlyNewEntries)
{
    ServiceDirectory directory(300, 500);
    for (uint32_t i = 0; i < 299; ++i) directory.add(entry(1, i), kNow);
    EXPECT_EQ(300u, directory.add(entry(1, 299), kNow));
    EXPECT_EQ(300u, directory.add(entry(1, 300), kNow));      // refused: the count stays
    EXPECT_EQ(300u, directory.add(entry(1, 5, 9), kNow + 1));  // a known entry still merges
    EXPECT_EQ(std::optional<uint32_t>(4), availabilityOf([&] {
                  LL out;
                  uint32_t next;
                  ServiceSearch s(key(1));
                  s.start = 5;
                  s.count = 1;
                  directory.search(s, next, out);
                  return static_cast<Service*>(out.getAt(0));
              }()));

    for (uint32_t k = 2; k < 300; ++k) directory.add(entry(k, 1), kNow);
    EXPECT_EQ(500u, directory.entries());
    EXPECT_EQ(0u, directory.add(entry(1000, 1), kNow));  // a new key when full
    EXPECT_EQ(1u, directory.add(entry(150, 2), kNow));   // a new entry under a known key
    EXPECT_EQ(0u, directory.countFor(key(250)));        // never stored: the total was reached
    EXPECT_EQ(500u, directory.entries());
    EXPECT_EQ(500u, directory.table().count());
}

TEST(ServiceDirectory, LargeEntriesStopAtTheByteBoundAndCannotGrowPastIt)
{
    const std::string big(2000, 'x');
    ServiceDirectory directory(1000, 200000, 1 << 20);
    uint32_t stored = 0;
    for (uint32_t i = 0; i < 2000; ++i)
        if (directory.add(entry(i, 1, std::nullopt, big.c_str()), kNow) == 1) ++stored;
    EXPECT_LE(directory.bytes(), uint64_t(1) << 20);
    EXPECT_GT(directory.bytes(), (uint64_t(1) << 20) - 3000);
    EXPECT_EQ(stored, directory.entries());
    EXPECT_LT(stored, 2000u);

    // Small entries already stored cannot be swapped for large ones either.
    ServiceDirectory small(1000, 200000, 6100);  // 20 small entries take 5980
    for (uint32_t i = 0; i < 20; ++i) small.add(entry(i, 1, std::nullopt, "n"), kNow);
    const uint64_t before = small.bytes();
    small.add(entry(0, 1, std::nullopt, big.c_str()), kNow);
    EXPECT_EQ(before, small.bytes());
    char name[8];
    LL out;
    uint32_t next;
    small.search(ServiceSearch(key(0)), next, out);
    ASSERT_EQ(1u, out.count());
    EXPECT_STREQ("n", static_cast<Service*>(out.getAt(0))->getTagTextById(TAGID_NAME, name, sizeof name));

    // Expiry gives the bytes back.
    small.expire(kNow + 30000, ServiceDirectory::kMaxAgeSeconds);
    EXPECT_EQ(0u, small.bytes());
}
