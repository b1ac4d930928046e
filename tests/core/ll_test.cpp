/*
 * Exercises the pointer list LL, its iterator, its sorting and the locking variant LLsafe.
 * Elements are mostly addresses into one static array, so identity decides what is equal, while
 * the walk in values() turns a list into plain numbers for comparison. Many tests append once more
 * after a change, because a wrong tail shows only at the next append. The last test runs writers
 * and a walker in parallel and relies on the walker holding the list's lock for its whole walk.
 */
#include "core/lists/LL.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "i4min/time/i4_time.h"

namespace {

// Elements are the addresses of these values; a test compares lists by value.
int v[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// Gives the same pointer for the same number, which is what lets contains, remove and addUnique
// find an element again. i must lie in 0 to 9.
void* e(int i)
{
    return &v[i];
}

// Walks with its own iterator from the head, so it does not disturb an iterator the test is using.
// It dereferences each element, so the list may hold only addresses of ints.
std::vector<int> values(LL& list)
{
    std::vector<int> out;
    LLIterator it(list);
    while (it.hasNext())
        out.push_back(*static_cast<int*>(it.next()));
    return out;
}

void fill(LL& list, std::initializer_list<int> items)
{
    for (int i : items)
        list.append(e(i));
}

// The comparator contract: same pointer or null first is never less; null
// sorts last; ties by pointer value.
bool byValue(void* a, void* b)
{
    // Answering false for an element against itself, and for null against null, keeps the order
    // strict.
    if (a == b || !a)
        return false;
    if (!b)
        return true;
    return *static_cast<int*>(a) < *static_cast<int*>(b);
}

}  // namespace

TEST(LL, NullElementsAreNeverStored)
{
    LL list;
    list.append(nullptr);
    list.prepend(nullptr);
    list.insertAt(0, nullptr);
    list.setAt(0, nullptr);
    EXPECT_FALSE(list.addUnique(nullptr));
    EXPECT_FALSE(list.contains(nullptr));
    EXPECT_FALSE(list.remove(nullptr));
    // The count is checked ahead of the walk, because values() would dereference a stored null.
    EXPECT_EQ(0u, list.count());
    EXPECT_TRUE(values(list).empty());
}

TEST(LL, InsertionOperationsPlaceElementsWhereExpected)
{
    struct Case
    {
        const char* what;
        std::vector<int> start;
        // A plain function pointer is enough because the lambdas capture nothing; each works only
        // on the list it is handed.
        void (*op)(LL&);
        std::vector<int> expected;
    };
    // The cases that start empty append after the first insertion, which works only if that
    // insertion set the tail along with the head. Appending a list to itself must stop at the old
    // end: {1, 2} becomes {1, 2, 1, 2} rather than growing without end.
    const Case cases[] = {
        {"append", {1, 2}, [](LL& l) { l.append(e(3)); }, {1, 2, 3}},
        {"prepend", {1, 2}, [](LL& l) { l.prepend(e(0)); }, {0, 1, 2}},
        {"prepend into empty, then append", {},
         [](LL& l) { l.prepend(e(1)); l.append(e(2)); }, {1, 2}},
        {"insertAt 0 of empty is head and tail", {},
         [](LL& l) { l.insertAt(0, e(5)); l.append(e(6)); }, {5, 6}},
        {"insertAt middle", {1, 3}, [](LL& l) { l.insertAt(1, e(2)); }, {1, 2, 3}},
        {"insertAt count appends", {1, 2}, [](LL& l) { l.insertAt(2, e(3)); }, {1, 2, 3}},
        {"insertAt past the end appends", {1, 2}, [](LL& l) { l.insertAt(5, e(3)); }, {1, 2, 3}},
        {"setAt replaces", {1, 2, 3}, [](LL& l) { l.setAt(1, e(9)); }, {1, 9, 3}},
        {"setAt past the end appends", {1, 2, 3}, [](LL& l) { l.setAt(7, e(4)); }, {1, 2, 3, 4}},
        {"addUnique skips present", {1, 2},
         [](LL& l) { EXPECT_FALSE(l.addUnique(e(1))); EXPECT_TRUE(l.addUnique(e(3))); }, {1, 2, 3}},
        {"appendAll keeps order", {1},
         [](LL& l) { LL other; fill(other, {2, 3}); l.appendAll(&other); l.appendAll(nullptr); },
         {1, 2, 3}},
        {"appendAll of itself doubles once", {1, 2}, [](LL& l) { l.appendAll(&l); }, {1, 2, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LL list;
        for (int i : c.start)
            list.append(e(i));
        c.op(list);
        EXPECT_EQ(c.expected, values(list));
        // The count is compared apart from the walk, so a counter that drifts from the linked
        // elements is noticed.
        EXPECT_EQ(c.expected.size(), list.count());
    }
}

TEST(LL, RemovingTheLastElementMovesTheTailBack)
{
    struct Case
    {
        const char* what;
        void (*removeLast)(LL&);
    };
    // Each case takes 3 out of {1, 2, 3} by a different route, and all must leave the same state.
    const Case cases[] = {
        {"remove", [](LL& l) { EXPECT_TRUE(l.remove(e(3))); }},
        {"removeAt", [](LL& l) { EXPECT_EQ(e(3), l.removeAt(2)); }},
        {"iterator at the tail", [](LL& l) {
             LLIterator it(l);
             // Three steps from before the head make 3, the tail, the current element.
             it.skip(3);
             it.removeCurrent();
         }},
        {"iterator", [](LL& l) {
             LLIterator it(l);
             while (it.hasNext())
                 if (it.next() == e(3))
                     it.removeCurrent();
         }},
        {"removeAll", [](LL& l) { LL gone; gone.append(e(3)); l.removeAll(&gone); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LL list;
        fill(list, {1, 2, 3});
        c.removeLast(list);
        // This append is the real check: with a stale tail, 4 would be linked behind the removed
        // element and the walk would end after 2.
        list.append(e(4));
        EXPECT_EQ((std::vector<int>{1, 2, 4}), values(list));
        EXPECT_EQ(e(4), list.getAt(2));
        EXPECT_EQ(3u, list.count());
    }
}

TEST(LL, IndexedAccessOutsideTheListAnswersNull)
{
    LL list;
    fill(list, {1, 2, 3});
    EXPECT_EQ(nullptr, list.getAt(-1));
    EXPECT_EQ(nullptr, list.getAt(3));
    EXPECT_EQ(e(3), list.getAt(2));
    // Unlike insertAt and setAt, which append for an index past the end, removeAt does nothing
    // there.
    EXPECT_EQ(nullptr, list.removeAt(3));
    EXPECT_EQ(nullptr, list.removeAt(-1));
    EXPECT_EQ(3u, list.count());
    EXPECT_EQ(e(1), list.removeAt(0));  // pops the head
    EXPECT_EQ((std::vector<int>{2, 3}), values(list));

    // removeAfterNode(null) unlinks the head; with nothing left it answers null.
    EXPECT_NE(nullptr, list.removeAfterNode(nullptr));
    // The list held 2 and 3, so this second call takes the last element and the third finds none.
    EXPECT_NE(nullptr, list.removeAfterNode(nullptr));
    EXPECT_EQ(nullptr, list.removeAfterNode(nullptr));
    EXPECT_EQ(0u, list.count());
    // Works only if emptying the list through removeAfterNode also reset the tail.
    list.append(e(4));
    EXPECT_EQ((std::vector<int>{4}), values(list));
}

TEST(LL, RemoveTakesOnlyTheFirstOccurrence)
{
    LL list;
    fill(list, {1, 2, 1, 3});
    EXPECT_TRUE(list.remove(e(1)));
    EXPECT_EQ((std::vector<int>{2, 1, 3}), values(list));
    LL gone;
    fill(gone, {1, 9});
    // The 9 is not in the list and is passed over; the 1 takes out the copy that the single remove
    // left behind.
    list.removeAll(&gone);
    EXPECT_EQ((std::vector<int>{2, 3}), values(list));
    EXPECT_FALSE(list.remove(e(9)));
}

TEST(LL, ClearAndCopyShareElementsWithoutOwningThem)
{
    LL list;
    fill(list, {1, 2, 3});
    LL copy(list);
    // The copy has links of its own, so clearing the original must leave it whole.
    list.clear();
    EXPECT_EQ(0u, list.count());
    EXPECT_TRUE(values(list).empty());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), values(copy));
    list.append(e(7));  // the cleared list is usable again
    EXPECT_EQ((std::vector<int>{7}), values(list));
    // Here the list being read is the one that shrinks, and still no element may be left over.
    copy.removeAll(&copy);
    EXPECT_EQ(0u, copy.count());
}

TEST(LLIterator, RemovingEveryElementDuringAWalkEmptiesTheList)
{
    LL list;
    fill(list, {1, 2, 3, 4});
    LLIterator it(list);
    std::vector<int> seen;
    while (it.hasNext()) {
        seen.push_back(*static_cast<int*>(it.next()));
        it.removeCurrent();
        it.removeCurrent();  // a second call before next() does nothing
    }
    // Seeing all four values shows that removing the current element does not make the following
    // next() skip one.
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), seen);
    EXPECT_EQ(0u, list.count());
    list.append(e(5));
    EXPECT_EQ((std::vector<int>{5}), values(list));
}

TEST(LLIterator, RemoveCurrentBeforeTheFirstStepAndNextPastTheEndChangeNothing)
{
    LL list;
    fill(list, {1, 2});
    LLIterator it(list);
    it.removeCurrent();
    EXPECT_EQ(2u, list.count());
    EXPECT_EQ(e(1), it.next());
    EXPECT_EQ(e(2), it.next());
    EXPECT_FALSE(it.hasNext());
    EXPECT_EQ(nullptr, it.next());  // does not wrap round to the head
    // The failed next() left 2 as the current element, so 2 is what goes.
    it.removeCurrent();             // still removes the last element returned
    EXPECT_EQ((std::vector<int>{1}), values(list));
    it.rewind();
    EXPECT_EQ(e(1), it.next());

    // An iterator without a list must answer every call harmlessly instead of following a null
    // list.
    LLIterator detached;
    EXPECT_FALSE(detached.hasNext());
    EXPECT_EQ(nullptr, detached.next());
    detached.removeCurrent();
}

TEST(LLIterator, SkipReplaceAndInsertWorkAroundTheCurrentElement)
{
    LL list;
    fill(list, {1, 2, 3});
    LLIterator it(list);
    EXPECT_EQ(nullptr, it.replaceCurrent(e(9)));  // no current element yet
    it.skip(2);
    // The answer is the element that was replaced. The null in the next call is refused, so 5
    // stays in place.
    EXPECT_EQ(e(2), it.replaceCurrent(e(5)));
    EXPECT_EQ(nullptr, it.replaceCurrent(nullptr));
    it.insertAfterCurrent(e(6));
    // Both insertions leave 5 current: 6 goes behind it and 4 in front, giving 1, 4, 5, 6, 3, and
    // next() goes on with 6.
    it.insertBeforeCurrent(e(4));
    EXPECT_EQ(e(6), it.next());
    EXPECT_EQ(e(3), it.next());
    // 3 was already the last element, so the skip stops there and 3 stays current for the removal
    // below.
    it.skip(10);
    EXPECT_FALSE(it.hasNext());
    EXPECT_EQ((std::vector<int>{1, 4, 5, 6, 3}), values(list));
    EXPECT_EQ(5u, list.count());

    it.removeCurrent();      // removes 3, the tail
    // With its current element gone, the iterator still knows its place: 7 goes where 3 was,
    // behind 6, and becomes the tail that the next append builds on.
    it.insertAfterCurrent(e(7));
    EXPECT_EQ((std::vector<int>{1, 4, 5, 6, 7}), values(list));
    list.append(e(8));
    EXPECT_EQ(e(8), list.getAt(5));
}

TEST(LLSort, SortsByKeyThroughFunctionAndFunctor)
{
    struct ByValue : LLSortFuntor
    {
        bool less(void* a, void* b) override { return byValue(a, b); }
    } functor;

    const std::vector<std::vector<int>> inputs = {
        {}, {4}, {3, 1, 2}, {1, 2, 3}, {3, 2, 1}, {5, 0, 9, 3, 7, 1, 8, 2, 6, 4},
    };
    for (const auto& input : inputs) {
        std::vector<int> expected = input;
        std::sort(expected.begin(), expected.end());

        // Sorting works in place, so each of the two entry points gets its own list with the same
        // input.
        LL byFunction, byFunctor;
        for (int i : input) {
            byFunction.append(e(i));
            byFunctor.append(e(i));
        }
        byFunction.sortBy(byValue);
        byFunctor.sort(&functor);
        EXPECT_EQ(expected, values(byFunction));
        EXPECT_EQ(expected, values(byFunctor));

        // The tail is right after sorting.
        byFunction.append(e(9));
        // The index equals the input's size because 9 was just added behind it: after three sorted
        // elements it must stand at index 3.
        EXPECT_EQ(e(9), byFunction.getAt(static_cast<int64_t>(input.size())));
    }

    LL unchanged;
    fill(unchanged, {2, 1});
    // Without a comparator the order must stay as it was.
    unchanged.sort(nullptr);
    unchanged.sortBy(nullptr);
    EXPECT_EQ((std::vector<int>{2, 1}), values(unchanged));
}

TEST(LLSort, TiedKeysTakeThePlaceTheInsertionRuleGives)
{
    // Keys: a=1, b=0, c=1. c is not less than b and goes in front of the
    // first element after b that is not less than it: a. So c ends before a.
    int a = 1, b = 0, c = 1;
    LL list;
    list.append(&a);
    list.append(&b);
    list.append(&c);
    // The conditions run from left to right, so neither pointer is dereferenced when it is null.
    list.sortBy([](void* x, void* y) {
        return x != y && x && (!y || *static_cast<int*>(x) < *static_cast<int*>(y));
    });
    std::vector<void*> order;
    LLIterator it(list);
    while (it.hasNext())
        order.push_back(it.next());
    // Pointers are compared here, since a and c hold the same value and their order would not show
    // in the numbers.
    EXPECT_EQ((std::vector<void*>{&b, &c, &a}), order);
}

TEST(LLSort, ComparatorThatAlwaysAnswersTrueCannotBreakTheList)
{
    LL list;
    fill(list, {3, 1, 2});
    // This comparator claims both x before y and y before x. No order can be expected from it, so
    // only the set of elements and the count are checked.
    list.sortBy([](void*, void*) { return true; });
    std::vector<int> got = values(list);
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), got);
    EXPECT_EQ(3u, list.count());
}

