// The rate of a transferring source over its time with ranges asked, and
// what it decides on a real download with time stepped by source ticks: a
// source that sends a byte now and then loses its ranges to a faster one
// however recent its last byte; a source that ran dry waits a short while
// for the gaps others hold, then rests and looks again only after the retry
// delay; a transfer without data for 180 s ends.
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

// The honest source runs dry before the trickler's rate can be told: it
// waits, transferring, asking again each tick; once the trickler is
// measured the honest source, not measured itself, takes one range to show
// its rate, and then the rest.
TEST_F(SlowSourceTest, ASourceThatRanDryWaitsWhileOthersHoldTheGapsAndTakesThemOnceTheyProveSlow) {
    trickle(1);  // not silent
    honestSends(kCrumb + kHalf, 2 * kCrumb);
    ASSERT_EQ(honest->getStateCode(), fss::kTransferring);
    EXPECT_FALSE(honest->hasRequests()) << "the trickler is not measured yet";

    tickBoth(1'000);
    trickle(1);
    tickBoth(1'000);
    ASSERT_EQ(honest->getStateCode(), fss::kTransferring);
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

// A source with nothing to ask while another holds the gaps, and no way to
// take them (the other is not measured, and it sends), waits a short while
// and no longer: then it rests ("No Needed Parts") and offers its
// connection to other downloads. Resting, it does not ask the peer again on
// every tick (each time a queue request) but after the retry delay; and a
// range that comes free brings it back at once. The idle rule of a
// transfer (no data for 180 s, asked or not) holds again.
TEST_F(SlowSourceTest, ASourceThatRanDryWaitsAShortWhileThenRestsAndLooksAgainAfterTheRetryDelay) {
    trickle(1);
    honestSends(kCrumb + kHalf, 2 * kCrumb);
    ASSERT_FALSE(honest->hasRequests());
    honestC->take();
    const int holds = honestC->holds;
    for (int64_t t = 0; t < fss::kDryWaitMs; t += 1'000) {
        honest->tick(1'000);
        ASSERT_EQ(honest->getStateCode(), fss::kTransferring) << t << " ms";
    }
    honest->tick(1);
    ASSERT_EQ(honest->getStateCode(), fss::kNoNeededParts);
    EXPECT_EQ(queue.pending(), 1u) << "its connection is offered to other downloads";
    EXPECT_EQ(honestC->holds, holds) << "the state's hold went, the offer's came";

    const int64_t delay = fss::retryDelayMs(honest->failures());
    for (int64_t t = 1'000; t <= delay; t += 1'000) {
        honest->tick(1'000);
        ASSERT_EQ(honest->getStateCode(), fss::kNoNeededParts) << t << " ms";
    }
    EXPECT_TRUE(honestC->take().empty()) << "nothing asked of the peer while it rests";
    honest->tick(1'000);
    EXPECT_EQ(honest->getStateCode(), fss::kUnasked) << "the trickler still holds ranges: it looks again";

    // Resting again, a range that comes free brings it back at the next tick.
    honest->setState(std::make_unique<FSS_NoNeededParts>(*honest));
    honest->tick(1'000);
    ASSERT_EQ(honest->getStateCode(), fss::kNoNeededParts);
    trickler->releaseRequest(2);
    honest->tick(1'000);
    EXPECT_EQ(honest->getStateCode(), fss::kUnasked);
    queue.runAll();
}

// The idle rule: a transferring source whose ranges are taken away now and
// then (so it is never silent for 30 s on end) and that sends nothing after
// its first bytes is let go after 180 s without data.
TEST_F(SlowSourceTest, ATransferWithoutDataForThreeMinutesEndsThoughItsRangesComeAndGo) {
    trickle(1);
    int64_t t = 0;
    for (; t < fss::kTransferIdleMs; t += 1'000) {
        if (t % 20'000 == 19'000) {
            // Another source takes its ranges; it asks for them again.
            for (int k = 0; k < 3; ++k) trickler->releaseRequest(0);
        }
        trickler->tick(1'000);
        ASSERT_EQ(trickler->getStateCode(), fss::kTransferring) << t << " ms";
    }
    ASSERT_TRUE(trickler->hasRequests());
    trickler->tick(1);
    EXPECT_EQ(trickler->getStateCode(), fss::kUnasked);
}

}  // namespace
