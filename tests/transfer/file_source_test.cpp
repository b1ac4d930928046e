// File sources on a real download with a recording connection: the exact
// bytes of every request a source sends, the time-outs as a table driven by
// ticks, range taking from slower sources, crumb weights and connection
// holds.
#include "SourceTestKit.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <thread>
#include <utility>

#include "transfer/download/DownloadStates.h"
#include "transfer/download/FailedCrumbRule.h"
#include "transfer/sources/FileSource.h"
#include "transfer/sources/FileSourceStates.h"

using namespace srckit;

namespace {

constexpr uint64_t kCrumb = 486'400;
// 20,000,000 bytes: 3 parts, 42 crumbs, the last one 57,600 bytes.
constexpr uint64_t kThreeParts = 20'000'000;

using FileSourceTest = SourceFixture;

// Two transferring sources of a two-crumb download being fetched: the
// honest one's peer sends its first range whole and it takes the silent
// one's first range, [held, heldEnd).
struct RobbedSource {
    FileSource* honest = nullptr;
    FileSource* silent = nullptr;
    uint64_t held = 0;
    uint64_t heldEnd = 0;
};
RobbedSource robSilentSource(SourceFixture& f, RecordingConnection& honestC, RecordingConnection& silentC) {
    RobbedSource r;
    r.honest = f.transferring(honestC);
    r.silent = f.transferring(silentC);
    uint64_t starts[3], ends[3];
    r.silent->getRequests(starts, ends);
    r.held = starts[0];
    r.heldEnd = ends[0];
    r.honest->getRequests(starts, ends);
    EXPECT_EQ(f.download->receiveBlock(f.data.data() + starts[0], starts[0], ends[0], &honestC), DataVerdict::Written);
    EXPECT_TRUE(r.honest->requested(r.held, r.held + 1)) << "the silent source's range was taken";
    EXPECT_FALSE(r.silent->requested(r.held, r.held + 1));
    return r;
}

TEST_F(FileSourceTest, RequestsOfAConnectedSourceAreExactBytes) {
    makeDownload(kThreeParts);
    RecordingConnection& c = conn(peerUser(1, /*extended=*/true));
    FileSource* s = addSource(c.peer, &c);
    // On creation with a connection: the file name is asked for ('X').
    EXPECT_EQ(c.take(), std::vector<std::string>{frameHex("58" + hashHex())});

    service.status = kConnectExists;
    service.answer = &c;
    ASSERT_TRUE(s->tryConnect());
    // The same connection: the file status ('O') follows.
    EXPECT_EQ(c.take(), std::vector<std::string>{frameHex("4f" + hashHex())});
    EXPECT_EQ(s->getStateCode(), fss::kWaitForChunksBQ);
    EXPECT_EQ(c.holds, 1);

    s->setFileName("their.bin", &c);
    s->partMapReceived(&c, allBits());
    // Queued with the peer: 'T', and 'e' for an extended peer.
    EXPECT_EQ(c.take(), (std::vector<std::string>{frameHex("54" + hashHex()), frameHex("65" + hashHex())}));
    EXPECT_EQ(s->getStateCode(), fss::kOnQueue);
    EXPECT_EQ(s->getFileName(), "their.bin");

    EXPECT_TRUE(s->setQueueRank(&c, 7));
    EXPECT_EQ(s->getQueueRank(), 7u);
    EXPECT_EQ(c.holds, 0) << "queued: the connection is no longer kept open";

    ASSERT_TRUE(s->startTransfer(&c));
    // An extended peer asks for whole missing ranges: the first crumb's two
    // halves, then the (short) last crumb.
    const uint64_t last = 41 * kCrumb;
    EXPECT_EQ(c.take(), std::vector<std::string>{gFrame({0, kCrumb / 2, last}, {kCrumb / 2, kCrumb, kThreeParts})});
    EXPECT_EQ(c.holds, 1);

    s->announceCrumb(5);
    s->requestHashSet();
    EXPECT_EQ(c.take(), (std::vector<std::string>{frameHex("6a" + hashHex() + le32(5)), frameHex("69" + hashHex())}));
    c.revision = 0;
    s->requestHashSet();
    EXPECT_EQ(c.take(), std::vector<std::string>{frameHex("51" + hashHex())});
}

TEST_F(FileSourceTest, APlainPeerIsAskedForRangesOf184320Bytes) {
    makeDownload(kThreeParts);
    RecordingConnection& c = conn(peerUser(2, /*extended=*/false));
    transferring(c);
    EXPECT_EQ(c.opcodes(), "XOTG") << "no 'e' for a plain peer";
    EXPECT_EQ(hex(c.frames.back()), gFrame({0, 184'320, kCrumb / 2}, {184'320, kCrumb / 2, kCrumb / 2 + 184'320}));
}

TEST_F(FileSourceTest, ReceivingSlotZeroMovesTheSlotsDownAndAsksForMore) {
    makeDownload(kThreeParts);
    download->setState(std::make_unique<DLS_Downloading>(*download));
    RecordingConnection& c = conn(peerUser(3, false));
    FileSource* s = transferring(c);
    c.take();
    uint64_t starts[3], ends[3];
    s->getRequests(starts, ends);
    ASSERT_EQ(ends[0], 184'320u);
    const auto verdict = download->receiveBlock(data.data(), 0, 184'320, &c);
    EXPECT_EQ(verdict, DataVerdict::Written);
    s->getRequests(starts, ends);
    EXPECT_EQ(starts[0], 184'320u) << "slot 1 moved to slot 0";
    EXPECT_EQ(c.take().size(), 1u) << "one new 'G'";
    // A range nobody asked for is dropped; a payload length mismatch refuses.
    EXPECT_EQ(download->receiveBlock(data.data(), 5 * kCrumb, 5 * kCrumb + 10, &c), DataVerdict::Ignored);
}

// The time-outs, driven by ticks of source time (no real waiting).
TEST_F(FileSourceTest, TimeOutTable) {
    makeDownload(kThreeParts);
    struct Case {
        const char* name;
        std::function<FileSource*(FileSourceTest&, RecordingConnection&)> setup;
        uint32_t from;
        int64_t stayFor;  // ms of ticks that leave the state unchanged
        uint32_t after;   // the state one more millisecond later
    };
    const auto waiting = [](FileSourceTest& t, RecordingConnection& c) {
        FileSource* s = t.addSource(c.peer, nullptr);
        t.service.status = kConnectPending;
        s->tryConnect();
        return s;
    };
    const auto gone = [&](FileSourceTest& t, RecordingConnection& c) {
        FileSource* s = t.addSource(c.peer, nullptr);
        s->userGone(&c.peer);
        return s;
    };
    const auto queued = [](FileSourceTest& t, RecordingConnection& c) {
        FileSource* s = t.addSource(c.peer, &c);
        s->connectionEstablished(&c);
        s->partMapReceived(&c, t.allBits());
        return s;
    };
    const auto transfer = [](FileSourceTest& t, RecordingConnection& c) { return t.transferring(c); };
    const auto noNeeded = [](FileSourceTest& t, RecordingConnection& c) {
        FileSource* s = t.addSource(c.peer, &c);
        s->connectionEstablished(&c);
        s->partMapReceived(&c, boolarray(t.download->numCrumbs()));
        return s;
    };
    const Case cases[] = {
        {"wait for connection", waiting, fss::kWaitForConnection, 240'000, fss::kGone},
        {"gone, no failures yet", gone, fss::kGone, 600'000, fss::kUnasked},
        {"on queue", queued, fss::kOnQueue, 900'000, fss::kUnasked},
        // Ranges asked and not one data byte: a silent peer, asked again
        // only after the gone delay.
        {"transferring without data", transfer, fss::kTransferring, 30'000, fss::kGone},
        // The peer offered nothing: it is still downloading, asked again soon.
        {"no needed parts from a peer still downloading", noNeeded, fss::kNoNeededParts, 30'000, fss::kUnasked},
    };
    uint8_t seed = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RecordingConnection& c = conn(peerUser(seed++, false));
        FileSource* s = k.setup(*this, c);
        ASSERT_EQ(s->getStateCode(), k.from);
        for (int64_t t = 0; t < k.stayFor; t += 1000) s->tick(1000);
        EXPECT_EQ(s->getStateCode(), k.from);
        s->tick(1);
        EXPECT_EQ(s->getStateCode(), k.after);
        removeSource(s);
        EXPECT_EQ(c.holds, 0);
    }
}

TEST_F(FileSourceTest, GoneWaitsLongerAfterEachFailureAndTheSixthMakesABadSource) {
    makeDownload(kThreeParts);
    RecordingConnection& c = conn(peerUser(30, false));
    FileSource* s = addSource(c.peer, nullptr);
    const int64_t firstDelays[] = {600'000, 1'440'000};
    for (int failures = 0; failures < 6; ++failures) {
        SCOPED_TRACE(failures);
        s->userGone(&c.peer);
        ASSERT_EQ(s->getStateCode(), fss::kGone);
        const auto delay = static_cast<int64_t>(std::trunc(600'000.0 * std::pow(2.4, failures)));
        if (failures < 2) {
            EXPECT_EQ(delay, firstDelays[failures]);
        }
        EXPECT_EQ(static_cast<FSS_Gone&>(s->state()).delayMs(), delay);
        s->tick(static_cast<int32_t>(delay));
        EXPECT_EQ(s->getStateCode(), fss::kGone) << "exactly the delay is not yet past";
        EXPECT_TRUE(s->tick(1));
        EXPECT_EQ(s->failures(), failures + 1);
        EXPECT_EQ(s->getStateCode(), failures < 5 ? fss::kUnasked : fss::kBadSource);
    }
    EXPECT_FALSE(s->tick(1)) << "a bad source asks to be removed";
}

TEST_F(FileSourceTest, AnExtendedPeerKeepsUsQueuedForThreeHours) {
    makeDownload(kThreeParts);
    RecordingConnection& c = conn(peerUser(31, true));
    FileSource* s = addSource(c.peer, &c);
    s->connectionEstablished(&c);
    s->partMapReceived(&c, allBits());
    ASSERT_EQ(s->getStateCode(), fss::kOnQueue);
    for (int i = 0; i < 10'800; ++i) s->tick(1000);
    EXPECT_EQ(s->getStateCode(), fss::kOnQueue);
    s->tick(1);
    EXPECT_EQ(s->getStateCode(), fss::kUnasked);
}

TEST_F(FileSourceTest, AUserQueuedWithRecentlyIsNotConnectedOrAskedAgain) {
    makeDownload(kThreeParts);
    RecordingConnection& c = conn(peerUser(32, false));
    FileSource* first = addSource(c.peer, &c);
    first->connectionEstablished(&c);
    first->partMapReceived(&c, allBits());
    ASSERT_EQ(c.opcodes().back(), 'T');
    c.take();

    // A second source of the same user, 1,199,999 ms later.
    nowMs += 1'199'999;
    FileSource* second = addSource(c.peer, nullptr);
    ASSERT_NE(second, first);
    second->tryConnect();
    EXPECT_EQ(second->getStateCode(), fss::kOnQueue);
    EXPECT_EQ(service.calls, 0) << "no new connection";
    EXPECT_EQ(c.opcodes().find('T'), std::string::npos) << "no second queue request";
    EXPECT_EQ(theSourceList().findByUser(&c.peer)->count, 2u);

    // At 1,200,000 ms the entry is gone: the next source connects.
    nowMs += 1;
    FileSource* third = addSource(peerUser(32, false), nullptr);
    service.status = kConnectPending;
    third->tryConnect();
    EXPECT_EQ(third->getStateCode(), fss::kWaitForConnection);
    EXPECT_EQ(service.calls, 1);
}

TEST_F(FileSourceTest, ConnectingObeysTheConnectionLimitAndTheServiceAnswer) {
    makeDownload(kThreeParts);
    RecordingConnection& c = conn(peerUser(33, false));
    FileSource* s = addSource(c.peer, nullptr);
    service.count = 47;  // limit 45 + 2
    EXPECT_TRUE(s->tryConnect());
    EXPECT_EQ(s->getStateCode(), fss::kUnasked);
    EXPECT_EQ(service.calls, 0);
    service.count = 46;
    service.status = kConnectRefused;
    EXPECT_TRUE(s->tryConnect());
    EXPECT_EQ(s->getStateCode(), fss::kBadSource);
}

TEST_F(FileSourceTest, AOnePartFileFromARevisionZeroPeerIsTakenWhole) {
    makeDownload(3 * kCrumb);
    RecordingConnection& c = conn(peerUser(34, false, /*revision=*/0));
    c.revision = 0;
    FileSource* s = addSource(c.peer, &c);
    c.take();
    s->connectionEstablished(&c);
    EXPECT_EQ(c.opcodes(), "T") << "no file-status request, straight to the queue";
    EXPECT_EQ(s->getStateCode(), fss::kOnQueue);
    EXPECT_TRUE(s->partMapKnown());
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(weight(i), 1);
}

TEST_F(FileSourceTest, CrumbNoticesBeyondTheMapChangeNothing) {
    makeDownload(3 * kCrumb);
    RecordingConnection& c = conn(peerUser(35, false));
    FileSource* s = addSource(c.peer, &c);
    s->connectionEstablished(&c);
    EXPECT_TRUE(s->crumbAvailable(&c, 3));
    EXPECT_TRUE(s->crumbAvailable(&c, 0xFFFFFFFF));
    EXPECT_EQ(weight(0) + weight(1) + weight(2), 0);
    EXPECT_TRUE(s->crumbAvailable(&c, 1));
    EXPECT_EQ(weight(1), 1);
    EXPECT_TRUE(s->crumbAvailable(&c, 1));
    EXPECT_EQ(weight(1), 1) << "a bit already set counts once";
    RecordingConnection& other = conn(peerUser(36, false));
    EXPECT_FALSE(s->crumbAvailable(&other, 2)) << "only the source's own connection";
}

TEST_F(FileSourceTest, DestroyingASourceTakesBackTheWeightItsStateAdded) {
    makeDownload(kThreeParts);
    RecordingConnection& c = conn(peerUser(37, false));
    FileSource* s = transferring(c);
    EXPECT_EQ(weight(10), fss::kTransferWeight);
    EXPECT_EQ(pool->transferringSources(), 1);
    removeSource(s);
    for (uint32_t i = 0; i < download->numCrumbs(); ++i) ASSERT_EQ(weight(i), 0) << i;
    EXPECT_EQ(pool->transferringSources(), 0);
    EXPECT_EQ(c.holds, 0);
    // The ranges it had asked for are wanted again.
    EXPECT_EQ(download->progress().crumbMissingBytes(0), kCrumb);
}

TEST_F(FileSourceTest, EveryHoldTakenForAnOfferIsReleasedAndTheIdleConnectionCloses) {
    makeDownload(kThreeParts);
    struct Case {
        const char* name;
        std::function<void(FileSource&, RecordingConnection&)> leave;
        uint32_t expected;
    };
    const Case cases[] = {
        {"bad source", [](FileSource& s, RecordingConnection&) { s.toBadSource(); }, fss::kBadSource},
        {"paused", [](FileSource& s, RecordingConnection&) { s.pause(); }, fss::kPaused},
        {"file not found", [](FileSource& s, RecordingConnection& c) { s.fileNotFound(&c); }, fss::kBadSource},
        {"abandoned", [](FileSource& s, RecordingConnection&) { s.abandonIfAsking(); }, fss::kBadSource},
    };
    uint8_t seed = 40;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RecordingConnection& c = conn(peerUser(seed++, false));
        FileSource* s = transferring(c);
        EXPECT_EQ(c.holds, 1);
        k.leave(*s, c);
        EXPECT_EQ(s->getStateCode(), k.expected);
        EXPECT_EQ(c.holds, 1) << "the offer's hold";
        EXPECT_EQ(queue.pending(), 1u);
        queue.runAll();
        EXPECT_EQ(c.holds, 0);
        EXPECT_TRUE(c.closed) << "no download took it: it closes";
        removeSource(s);
    }
}

TEST_F(FileSourceTest, AFasterSourceTakesARangeOfASlowerOneOnlyAboveOneAndAHalfTimesItsSpeed) {
    // Two crumbs: three ranges in all, which the first source takes.
    makeDownload(kCrumb + 1000);
    for (const double fast : {1.5, 1.51}) {
        SCOPED_TRACE(fast);
        RecordingConnection& slowC = conn(peerUser(50, true));
        RecordingConnection& fastC = conn(peerUser(51, true));
        slowC.rate = 1.0;
        fastC.rate = fast;
        FileSource* slow = transferring(slowC);
        uint64_t starts[3], ends[3];
        slow->getRequests(starts, ends);
        ASSERT_NE(ends[2], 0u);
        FileSource* quick = addSource(fastC.peer, &fastC);
        quick->connectionEstablished(&fastC);
        quick->partMapReceived(&fastC, allBits());
        quick->startTransfer(&fastC);
        uint64_t qs[3], qe[3];
        quick->getRequests(qs, qe);
        if (fast == 1.5) {
            EXPECT_EQ(qe[0], 0u) << "nothing taken at exactly 1.5 x";
            EXPECT_EQ(quick->getStateCode(), fss::kTransferring) << "the other holds ranges: it waits";
        } else {
            EXPECT_NE(qe[0], 0u);
            slow->getRequests(starts, ends);
            EXPECT_EQ(ends[2], 0u) << "the slower source's last range was taken";
        }
        removeSource(quick);
        removeSource(slow);
        queue.runAll();
        EXPECT_EQ(slowC.holds + fastC.holds, 0);
    }
}


// A peer answers the ranges of a request in order: data in the second range
// means it passed over the first (an uploader skips a range it takes for a
// repeat). The first range goes back and is asked again at once, in a shape
// the peer has not seen.
TEST_F(FileSourceTest, ARangeThePeerPassesOverIsAskedAgainAtOnce) {
    makeDownload(kThreeParts);
    download->setState(std::make_unique<DLS_Downloading>(*download));
    RecordingConnection& c = conn(peerUser(5, true));
    FileSource* s = transferring(c);
    const uint64_t half = kCrumb / 2;
    const uint64_t last = 41 * kCrumb;
    ASSERT_EQ(hex(c.frames.back()), gFrame({0, half, last}, {half, kCrumb, kThreeParts}));
    c.take();
    ASSERT_EQ(download->receiveBlock(data.data() + half, half, half + 1000, &c), DataVerdict::Written);
    EXPECT_EQ(c.take(), std::vector<std::string>{gFrame({half, last, 0}, {kCrumb, kThreeParts, half / 2})});
    EXPECT_TRUE(s->requested(half + 1000, kCrumb));
    EXPECT_FALSE(s->requested(half / 2, half)) << "the rest went back to the crumb table";
}

// A range taken away (by a faster source) leaves the others in the order the
// peer answers them; the new range comes last.
TEST_F(FileSourceTest, ARangeTakenAwayLeavesTheOthersInTheirOrder) {
    makeDownload(kThreeParts);
    RecordingConnection& c = conn(peerUser(7, true));
    FileSource* s = transferring(c);
    const uint64_t half = kCrumb / 2;
    const uint64_t last = 41 * kCrumb;
    c.take();
    s->releaseRequest(0);
    uint64_t starts[3], ends[3];
    s->getRequests(starts, ends);
    EXPECT_EQ((std::vector<uint64_t>{starts[0], ends[0], starts[1], ends[1], ends[2]}),
              (std::vector<uint64_t>{half, kCrumb, last, kThreeParts, 0}));
    s->requestRanges();
    s->getRequests(starts, ends);
    EXPECT_EQ((std::vector<uint64_t>{starts[0], starts[1]}), (std::vector<uint64_t>{half, last}));
    EXPECT_NE(ends[2], 0u);
    EXPECT_EQ(c.take(), std::vector<std::string>{gFrame({starts[0], starts[1], starts[2]}, {ends[0], ends[1], ends[2]})});
}

// A range taken from a slower source comes out of the range that source
// gave up, and only such a range carries the slower source's id (a range
// taken stays with its taker), even while other ranges of the file are still
// to be had from the crumb table.
TEST_F(FileSourceTest, ARangeTakenFromASlowerSourceIsOfTheRangeItGaveUpAndOnlyThatIsTagged) {
    makeDownload(kThreeParts);
    RecordingConnection& slowC = conn(peerUser(60, true));
    RecordingConnection& fastC = conn(peerUser(61, true));
    slowC.rate = 1.0;
    fastC.rate = 10.0;
    FileSource* slow = transferring(slowC);
    FileSource* quick = transferring(fastC);
    uint64_t starts[3], ends[3];
    slow->getRequests(starts, ends);
    const uint64_t givenStart = starts[2];
    const uint64_t givenEnd = ends[2];
    ASSERT_NE(givenEnd, 0u);
    quick->releaseRequest(2);
    uint64_t start = 0, end = 0, from = 0;
    ASSERT_TRUE(quick->takeRangeFromSlowerSource(2, 0, start, end, from));
    slow->getRequests(starts, ends);
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(starts[k] == givenStart && ends[k] == givenEnd) << "nothing was given up";
    EXPECT_TRUE(givenStart <= start && end <= givenEnd)
        << "took " << start << "-" << end << " for " << givenStart << "-" << givenEnd;
    EXPECT_EQ(from, slow->id());
    removeSource(quick);
    removeSource(slow);
    queue.runAll();
}

// Our uploader does not send a range again that equals one of the last ones
// it sent on the connection. A crumb that fails its check after arriving
// from one peer is asked for again from that peer, so its ranges must be
// asked in new shapes, or the peer sends nothing and the source stalls.
TEST_F(FileSourceTest, ACrumbThatFailsItsCheckIsAskedAgainInRangesThePeerAnswers) {
    makeDownload(kThreeParts);
    download->setState(std::make_unique<DLS_Downloading>(*download));
    RecordingConnection& c = conn(peerUser(6, true));
    transferring(c);
    const std::pair<uint64_t, uint64_t> corruptRange{kCrumb / 2, kCrumb};
    // The uploader reads every request before it sends the next range (a
    // request is small, a range is not): it queues the ranges it has not
    // queued yet, except one equal to one of the last three it sent.
    std::deque<std::pair<uint64_t, uint64_t>> queued;
    std::vector<std::pair<uint64_t, uint64_t>> sent;
    int refused = 0;
    bool corrupted = false;
    bool waited = false;
    // The bad bytes are disputed by crumb 0's hash and fail once part 0 is
    // whole.
    for (int step = 0; step < 400 && !download->partialFile()->crumbVerified(0); ++step) {
        for (const std::string& frame : c.take()) {
            if (frame.substr(10, 2) != "47") continue;
            const auto field = [&](size_t at) {
                uint64_t v = 0;
                for (size_t b = 4; b-- > 0;) v = v << 8 | std::stoul(frame.substr(at + 2 * b, 2), nullptr, 16);
                return v;
            };
            for (size_t k = 0; k < 3; ++k) {
                const std::pair<uint64_t, uint64_t> range{field(44 + 8 * k), field(68 + 8 * k)};
                if (range.second <= range.first || std::find(queued.begin(), queued.end(), range) != queued.end())
                    continue;
                if (std::find(sent.size() > 3 ? sent.end() - 3 : sent.begin(), sent.end(), range) != sent.end()) {
                    ++refused;
                    continue;
                }
                queued.push_back(range);
            }
        }
        ASSERT_FALSE(queued.empty()) << "the source stopped asking";
        const auto range = queued.front();
        queued.pop_front();
        std::vector<unsigned char> bytes(data.begin() + static_cast<std::ptrdiff_t>(range.first),
                                         data.begin() + static_cast<std::ptrdiff_t>(range.second));
        if (!corrupted && range == corruptRange) {
            bytes[0] ^= 1;
            corrupted = true;
        }
        download->receiveBlock(bytes.data(), range.first, range.second, &c);
        download->partialFile()->finishBackgroundHashing();
        sent.push_back(range);
        // The crumb failed: its only source gets it again once the writers'
        // first wait is over.
        if (!waited && download->failedCrumbs().roundOf(0).rounds > 0) {
            download->tick(static_cast<int32_t>(failed_crumb::kFirstWaitMs));
            waited = true;
        }
    }
    EXPECT_TRUE(waited);
    EXPECT_TRUE(corrupted);
    EXPECT_EQ(refused, 0) << "a range was asked again in the shape the peer had answered";
    EXPECT_TRUE(download->partialFile()->crumbVerified(0)) << "the failed crumb arrived again";
}

}  // namespace

namespace {

// A source brought to transferring while every range is asked of another:
// it waits with nothing asked.
FileSource* transferringDry(FileSourceTest& f, RecordingConnection& c) {
    FileSource* s = f.addSource(c.peer, &c);
    s->connectionEstablished(&c);
    s->partMapReceived(&c, f.allBits());
    s->startTransfer(&c);
    EXPECT_EQ(s->getStateCode(), fss::kTransferring);
    EXPECT_FALSE(s->hasRequests());
    return s;
}

TEST_F(FileSourceTest, ASourceThatRanDryAsksAgainWhenRangesComeBack) {
    // One crumb: two halves, both taken by the first source. The second
    // waits transferring, with nothing asked, while they are held.
    makeDownload(kCrumb);
    RecordingConnection& first = conn(peerUser(60, true));
    RecordingConnection& second = conn(peerUser(61, true));
    FileSource* a = transferring(first);
    FileSource* b = transferringDry(*this, second);
    ASSERT_EQ(b->getStateCode(), fss::kTransferring);
    b->tick(1000);
    EXPECT_FALSE(b->hasRequests()) << "everything is still asked for";
    removeSource(a);
    b->tick(1000);
    EXPECT_EQ(b->getStateCode(), fss::kTransferring);
    EXPECT_TRUE(b->requested(0, kCrumb / 2)) << "the ranges that came back are asked";
    queue.runAll();
}

TEST_F(FileSourceTest, ARangeThatComesBackWhileSlotsAreFilledIsAskedFirstNotAfterAnEmptySlot) {
    // One crumb, all of it asked of the first source; the second waits
    // transferring with nothing asked. While the second fills its slots,
    // after its first slot found nothing, the hasher thread reports the
    // crumb reopened (a failed check): the next slot's turn takes it. The
    // request must carry it first: an uploader serves range 0 and ends at
    // once on an empty one.
    makeDownload(kCrumb);
    RecordingConnection& first = conn(peerUser(62, true));
    RecordingConnection& second = conn(peerUser(63, true));
    transferring(first);
    // Asked for its state by the second source's range choice (it looks at
    // the others when its first slot finds nothing), it lets the report in.
    struct Reporter : dlkit::StubSource {
        using StubSource::StubSource;
        uint32_t getStateCode() const override {
            if (report) std::thread(std::exchange(report, nullptr)).join();
            return code;
        }
        mutable std::function<void()> report;
    };
    auto* reporter = new Reporter(UserMeta(0x0900000A, 4662), download->numCrumbs());
    download->adoptSource(reporter);
    FileSource* b = transferringDry(*this, second);
    ASSERT_EQ(b->getStateCode(), fss::kTransferring);
    reporter->report = [this] { download->resetCrumb(0); };
    b->tick(1000);
    EXPECT_EQ(reporter->report, nullptr) << "the report came during the range choice";
    EXPECT_FALSE(b->slot(0).empty()) << "the range taken is asked first";
    EXPECT_TRUE(b->slot(1).empty());
    queue.runAll();
}

TEST_F(FileSourceTest, ASourceThatRanDryConnectsAgainWhenTheWholeFileWaitsForItsPartHashes) {
    // Every byte of two parts is there; the source ran dry and its
    // connection closed. Without part hashes the download needs a connection
    // to ask for them: the source is asked to connect again. With them it
    // rests.
    for (const bool partHashes : {false, true}) {
        SCOPED_TRACE(partHashes ? "part hashes held" : "part hashes missing");
        data = partialkit::makeData(12'000'000, 9);
        const FileMeta full = partialkit::makeMeta("file.bin", data);
        meta = partHashes ? full : partialkit::makeMetaFromHashes("file.bin", data.size(), {}, {});
        meta.setHash(full.getHash());
        auto* d = new Ql4zDownload(*pool);
        d->addRef();
        ASSERT_TRUE(d->startNew(meta, sandbox.incoming.c_str(), nullptr));
        download = d;
        download->setState(std::make_unique<DLS_Downloading>(*download));
        download->partialFile()->write(data.data(), 0, data.size());
        download->partialFile()->finishBackgroundHashing();
        download->partialFile()->takeHashedParts();
        download->initProgress(*download->partialFile());  // nothing is missing

        RecordingConnection& c = conn(peerUser(static_cast<uint8_t>(62 + partHashes), true));
        FileSource* s = addSource(c.peer, &c);
        s->connectionEstablished(&c);
        s->partMapReceived(&c, allBits());
        s->startTransfer(&c);
        ASSERT_EQ(s->getStateCode(), fss::kNoNeededParts);
        s->tick(1000);
        EXPECT_EQ(s->getStateCode(), fss::kNoNeededParts) << "its connection still stands";
        s->connectionClosed(&c);
        s->tick(1000);
        EXPECT_EQ(s->getStateCode(), partHashes ? fss::kNoNeededParts : fss::kUnasked);
        queue.runAll();
        download->cancel();
        queue.runAll();
        download->release();
        download = nullptr;
    }
}

// A peer that took its slot and sends nothing: its ranges go back to the
// crumb table once it has been silent for 30 s with ranges asked, the source
// that ran dry beside it asks for them, and the silent one waits as gone. A
// data byte within the 30 s keeps it transferring.
TEST_F(FileSourceTest, ASilentSourceGivesItsRangesToTheOthersAfterThirtySeconds) {
    // One crumb: two halves, both asked of the silent source.
    makeDownload(kCrumb);
    download->setState(std::make_unique<DLS_Downloading>(*download));
    RecordingConnection& silentC = conn(peerUser(70, true));
    RecordingConnection& honestC = conn(peerUser(71, true));
    FileSource* silent = transferring(silentC);
    FileSource* honest = addSource(honestC.peer, &honestC);
    honest->connectionEstablished(&honestC);
    honest->partMapReceived(&honestC, allBits());
    honest->startTransfer(&honestC);
    ASSERT_FALSE(honest->hasRequests()) << "everything is asked of the silent source";

    // One byte within the time-out restarts it.
    for (int64_t t = 0; t < fss::kSilentSourceMs; t += 1000) silent->tick(1000);
    ASSERT_EQ(download->receiveBlock(data.data(), 0, 1, &silentC), DataVerdict::Written);
    for (int64_t t = 0; t < fss::kSilentSourceMs; t += 1000) silent->tick(1000);
    EXPECT_EQ(silent->getStateCode(), fss::kTransferring);

    silent->tick(1);
    EXPECT_EQ(silent->getStateCode(), fss::kGone);
    uint64_t starts[3], ends[3];
    silent->getRequests(starts, ends);
    EXPECT_EQ(ends[0] + ends[1] + ends[2], 0u) << "the silent source keeps no range";
    EXPECT_TRUE(download->progress().hasMissing());
    honest->tick(600);
    EXPECT_TRUE(honest->requested(1, kCrumb / 2) && honest->requested(kCrumb / 2, kCrumb))
        << "the dry source asks for them";

    // The silent source is asked again only after the gone delay.
    for (int64_t t = 0; t < fss::kGoneBaseDelayMs; t += 10'000) silent->tick(10'000);
    EXPECT_EQ(silent->getStateCode(), fss::kGone);
    silent->tick(1);
    EXPECT_EQ(silent->getStateCode(), fss::kUnasked);
    removeSource(honest);
    removeSource(silent);
    queue.runAll();
}

// A transfer can be over before any speed is measured: a source whose data
// comes takes the range of a source that has sent nothing for its ranges,
// though both speeds read 0; a source that has sent nothing takes nothing.
TEST_F(FileSourceTest, ASourceWhoseDataComesTakesTheRangesOfASilentOneBeforeSpeedsAreMeasured) {
    // Two crumbs: four halves. The first source asks for three, the silent
    // one for the fourth.
    makeDownload(2 * kCrumb);
    download->setState(std::make_unique<DLS_Downloading>(*download));
    RecordingConnection& honestC = conn(peerUser(80, true));
    RecordingConnection& silentC = conn(peerUser(81, true));
    FileSource* honest = transferring(honestC);
    FileSource* silent = transferring(silentC);
    uint64_t starts[3], ends[3];
    silent->getRequests(starts, ends);
    ASSERT_NE(ends[0], 0u);
    const uint64_t held = starts[0];
    EXPECT_TRUE(silent->isSilent());
    EXPECT_TRUE(honest->isSilent()) << "no byte has come from either yet";

    // The first source's first range arrives: it asks for more, and only
    // the silent source's range is left.
    honest->getRequests(starts, ends);
    ASSERT_EQ(download->receiveBlock(data.data() + starts[0], starts[0], ends[0], &honestC), DataVerdict::Written);
    EXPECT_FALSE(honest->isSilent());
    EXPECT_TRUE(honest->requested(held, held + 1)) << "the silent source's range was taken";
    silent->getRequests(starts, ends);
    EXPECT_EQ(ends[0] + ends[1] + ends[2], 0u);
    removeSource(honest);
    removeSource(silent);
    queue.runAll();
}

// The peer of a source robbed of a range may still be sending it: its bytes
// are written where the file lacks them (and attributed to it), never bytes
// of a range it was not asked for, and none once it is a bad source.
TEST_F(FileSourceTest, BytesOfARangeTakenFromASourceAreStillItsToWriteWhileItIsInGoodStanding) {
    makeDownload(2 * kCrumb);
    download->setState(std::make_unique<DLS_Downloading>(*download));
    RecordingConnection& honestC = conn(peerUser(86, true));
    RecordingConnection& silentC = conn(peerUser(87, true));
    const auto [honest, silent, held, heldEnd] = robSilentSource(*this, honestC, silentC);
    ASSERT_FALSE(HasFailure());

    // The robbed peer's first bytes of it come after all: written.
    EXPECT_EQ(download->receiveBlock(data.data() + held, held, held + 1000, &silentC), DataVerdict::Written);
    EXPECT_FALSE(download->partialFile()->overlaps(held, held + 1000));
    // A range it was never asked for: not written.
    uint64_t other = 0;
    for (int k = 0; k < 3; ++k)
        if (!honest->slot(k).empty() && honest->slot(k).start != held) other = honest->slot(k).start;
    ASSERT_NE(other, 0u);
    ASSERT_FALSE(silent->askedOfPeer(other, other + 1));
    EXPECT_EQ(download->receiveBlock(data.data() + other, other, other + 1000, &silentC), DataVerdict::Ignored);
    EXPECT_TRUE(download->partialFile()->overlaps(other, other + 1000));
    // A bad source writes nothing, not even what it was asked.
    silent->toBadSource();
    EXPECT_EQ(download->receiveBlock(data.data() + held + 1000, held + 1000, heldEnd, &silentC), DataVerdict::Ignored);
    EXPECT_TRUE(download->partialFile()->overlaps(held + 1000, heldEnd));
    removeSource(honest);
    removeSource(silent);
    queue.runAll();
}

// The ranges taken from a source are its peer's to send only on the
// connection they were asked on: once it closes, the peer of a new
// connection sending bytes of such a range was never asked them, and they
// are not written.
TEST_F(FileSourceTest, BytesOfARangeTakenFromASourceCountNoLongerThanTheConnectionItWasAskedOn) {
    makeDownload(2 * kCrumb);
    download->setState(std::make_unique<DLS_Downloading>(*download));
    RecordingConnection& honestC = conn(peerUser(88, true));
    RecordingConnection& silentC = conn(peerUser(89, true));
    const auto [honest, silent, held, heldEnd] = robSilentSource(*this, honestC, silentC);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(silent->askedOfPeer(held, heldEnd));

    // The connection closes; the peer connects again and gets a slot.
    silent->connectionClosed(&silentC);
    RecordingConnection& againC = conn(silentC.peer);
    ASSERT_TRUE(silent->connectionEstablished(&againC));
    silent->partMapReceived(&againC, allBits());
    ASSERT_TRUE(silent->startTransfer(&againC));
    ASSERT_EQ(silent->getStateCode(), fss::kTransferring);
    ASSERT_FALSE(silent->requested(held, held + 1000)) << "asked again on the new connection";
    EXPECT_EQ(download->receiveBlock(data.data() + held, held, held + 1000, &againC), DataVerdict::Ignored);
    EXPECT_TRUE(download->partialFile()->overlaps(held, held + 1000));
    removeSource(honest);
    removeSource(silent);
    queue.runAll();
}

// A source asked again after it showed its rate is silent until its peer's
// first bytes arrive. A slower source whose data comes meanwhile does not
// take its ranges for that silence (they would be asked of the slower peer
// too, with the faster peer's bytes already on the way); with no rate known
// of the silent source, its silence is all there is to go by, and they are
// taken.
TEST_F(FileSourceTest, ASilentSourceKeepsItsRangesFromASlowerOneOnlyWhenItsRateIsKnown) {
    for (const bool known : {true, false}) {
        SCOPED_TRACE(known ? "rate known" : "no rate known");
        makeDownload(3 * kCrumb, known ? 11 : 12);
        download->setState(std::make_unique<DLS_Downloading>(*download));
        RecordingConnection& askedC = conn(peerUser(known ? 64 : 66, true));
        RecordingConnection& dataC = conn(peerUser(known ? 65 : 67, true));
        FileSource* asked = transferring(askedC);
        // 1 MB/s, as measured while it transferred before.
        if (known) asked->keepRate(1'000.0);
        FileSource* flowing = transferring(dataC);
        uint64_t held[3], heldEnd[3];
        asked->getRequests(held, heldEnd);
        uint64_t starts[3], ends[3];
        flowing->getRequests(starts, ends);
        ASSERT_NE(ends[2], 0u);
        // The other peer sends its first range whole: the file has no range
        // left in the crumb table.
        ASSERT_EQ(download->receiveBlock(data.data() + starts[0], starts[0], ends[0], &dataC), DataVerdict::Written);
        bool kept = true;
        for (int k = 0; k < 3; ++k) kept = kept && asked->requested(held[k], heldEnd[k]);
        EXPECT_EQ(kept, known);
        EXPECT_EQ(flowing->requested(held[2], heldEnd[2]), !known);
        removeSource(asked);
        removeSource(flowing);
        download->waitForCompletion();
        queue.runAll();
        download->release();
        download = nullptr;
    }
}

// The silent source robbed above may measure faster than the source robbing
// it: it takes nothing back while it is being robbed, and no missing byte is
// lost between the two (each is asked of a source or still in the table).
TEST_F(FileSourceTest, ARobbedSilentSourceThatMeasuresFasterTakesNothingBack) {
    makeDownload(2 * kCrumb);
    download->setState(std::make_unique<DLS_Downloading>(*download));
    RecordingConnection& honestC = conn(peerUser(82, true));
    RecordingConnection& silentC = conn(peerUser(83, true));
    honestC.rate = 1.0;
    silentC.rate = 10.0;
    FileSource* honest = transferring(honestC);
    FileSource* silent = transferring(silentC);
    uint64_t starts[3], ends[3];
    honest->getRequests(starts, ends);
    ASSERT_EQ(download->receiveBlock(data.data() + starts[0], starts[0], ends[0], &honestC), DataVerdict::Written);
    for (const Gap& gap : download->partialFile()->gaps()) {
        for (uint64_t at = gap.start; at < gap.end; at += 1000) {
            bool covered = honest->requested(at, at + 1) || silent->requested(at, at + 1);
            for (const Gap& m : download->progress().missingRanges(static_cast<uint32_t>(at / kCrumb)))
                covered = covered || (m.start <= at && at < m.end);
            ASSERT_TRUE(covered) << "byte " << at << " is neither asked nor askable";
        }
    }
    removeSource(honest);
    removeSource(silent);
    queue.runAll();
}

// A source runs dry beside a faster one (which takes its ranges too) and,
// while it waits for them, the faster one slows to a trickle: its rate over
// the last seconds still reads fast, so the dry source lets its connection
// go and rests with nothing needed. It comes back within a minute, not
// after the retry delay, takes the trickler's ranges and the gaps close.
TEST_F(FileSourceTest, ASourceRestingBesideOneThatSlowedDownComesBackAndTakesItsRanges) {
    makeDownload(16 * kCrumb);
    download->setState(std::make_unique<DLS_Downloading>(*download));
    RecordingConnection& honestC = conn(peerUser(84, true));
    RecordingConnection& trickleC = conn(peerUser(85, true));
    FileSource* honest = transferring(honestC);
    FileSource* trickler = transferring(trickleC);
    // Sends up to n bytes of the source's first range, in order.
    std::map<FileSource*, uint64_t> at;
    const auto send = [&](FileSource* s, RecordingConnection& c, uint64_t n) {
        const FileSource::Range first = s->slot(0);
        if (first.empty()) return;
        uint64_t& from = at[s];
        if (from < first.start || from >= first.end) from = first.start;
        const uint64_t to = std::min(first.end, from + n);
        ASSERT_EQ(download->receiveBlock(data.data() + from, from, to, &c), DataVerdict::Written);
        from = to;
    };
    // One second of source time, each source sending so many bytes of
    // what it was asked.
    const auto second = [&](uint64_t honestBytes, uint64_t tricklerBytes) {
        send(honest, honestC, honestBytes);
        send(trickler, trickleC, tricklerBytes);
        honest->tick(1000);
        trickler->tick(1000);
    };
    constexpr uint64_t kHonest = 60'000;
    int64_t ms = 0;
    for (; honest->hasRequests() && ms < 120'000; ms += 1000) second(kHonest, 400'000);
    ASSERT_FALSE(honest->hasRequests()) << "the first source ran dry";
    ASSERT_TRUE(trickler->hasRequests()) << "the faster one still holds ranges";

    int64_t restedMs = -1;
    for (ms = 0; honest->getStateCode() != fss::kUnasked && ms < 700'000; ms += 1000) {
        second(kHonest, 2'000);
        if (restedMs < 0 && honest->getStateCode() == fss::kNoNeededParts) restedMs = ms;
    }
    ASSERT_GE(restedMs, 0) << "the dry source rested";
    EXPECT_LE(ms - restedMs, 60'000) << "the resting source came back after " << ms - restedMs << " ms";
    ASSERT_TRUE(trickler->hasRequests()) << "the trickler still holds ranges";
    ASSERT_EQ(honest->getStateCode(), fss::kUnasked);

    // Connected again, it takes one of the trickler's ranges to show its
    // rate, then the others.
    honest->connectionEstablished(&honestC);
    honest->partMapReceived(&honestC, allBits());
    honest->startTransfer(&honestC);
    ASSERT_EQ(honest->getStateCode(), fss::kTransferring);
    EXPECT_TRUE(honest->hasRequests()) << "it took a range of the trickler";
    for (ms = 0; download->progress().hasMissing() && ms < 60'000; ms += 1000) second(kHonest, 2'000);
    EXPECT_FALSE(download->progress().hasMissing()) << "gaps left after " << ms << " ms";
    EXPECT_LE(ms, 30'000);
    removeSource(honest);
    removeSource(trickler);
    queue.runAll();
}

}  // namespace
