// The admin door's record of addresses, on a stepped clock: one address
// holds only its share of the places for connections that have not logged
// in, wrong logins slow their own address and no other, and the records stay
// bounded however many addresses guess.
#include "app/controller/AdminGate.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t kOwner = 0x0100007F;     // 127.0.0.1
constexpr uint32_t kStranger = 0x0200007F;  // 127.0.0.2

}  // namespace

TEST(AdminGate, OneAddressHoldsOnlyItsShareOfThePlaces)
{
    AdminGate gate;
    while (gate.hasPlaceFor(kStranger)) gate.placeTaken(kStranger);
    EXPECT_EQ(gate.placesOf(kStranger), AdminGate::kPlacesPerAddress);
    EXPECT_TRUE(gate.hasPlaceFor(kOwner));

    // Many addresses fill the door in all; a place freed is a place again.
    std::vector<uint32_t> others;
    for (uint32_t ip = 0x0300007F; gate.hasPlaceFor(ip); ip += 0x01000000) {
        gate.placeTaken(ip);
        others.push_back(ip);
    }
    EXPECT_EQ(gate.placesTaken(), AdminGate::kMaxPlaces);
    EXPECT_FALSE(gate.hasPlaceFor(kOwner));
    gate.placeFreed(others.back());
    EXPECT_TRUE(gate.hasPlaceFor(kOwner));
    gate.placeFreed(kStranger);
    EXPECT_EQ(gate.placesOf(kStranger), AdminGate::kPlacesPerAddress - 1);
    // Freeing what was never taken changes nothing.
    gate.placeFreed(0x0900000A);
    EXPECT_EQ(gate.placesTaken(), AdminGate::kMaxPlaces - 2);
}

TEST(AdminGate, EachWrongLoginDoublesItsAddresssWaitUpToTheLongest)
{
    struct Case {
        int refusals;
        int64_t wait;
    };
    const Case cases[] = {{0, 0}, {1, 500}, {2, 1000}, {3, 2000}, {6, 16000}, {7, 30000}, {40, 30000}};
    for (const Case& c : cases) {
        AdminGate gate;
        for (int i = 0; i < c.refusals; ++i) gate.loginRefused(kStranger);
        EXPECT_EQ(gate.waitBefore(kStranger), c.wait) << c.refusals << " refusals";
        EXPECT_EQ(gate.waitBefore(kOwner), 0);
    }

    // The wait runs down with the clock; a right login clears it.
    AdminGate gate;
    gate.loginRefused(kStranger);
    gate.loginRefused(kStranger);
    gate.advance(999);
    EXPECT_EQ(gate.waitBefore(kStranger), 1);
    gate.advance(1);
    EXPECT_EQ(gate.waitBefore(kStranger), 0);
    gate.loginAccepted(kStranger);
    gate.loginRefused(kStranger);
    EXPECT_EQ(gate.waitBefore(kStranger), AdminGate::kFirstWaitMs);
    // Quiet long enough, an address starts again from the first wait.
    gate.loginRefused(kStranger);
    gate.loginRefused(kStranger);
    gate.advance(int32_t(AdminGate::kForgetAfterMs + AdminGate::kLongestWaitMs));
    gate.loginRefused(kStranger);
    EXPECT_EQ(gate.waitBefore(kStranger), AdminGate::kFirstWaitMs);
}

TEST(AdminGate, AGuesserGetsAtMostFiveTriesInAnySecondAndTheOwnerNeverWaits)
{
    AdminGate gate;
    // The guesser tries whenever its login would be read, over 10 s in steps
    // of 1 ms; the owner logs in from its own address every 100 ms.
    std::vector<int64_t> tries;
    for (int64_t ms = 0; ms < 10'000; ++ms) {
        if (gate.waitBefore(kStranger) == 0) {
            gate.loginRefused(kStranger);
            tries.push_back(ms);
        }
        if (ms % 100 == 0) {
            ASSERT_EQ(gate.waitBefore(kOwner), 0) << "at " << ms << " ms";
            gate.loginAccepted(kOwner);
        }
        gate.advance(1);
    }
    ASSERT_FALSE(tries.empty());
    EXPECT_LE(tries.size(), 50u);
    for (size_t i = 0; i < tries.size(); ++i) {
        size_t inSecond = 0;
        for (size_t j = i; j < tries.size() && tries[j] < tries[i] + 1000; ++j) ++inSecond;
        EXPECT_LE(inSecond, 5u) << "from " << tries[i] << " ms";
    }
    EXPECT_EQ(gate.waitBefore(kOwner), 0);
}

TEST(AdminGate, RecordsStayBoundedAndTheQuietestGoFirst)
{
    AdminGate gate;
    const uint32_t addresses = 3 * uint32_t(AdminGate::kMaxRecords);
    for (uint32_t i = 0; i < addresses; ++i) {
        gate.loginRefused(0x0A000000 + i);
        ASSERT_LE(gate.records(), AdminGate::kMaxRecords);
    }
    // The guesser that keeps trying is kept and still waits; an address
    // that guessed once long ago went.
    for (int i = 0; i < 5; ++i) gate.loginRefused(kStranger);
    for (uint32_t i = 0; i < uint32_t(AdminGate::kMaxRecords); ++i) gate.loginRefused(0x0B000000 + i);
    EXPECT_GT(gate.waitBefore(kStranger), 0);
    EXPECT_LE(gate.records(), AdminGate::kMaxRecords);

    // Records past their forget time go as soon as another is made.
    gate.advance(int32_t(AdminGate::kForgetAfterMs + AdminGate::kLongestWaitMs));
    gate.loginRefused(kOwner);
    EXPECT_EQ(gate.records(), 1u);
}
