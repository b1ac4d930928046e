/*
 * Covers two hash tables that map a key to an entry listing several values, one with 128-bit keys
 * and one with 32-bit keys. Setting a value finds or creates the entry of its key, and removing
 * the last value by key deletes that entry. A visitor that rejects values also removes them, but
 * leaves the emptied entries in the table. The two tables differ in order: the 128-bit one lists
 * the newest value first, the other one last.
 */
#include "core/tables/HT128.h"
#include "core/tables/HT32.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Only the first and last byte are set, so two keys can agree in their leading bytes and still
// differ at the far end.
Hash128 key(uint8_t first, uint8_t last = 0) {
    Hash128 h;
    h[0] = first;
    h[15] = last;
    return h;
}

// A null entry gives an empty list, just as an entry without values does. Tests that must tell the
// two apart check find against nullptr themselves.
std::vector<int*> values(LL* entry) {
    std::vector<int*> out;
    if (entry == nullptr) return out;
    LLIterator it(entry);
    while (it.hasNext()) out.push_back(static_cast<int*>(it.next()));
    return out;
}

// Rejects every value, counting the visits.
struct RejectAll : ElementFunctor {
    int visits = 0;
    // Returning false makes forEach drop the value it has just shown.
    bool visit(void*, void*) override {
        ++visits;
        return false;
    }
};

// Rejects the values listed in the argument (a std::vector<int*>).
struct RejectListed : ElementFunctor {
    // The second parameter is the pointer that was given to forEach, passed on unchanged.
    bool visit(void* value, void* argument) override {
        for (int* v : *static_cast<std::vector<int*>*>(argument))
            if (v == value) return false;
        return true;
    }
};

// An entry that counts its deletions, to see the table delete its entries.
int gDeletedEntries = 0;
// The table makes its entries by calling newNode on the prototype it was given. Without this
// override they would be plain entries and their deletion would not be counted.
struct CountingEntry : HT128_InnerList {
    ~CountingEntry() override { ++gDeletedEntries; }
    HT128_InnerList* newNode() const override { return new CountingEntry(); }
};

}  // namespace

TEST(HT128, TwoValuesUnderOneKeyShareAnEntryNewestFirst) {
    HT128 table(7);
    // The values are addresses of local variables here and throughout, so the table must not
    // delete them when it drops an entry.
    int a = 1, b = 2;
    HT128_InnerList* first = table.set(key(1), &a);
    HT128_InnerList* second = table.set(key(1), &b);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first->key.equals(key(1)));
    EXPECT_EQ(values(table.find(key(1))), (std::vector<int*>{&b, &a}));
    EXPECT_EQ(table.count(), 2u);
}

TEST(HT128, KeysEqualInTheirFirstFourBytesStayDistinct) {
    HT128 table(7);
    int a = 1, b = 2;
    table.set(key(9, 1), &a);
    table.set(key(9, 2), &b);
    EXPECT_EQ(values(table.find(key(9, 1))), std::vector<int*>{&a});
    EXPECT_EQ(values(table.find(key(9, 2))), std::vector<int*>{&b});
    EXPECT_EQ(table.find(key(9, 3)), nullptr);
}

TEST(HT128, CountsValuesNotKeys) {
    HT128 table(1033);
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(table.find(key(1)), nullptr);
    int v[4];
    table.set(key(1), &v[0]);
    table.set(key(1), &v[1]);
    table.set(key(1), &v[2]);
    table.set(key(2), &v[3]);
    EXPECT_EQ(table.count(), 4u);
}

