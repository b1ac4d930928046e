// The admin door's record of addresses, on a stepped clock: one address
// holds only its share of the places for connections that have not logged
// in, wrong logins slow their own address and, many together, the door for
// every address that never logged in rightly, and the records stay bounded
// however many addresses guess.
#include "app/controller/AdminGate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr uint32_t kOwner = 0x0100007F;     // 127.0.0.1
constexpr uint32_t kStranger = 0x0200007F;  // 127.0.0.2

}  // namespace

TEST(AdminGate, OneAddressHoldsOnlyItsShareOfThePlaces)
{
    AdminGate gate;
    while (gate.hasShareFor(kStranger)) gate.placeTaken(kStranger);
    EXPECT_EQ(gate.placesOf(kStranger), AdminGate::kPlacesPerAddress);
    EXPECT_TRUE(gate.hasShareFor(kOwner));

    // Many addresses fill the door in all; a place freed is a place again.
    std::vector<uint32_t> others;
    for (uint32_t ip = 0x0300007F; !gate.full(); ip += 0x01000000) {
        gate.placeTaken(ip);
        others.push_back(ip);
    }
    EXPECT_EQ(gate.placesTaken(), AdminGate::kMaxPlaces);
    EXPECT_TRUE(gate.hasShareFor(kOwner)) << "a full door makes room by the oldest giving way";
    gate.placeFreed(others.back());
    EXPECT_FALSE(gate.full());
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
        EXPECT_EQ(gate.addressWaitBefore(kStranger), c.wait) << c.refusals << " refusals";
        EXPECT_EQ(gate.addressWaitBefore(kOwner), 0);
    }

    // The wait runs down with the clock; a right login clears it.
    AdminGate gate;
    gate.loginRefused(kStranger);
    gate.loginRefused(kStranger);
    gate.advance(999);
    EXPECT_EQ(gate.addressWaitBefore(kStranger), 1);
    gate.advance(1);
    EXPECT_EQ(gate.addressWaitBefore(kStranger), 0);
    gate.loginAccepted(kStranger);
    gate.loginRefused(kStranger);
    EXPECT_EQ(gate.addressWaitBefore(kStranger), AdminGate::kFirstWaitMs);
    // Quiet long enough, an address starts again from the first wait.
    gate.loginRefused(kStranger);
    gate.loginRefused(kStranger);
    gate.advance(int32_t(AdminGate::kForgetAfterMs + AdminGate::kLongestWaitMs));
    gate.loginRefused(kStranger);
    EXPECT_EQ(gate.addressWaitBefore(kStranger), AdminGate::kFirstWaitMs);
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
    EXPECT_GT(gate.addressWaitBefore(kStranger), 0);
    EXPECT_LE(gate.records(), AdminGate::kMaxRecords);

    // Records past their forget time go as soon as another is made.
    gate.advance(int32_t(AdminGate::kForgetAfterMs + AdminGate::kLongestWaitMs));
    gate.loginRefused(kOwner);
    EXPECT_EQ(gate.records(), 1u);
}

TEST(AdminGate, ThousandsOfGuessingAddressesGetAFewWrongLoginsJudgedASecondAndATrustedAddressNeverWaits)
{
    AdminGate gate;
    gate.loginAccepted(kOwner);
    constexpr uint32_t kAddresses = 2000;
    const auto guesser = [](uint32_t i) { return 0x0000017F + (i << 8); };  // 127.1.x.y and on

    // Round after round, each address tries one wrong login, ten a
    // millisecond; only those the gate judges count. The owner logs in every
    // 100 ms and a newcomer that never logged in asks for its turn.
    std::vector<int64_t> judged;
    uint32_t next = 0;
    int newcomerHeld = 0;
    for (int64_t ms = 0; ms < 20'000; ++ms) {
        for (int i = 0; i < 10; ++i, next = (next + 1) % kAddresses) {
            if (gate.turnOf(guesser(next)) != AdminGate::Turn::Now) continue;
            gate.loginRefused(guesser(next));
            judged.push_back(ms);
        }
        if (ms % 100 == 0) {
            ASSERT_EQ(gate.turnOf(kOwner), AdminGate::Turn::Now) << "at " << ms << " ms";
            gate.loginAccepted(kOwner);
            if (gate.turnOf(kStranger) == AdminGate::Turn::DoorWaits) ++newcomerHeld;
        }
        gate.advance(1);
    }
    ASSERT_FALSE(judged.empty());
    EXPECT_LE(judged.size(), 20u * 10u);
    size_t most = 0;
    for (size_t i = 0; i < judged.size(); ++i) {
        size_t inSecond = 0;
        for (size_t j = i; j < judged.size() && judged[j] < judged[i] + 1000; ++j) ++inSecond;
        most = std::max(most, inSecond);
    }
    EXPECT_LE(most, 10u) << "wrong logins judged in the busiest second";
    EXPECT_GT(newcomerHeld, 150) << "of 200 looks, the door's pace held an address that never logged in";
    EXPECT_LE(gate.records(), AdminGate::kMaxRecords);
}