TEST(LL, ShuffleKeepsExactlyTheSameElements)
{
    i4_seed_random(7);
    LL list;
    fill(list, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    bool moved = false;
    for (int round = 0; round < 5; round++) {
        list.shuffle();
        std::vector<int> got = values(list);
        // A shuffle may by chance return the starting order, so it is enough that one of the five
        // rounds differs.
        moved = moved || got != std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        std::sort(got.begin(), got.end());
        EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), got);
        EXPECT_EQ(10u, list.count());
    }
    EXPECT_TRUE(moved);
}

TEST(LLsafe, BehavesLikeTheListThroughItsOverrides)
{
    LLsafe list;
    // Calls through the base reference reach the LLsafe versions only where the methods are
    // virtual.
    LL& base = list;
    fill(base, {3, 1, 2});
    EXPECT_TRUE(base.addUnique(e(4)));
    base.insertAt(0, e(0));
    // The list has five elements by now, so index 9 lies past the end and 5 is appended.
    base.setAt(9, e(5));
    EXPECT_EQ((std::vector<int>{0, 3, 1, 2, 4, 5}), values(base));
    base.sortBy(byValue);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), values(base));
    EXPECT_EQ(e(0), base.removeAt(0));
    EXPECT_TRUE(base.remove(e(5)));
    EXPECT_TRUE(base.contains(e(3)));
    EXPECT_EQ(e(2), base.getAt(1));

    // removeCurrent goes through the locked removeAfterNode.
    LLIterator it(base);
    while (it.hasNext())
        if (it.next() == e(2))
            it.removeCurrent();
    EXPECT_EQ((std::vector<int>{1, 3, 4}), values(base));
    base.clear();
    EXPECT_EQ(0u, base.count());
}

