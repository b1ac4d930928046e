// The rate of a transferring source over its time with ranges asked, and
// what it decides on a real download with time stepped by source ticks: a
// source that sends a byte now and then loses its ranges to a faster one
// however recent its last byte, and a source that ran dry stays while the
// file's gaps are held by others.
#include "SourceTestKit.h"

#include <vector>

#include "transfer/download/DownloadStates.h"
#include "transfer/sources/SourceRate.h"

using namespace srckit;

namespace {

TEST(SourceRate, CountsOnlyTheTimeWithRangesAskedOverItsWindow) {
    SourceRate rate;
    EXPECT_FALSE(rate.measured());
    rate.received(3'000);
    rate.tick(600, true);
    EXPECT_FALSE(rate.measured()) << "0.6 s asked";
    rate.tick(60'000, false);
    EXPECT_FALSE(rate.measured()) << "time with nothing asked does not count";
    rate.tick(900, true);
    ASSERT_TRUE(rate.measured());
    EXPECT_DOUBLE_EQ(rate.bytesPerMs(), 2.0);
    // Ten seconds without data push the early bytes out of the window.
    for (int s = 0; s < SourceRate::kSamples; ++s) rate.tick(SourceRate::kSampleMs, true);
    EXPECT_DOUBLE_EQ(rate.bytesPerMs(), 0.0);
    rate.received(10);
    EXPECT_DOUBLE_EQ(rate.bytesPerMs(), 10.0 / SourceRate::kWindowMs);
}

constexpr uint64_t kCrumb = 486'400;
constexpr uint64_t kHalf = kCrumb / 2;

class SlowSourceTest : public SourceFixture {
protected:
    void SetUp() override {
        SourceFixture::SetUp();
        begin();
    }
    void TearDown() override {
        end();
        SourceFixture::TearDown();
    }
    // A fresh download of two crumbs, four halves: the first source (the
    // trickler) asks for three, the second (the honest one) for the fourth.
    void begin() {
        data.clear();
        makeDownload(2 * kCrumb);
        download->setState(std::make_unique<DLS_Downloading>(*download));
        tricklerC = &conn(peerUser(90, true));
        honestC = &conn(peerUser(91, true));
        trickler = transferring(*tricklerC);
        honest = transferring(*honestC);
        trickled = 0;
        ASSERT_TRUE(trickler->requested(0, kHalf) && trickler->requested(kHalf, kCrumb) &&
                    trickler->requested(kCrumb, kCrumb + kHalf));
        ASSERT_TRUE(honest->requested(kCrumb + kHalf, 2 * kCrumb));
    }
    void end() {
        if (download == nullptr) return;
        removeSource(honest);
        removeSource(trickler);
        queue.runAll();
        download->cancel();
        queue.runAll();
        download->release();
        download = nullptr;
    }
    // count bytes from the trickler, from the start of the file (its first
    // range).
    void trickle(uint64_t count) {
        ASSERT_EQ(download->receiveBlock(data.data() + trickled, trickled, trickled + count, tricklerC),
                  DataVerdict::Written);
        trickled += count;
    }
    void honestSends(uint64_t start, uint64_t end) {
        ASSERT_EQ(download->receiveBlock(data.data() + start, start, end, honestC), DataVerdict::Written);
    }
    void tickBoth(int32_t ms) {
        trickler->tick(ms);
        honest->tick(ms);
    }

    RecordingConnection* tricklerC = nullptr;
    RecordingConnection* honestC = nullptr;
    FileSource* trickler = nullptr;
    FileSource* honest = nullptr;
    uint64_t trickled = 0;
};

// The honest source sends its range in thirds, a second apart; the trickler
// sends so many bytes each second, the last of them just before the honest
// source runs dry. Only a source more than 1.5 times as fast takes ranges.
TEST_F(SlowSourceTest, ASourceThatSendsLittleLosesItsRangesToOneMoreThanOneAndAHalfTimesFaster) {
    const uint64_t third = kHalf / 3;
    struct Case {
        const char* name;
        uint64_t tricklePerSecond;
        bool taken;
    };
    const Case cases[] = {
        {"a byte a second", 1, true},
        {"a third of the honest rate", third / 3, true},
        {"seven tenths of the honest rate", third * 7 / 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        end();
        begin();
        const uint64_t from = kCrumb + kHalf;
        for (int step = 0; step < 3; ++step) {
            trickle(c.tricklePerSecond);
            const uint64_t end = step == 2 ? 2 * kCrumb : from + (step + 1) * third;
            honestSends(from + step * third, end);
            if (step < 2) tickBoth(1'000);
        }
        EXPECT_EQ(trickler->getStateCode(), fss::kTransferring);
        EXPECT_EQ(honest->getStateCode(), fss::kTransferring);
        if (c.taken) {
            EXPECT_FALSE(trickler->hasRequests()) << "the trickler keeps no range";
            EXPECT_TRUE(honest->requested(trickled, kHalf) && honest->requested(kHalf, kCrumb) &&
                        honest->requested(kCrumb, kCrumb + kHalf))
                << "the honest source asks for every range the trickler held";
        } else {
            EXPECT_TRUE(trickler->requested(kHalf, kCrumb) && trickler->requested(kCrumb, kCrumb + kHalf));
            EXPECT_FALSE(honest->hasRequests()) << "nothing taken; the honest source waits";
        }
    }
}

// The honest source runs dry before the trickler's rate can be told: it is
// not let go but waits, transferring, asking
// again each tick; once the trickler is measured the honest source, not
// measured itself, takes one range to show its rate, and then the rest.
TEST_F(SlowSourceTest, ASourceThatRanDryStaysWhileOthersHoldTheGapsAndTakesThemOnceTheyProveSlow) {
    trickle(1);  // not silent
    honestSends(kCrumb + kHalf, 2 * kCrumb);
    ASSERT_EQ(honest->getStateCode(), fss::kTransferring);
    EXPECT_FALSE(honest->hasRequests());
    // Three minutes: longer than a transfer may idle.
    for (int s = 0; s < 180; ++s) {
        honest->tick(1'000);
        ASSERT_EQ(honest->getStateCode(), fss::kTransferring) << "second " << s;
    }
    EXPECT_FALSE(honest->hasRequests()) << "the trickler is not measured yet";

    tickBoth(1'000);
    trickle(1);
    tickBoth(1'000);
    uint64_t starts[3], ends[3];
    honest->getRequests(starts, ends);
    ASSERT_TRUE(ends[0] != 0 && ends[1] == 0) << "one range taken";
    EXPECT_FALSE(trickler->requested(starts[0], ends[0]));

    // It comes in halves a second apart: the honest source is measured, and
    // takes the rest when it runs dry again.
    const uint64_t mid = starts[0] + (ends[0] - starts[0]) / 2;
    honestSends(starts[0], mid);
    tickBoth(1'000);
    trickle(1);
    tickBoth(1'000);
    honestSends(mid, ends[0]);
    EXPECT_FALSE(trickler->hasRequests());
    EXPECT_TRUE(honest->hasRequests());
    uint64_t missing = 0;
    for (const Gap& gap : download->partialFile()->gaps())
        for (uint64_t at = gap.start; at < gap.end; at += 1'000) missing += honest->requested(at, at + 1) ? 0 : 1;
    EXPECT_EQ(missing, 0u) << "every gap is asked of the honest source";
}

// A source that has nothing to ask and rests (its map known) asks again when
// another source holds a range its peer offers.
TEST_F(SlowSourceTest, ARestingSourceAsksAgainWhenAnotherHoldsARangeItsPeerOffers) {
    honestSends(kCrumb + kHalf, 2 * kCrumb);
    honest->setState(std::make_unique<FSS_NoNeededParts>(*honest));
    honest->tick(1'000);
    EXPECT_EQ(honest->getStateCode(), fss::kUnasked);
}

}  // namespace