TEST(AdminGate, TheAddressesThatLoggedInLastAreTrustedAndAWrongLoginStillWaitsForItsOwnTurn)
{
    AdminGate gate;
    gate.loginAccepted(kOwner);
    for (int i = 0; i < AdminGate::kDoorBurst; ++i) gate.loginRefused(0x0A000000 + uint32_t(i));
    EXPECT_EQ(gate.turnOf(kStranger), AdminGate::Turn::DoorWaits);
    EXPECT_EQ(gate.turnOf(kOwner), AdminGate::Turn::Now);
    EXPECT_EQ(gate.doorWaitBefore(kStranger), AdminGate::kDoorPaceMs);

    // The trusted address's own wrong login makes it wait as any other.
    gate.loginRefused(kOwner);
    EXPECT_EQ(gate.turnOf(kOwner), AdminGate::Turn::AddressWaits);
    gate.advance(int32_t(AdminGate::kFirstWaitMs));
    EXPECT_EQ(gate.turnOf(kOwner), AdminGate::Turn::Now);

    // Of the logins a wait closes unread, only the first is told of: one
    // line a wait of an address, one a turn of the door's pace.
    using T = AdminGate::Turn;
    gate.loginRefused(kStranger);
    EXPECT_TRUE(gate.firstClosedInWait(kStranger, T::AddressWaits));
    EXPECT_FALSE(gate.firstClosedInWait(kStranger, T::AddressWaits));
    EXPECT_TRUE(gate.firstClosedInWait(0x0D000000, T::DoorWaits));
    EXPECT_FALSE(gate.firstClosedInWait(0x0D000001, T::DoorWaits));
    gate.advance(int32_t(AdminGate::kFirstWaitMs));
    gate.loginRefused(kStranger);
    EXPECT_TRUE(gate.firstClosedInWait(kStranger, T::AddressWaits));
    EXPECT_TRUE(gate.firstClosedInWait(0x0D000001, T::DoorWaits));

    // Only the last kMaxTrusted addresses that logged in are trusted; one
    // that logs in again counts as the latest.
    for (uint32_t i = 0; i < AdminGate::kMaxTrusted - 1; ++i) gate.loginAccepted(0x0B000000 + i);
    gate.loginAccepted(kOwner);
    gate.loginAccepted(0x0C000000);
    EXPECT_TRUE(gate.trusted(kOwner));
    EXPECT_FALSE(gate.trusted(0x0B000000));
    EXPECT_TRUE(gate.trusted(0x0B000001));
}

TEST(AdminGate, GuessersThatKeepFailingDoNotTakeANewcomersTurn)
{
    AdminGate gate;
    const auto guesser = [](uint32_t i) { return 0x0000017F + (i << 8); };
    std::vector<bool> failed(19);
    size_t failing = 0;
    int64_t allFailedAt = -1;
    // Nineteen addresses guess whenever the gate would judge them. Once the
    // last of them has had its first turn and the pace has run down from
    // it, a newcomer that never logged in looks every 100 ms.
    int looks = 0;
    int held = 0;
    for (int64_t ms = 0; ms < 60'000; ++ms) {
        for (uint32_t i = 0; i < failed.size(); ++i) {
            if (gate.turnOf(guesser(i)) != AdminGate::Turn::Now) continue;
            gate.loginRefused(guesser(i));
            if (!failed[i] && ++failing == failed.size()) allFailedAt = ms;
            failed[i] = true;
        }
        if (ms % 100 == 0 && allFailedAt >= 0 && ms >= allFailedAt + AdminGate::kDoorBurst * AdminGate::kDoorPaceMs) {
            ++looks;
            if (gate.turnOf(kOwner) != AdminGate::Turn::Now) ++held;
        }
        gate.advance(1);
    }
    EXPECT_GT(looks, 500);
    EXPECT_EQ(held, 0) << "of " << looks << " looks";
    EXPECT_FALSE(gate.trusted(kOwner));
}