TEST(LLsafe, ConcurrentWritersLoseNothingAndAHeldLockKeepsAWalkWhole)
{
    LLsafe list;
    // Only the addresses matter, and they are distinct; the values all stay zero.
    static int items[4][500];
    std::atomic<bool> stop{false};

    std::vector<std::thread> writers;
    for (auto& row : items)
        writers.emplace_back([&list, &row] {
            // Each thread works on its own row, so the threads compete for the list but never for
            // the same element. The captured row refers to the static array and stays valid after
            // the loop has moved on.
            for (int& item : row) {
                list.append(&item);
                list.addUnique(&item);  // already there: no second copy
            }
            for (int i = 0; i < 500; i += 2)
                list.remove(&row[i]);
        });

    // A walker holding the lock sees a list whose count matches its walk.
    std::thread walker([&] {
        while (!stop) {
            // Taken before the iterator is made and held past count(), so no writer can change the
            // list between the walk and the comparison.
            list.lock();
            uint32_t walked = 0;
            LLIterator it(list);
            while (it.hasNext()) {
                it.next();
                walked++;
            }
            EXPECT_EQ(list.count(), walked);
            list.unlock();
        }
    });

    for (auto& w : writers)
        w.join();
    // Set only after the writers have ended, so the walker keeps checking for as long as they
    // change the list.
    stop = true;
    walker.join();

    // Each of the four rows adds 500 elements and removes the 250 with even indexes, which leaves
    // 1000.
    EXPECT_EQ(4u * 250u, list.count());
    for (auto& row : items)
        for (int i = 0; i < 500; i++)
            EXPECT_EQ(i % 2 == 1, list.contains(&row[i]));
}