TEST(HT128, RemovingTheLastValueDeletesTheEntry) {
    // The counter is global, so it is reset before the table exists.
    gDeletedEntries = 0;
    {
        // The table takes ownership of the prototype and deletes it at the end of the block. The
        // total is then 5: one entry emptied by remove, one dropped by removeKey, two left over,
        // and the prototype.
        HT128 table(3, new CountingEntry());
        int a = 1, b = 2;
        table.set(key(4), &a);
        table.set(key(4), &b);
        table.remove(key(4), &a);
        EXPECT_EQ(values(table.find(key(4))), std::vector<int*>{&b});
        table.remove(key(5), &b);  // a missing key does nothing
        table.remove(key(4), &b);
        EXPECT_EQ(table.find(key(4)), nullptr);
        EXPECT_EQ(gDeletedEntries, 1);

        table.set(key(6), &a);
        table.removeKey(key(6));
        EXPECT_EQ(table.find(key(6)), nullptr);
        EXPECT_EQ(gDeletedEntries, 2);

        table.set(key(7), &a);
        table.set(key(8), &b);
    }
    // The two entries left and the prototype go with the table.
    EXPECT_EQ(gDeletedEntries, 5);
}

TEST(HT128, ForEachRemovesRejectedValuesAndLeavesEmptiedEntries) {
    HT128 table(2);
    int v[5];
    // Key 0 gets v[0] and v[3], key 1 gets v[1] and v[4], and key 2 gets v[2]. Rejecting v[0] and
    // v[4] leaves one value under each key.
    for (int i = 0; i < 5; ++i) table.set(key(static_cast<uint8_t>(i % 3)), &v[i]);

    std::vector<int*> rejected{&v[0], &v[4]};
    RejectListed some;
    table.forEach(&some, &rejected);
    EXPECT_EQ(table.count(), 3u);
    EXPECT_EQ(values(table.find(key(0))), std::vector<int*>{&v[3]});
    EXPECT_EQ(values(table.find(key(1))), std::vector<int*>{&v[1]});

    RejectAll all;
    table.forEach(&all, nullptr);
    // Three visits for three values: removing a value during the walk neither skips the next one
    // nor shows one twice.
    EXPECT_EQ(all.visits, 3);
    EXPECT_EQ(table.count(), 0u);
    for (uint8_t k = 0; k < 3; ++k) {
        // The entries are still found, now without values, whereas removing the last value through
        // remove makes find return null.
        ASSERT_NE(table.find(key(k)), nullptr) << int(k);
        EXPECT_EQ(table.find(key(k))->count(), 0u);
    }
}

TEST(HT128, ABucketCountOfZeroIsTakenAsOne) {
    HT128 table(0);
    EXPECT_EQ(table.bucketCount(), 1u);
    int a = 1;
    table.set(key(200), &a);
    EXPECT_EQ(table.count(), 1u);
}

TEST(HT32, TwoValuesUnderOneKeyShareAnEntryNewestLast) {
    HT32 table(5);
    int a = 1, b = 2, c = 3;
    table.set(12, &a);
    table.set(12, &b);
    table.set(17, &c);  // same bucket as 12
    EXPECT_EQ(values(table.find(12)), (std::vector<int*>{&a, &b}));
    EXPECT_EQ(values(table.find(17)), std::vector<int*>{&c});
    // 22 leaves the remainder 2 when divided by 5, as 12 and 17 do, so the search meets their
    // entries and has to compare the full key.
    EXPECT_EQ(table.find(22), nullptr);
    EXPECT_EQ(table.count(), 3u);
}

TEST(HT32, RemovalAndRejectingVisitor) {
    HT32 table(5);
    int a = 1, b = 2, c = 3;
    table.set(1, &a);
    table.set(1, &b);
    table.set(2, &c);
    table.remove(1, &a);
    table.remove(1, &b);
    EXPECT_EQ(table.find(1), nullptr);
    table.removeKey(99);  // nothing
    RejectAll all;
    table.forEach(&all, nullptr);
    EXPECT_EQ(table.count(), 0u);
    // Key 1 lost its entry through remove, but key 2 was emptied by the visitor, so its entry
    // stays until removeKey takes it out.
    ASSERT_NE(table.find(2), nullptr);
    EXPECT_EQ(table.find(2)->count(), 0u);
    table.removeKey(2);
    EXPECT_EQ(table.find(2), nullptr);
}
