// The range requests ('G') sources send, answered by uploaders that do no
// more than an uploader must: serve range 0 of the last request block by
// block, move the next range up when one is done, end the upload when its
// position is at the end of range 0 (so at once when range 0 is empty), and
// drop a requested range equal to the range it completed last. Two sources
// of one download, one faster than the other, one sending a crumb wrong once
// (the crumb fails its check and is asked again), ranges taken by the faster
// source: every request carries its filled ranges first and its empty slots
// last, no range is cut to a sliver, and the file completes. A source that
// slows to a trickle holding the last ranges beside an honest one: the two
// do not take the ranges from each other back and forth. A source asks its
// peer again only when its ranges change; sources the download gives no
// range to take none from others; a source with no rate takes one range
// not started to show one.
#include "SourceTestKit.h"

#include <algorithm>
#include <functional>
#include <map>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "transfer/download/DownloadStates.h"

using namespace srckit;

namespace {

constexpr uint64_t kCrumb = 486'400;
constexpr uint64_t kBlock = 10'240;
// A range shorter than this is a sliver unless it is the end of a gap.
constexpr uint64_t kSliver = 1'000;

struct Span {
    uint64_t start = 0;
    uint64_t end = 0;
    bool empty() const { return end <= start; }
    bool operator==(const Span& o) const { return start == o.start && end == o.end; }
};
void PrintTo(const Span& s, std::ostream* os) { *os << s.start << "-" << s.end; }

// The ranges of a 'G' frame (raw bytes).
std::vector<Span> rangesOf(const std::string& frame) {
    const auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t b = 4; b-- > 0;) v = v << 8 | static_cast<uint8_t>(frame[at + b]);
        return v;
    };
    // protocol byte, length, opcode, hash: the starts from byte 22.
    std::vector<Span> out;
    for (size_t k = 0; k < 3; ++k) out.push_back({u32(22 + 4 * k), u32(34 + 4 * k)});
    return out;
}

// One peer's uploads on one connection, as an uploader keeps them.
class RangeZeroUploader {
public:
    explicit RangeZeroUploader(uint64_t block = kBlock) : block_(block) {}
    void setBlock(uint64_t block) { block_ = block; }
    void request(const std::vector<Span>& asked) {
        if (!active_) {
            active_ = true;
            last_ = {};
            pos_ = 0;
        }
        for (size_t i = 0; i < 3; ++i) ranges_[i] = asked[i].empty() ? Span{} : asked[i];
        for (size_t i = 0; i < 3; ++i) {
            if (ranges_[i].empty() || !(ranges_[i] == last_)) continue;
            for (size_t j = i; j + 1 < 3; ++j) ranges_[j] = ranges_[j + 1];
            ranges_[2] = {};
            break;
        }
        if (pos_ < ranges_[0].start || pos_ >= ranges_[0].end) pos_ = ranges_[0].start;
    }
    // The next block to send; false: nothing (the upload ended, or there is
    // none).
    bool next(Span& block) {
        if (!active_) return false;
        if (pos_ == ranges_[0].end) {
            active_ = false;
            if (!ranges_[1].empty() || !ranges_[2].empty()) ++endedWithRangesWaiting;
            return false;
        }
        block = {pos_, std::min(pos_ + block_, ranges_[0].end)};
        pos_ = block.end;
        if (pos_ == ranges_[0].end) {
            last_ = ranges_[0];
            ranges_[0] = ranges_[1];
            ranges_[1] = ranges_[2];
            ranges_[2] = {};
            pos_ = ranges_[0].start;
        }
        return true;
    }

    int endedWithRangesWaiting = 0;

private:
    uint64_t block_;
    bool active_ = false;
    Span ranges_[3];
    Span last_;
    uint64_t pos_ = 0;
};

class SourceRequestsTest : public SourceFixture {
protected:
    struct Peer {
        RecordingConnection* c = nullptr;
        FileSource* source = nullptr;
        RangeZeroUploader uploader;
        // Blocks sent when its turn comes (0: it never sends).
        int blocksPerRound = 1;
        bool corruptsFirstBlock = false;  // its first block goes out wrong
    };

    // Every 'G' the peer's source sent goes to its uploader, after the
    // layout and sizes of its ranges are checked.
    void deliverRequests(Peer& p) {
        for (const std::string& frame : static_cast<peerfake::FakePeerConnection*>(p.c)->take()) {
            if (frame.size() < 46 || frame[5] != 'G') continue;
            const std::vector<Span> asked = rangesOf(frame);
            ++requests;
            if (seen) seen(p, asked);
            bool emptySeen = false;
            for (const Span& r : asked) {
                if (r.empty()) {
                    emptySeen = true;
                    continue;
                }
                EXPECT_FALSE(emptySeen) << "a filled range after an empty slot: " << describe(asked);
                if (r.end - r.start < kSliver && !endsAGap(r)) {
                    ++slivers;
                    std::string around;
                    for (const Gap& g : download->partialFile()->gaps())
                        if (g.end + 200'000 > r.start && g.start < r.end + 200'000)
                            around += " " + std::to_string(g.start) + "-" + std::to_string(g.end);
                    ADD_FAILURE() << "a sliver: " << describe(asked) << " gaps:" << around << " peer " << p.blocksPerRound;
                }
            }
            p.uploader.request(asked);
        }
    }

    bool endsAGap(const Span& r) const {
        for (const Gap& g : download->partialFile()->gaps())
            if (g.start <= r.start && r.end == g.end) return true;
        return false;
    }

    static std::string describe(const std::vector<Span>& asked) {
        std::string out;
        for (const Span& r : asked) out += (out.empty() ? "" : ",") + std::to_string(r.start) + "-" + std::to_string(r.end);
        return out;
    }

    void send(Peer& p, const Span& block) {
        std::vector<unsigned char> bytes(data.begin() + static_cast<std::ptrdiff_t>(block.start),
                                         data.begin() + static_cast<std::ptrdiff_t>(block.end));
        if (p.corruptsFirstBlock) {
            bytes[0] ^= 0xFF;
            p.corruptsFirstBlock = false;
            ++corrupted;
        }
        download->receiveBlock(bytes.data(), block.start, block.end, p.c);
    }

    int requests = 0;
    int slivers = 0;
    int corrupted = 0;
    // Sees every request a peer receives.
    std::function<void(const Peer&, const std::vector<Span>&)> seen;
};

TEST_F(SourceRequestsTest, RequestsCarryFilledRangesFirstNoSliversAndTheFileCompletes) {
    struct Case {
        const char* name;
        bool fastExtended;
        bool slowExtended;
        int slowBlocksPerRound;
        uint32_t seed;
    };
    const Case cases[] = {
        {"plain peers, the slow one a tenth as fast", false, false, 1, 1},
        {"extended peers, the slow one a third as fast", true, true, 3, 2},
        {"a plain fast peer and an extended slow one", false, true, 1, 3},
        {"an extended fast peer and a plain slow one", true, false, 2, 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        requests = slivers = corrupted = 0;
        // Eight crumbs and a short one.
        makeDownload(8 * kCrumb + 57'600, 30 + k.seed);
        download->setState(std::make_unique<DLS_Downloading>(*download));
        // Asked in this order: a peer that never sends, a trickler (a byte
        // at a time), the slow peer (its first block wrong), the fast one.
        std::vector<Peer> peers;
        peers.reserve(4);
        const struct {
            bool extended;
            uint64_t block;
            int blocksPerRound;
            double rate;
        } kinds[] = {{k.slowExtended, kBlock, 0, 0.0},
                     {k.fastExtended, 1, 1, 1.0},
                     {k.slowExtended, kBlock, k.slowBlocksPerRound, 50.0},
                     {k.fastExtended, kBlock, 10, 500.0}};
        uint8_t seed = static_cast<uint8_t>(100 + 4 * k.seed);
        for (const auto& kind : kinds) {
            Peer& p = peers.emplace_back();
            p.c = &conn(peerUser(seed++, kind.extended));
            p.c->rate = kind.rate;
            p.uploader = RangeZeroUploader(kind.block);
            p.blocksPerRound = kind.blocksPerRound;
            p.source = transferring(*p.c);
        }
        peers[2].corruptsFirstBlock = true;
        std::mt19937 rng(k.seed);
        int round = 0;
        for (; round < 20'000 && !download->partialFile()->isComplete(); ++round) {
            for (Peer& p : peers) deliverRequests(p);
            Peer& p = peers[rng() % peers.size()];
            for (int b = 0; b < p.blocksPerRound; ++b) {
                Span block;
                if (!p.uploader.next(block)) break;
                send(p, block);
                deliverRequests(p);
            }
            // A second of source time every ten rounds (the fast peer sends
            // about half a crumb a second).
            if (round % 10 == 9) {
                // The download's tick: its sources' and its own clock (a
                // failed crumb's writers wait on it before they take it back).
                download->tick(1'000);
                for (Peer& q : peers) {
                    // The pool connects a source that is to be asked again;
                    // the peer grants a slot at once.
                    if (q.source->getStateCode() == fss::kUnasked) {
                        service.status = kConnectExists;
                        service.answer = q.c;
                        q.source->tryConnect();
                    }
                    // Asked for its part map on a new connection, it has
                    // the whole file.
                    if (q.source->getStateCode() == fss::kWaitForChunksBQ) {
                        boolarray whole(download->numCrumbs());
                        whole.fill(true);
                        q.source->partMapReceived(q.c, whole);
                    }
                    if (q.source->getStateCode() == fss::kOnQueue) q.source->startTransfer(q.c);
                }
            }
        }
        EXPECT_TRUE(download->partialFile()->isComplete()) << "after " << round << " rounds";
        EXPECT_EQ(corrupted, 1);
        EXPECT_GT(requests, 10);
        EXPECT_EQ(slivers, 0);
        for (const Peer& p : peers)
            EXPECT_EQ(p.uploader.endedWithRangesWaiting, 0) << "an upload ended on an empty range 0";
        for (Peer& p : peers) removeSource(p.source);
        download->waitForCompletion();
        queue.runAll();
        download->release();
        download = nullptr;
    }
}

// A peer that takes its slot and sends nothing: after 30 s its ranges go
// back and it waits as gone; after the retry delay it is connected and asked
// again, on the same connection. Ranges it was asked and never sent are no
// repeat of anything it sent: it is asked for the pieces the crumb table cut,
// whole, cycle after cycle, and a request never starts with an empty slot.
TEST_F(SourceRequestsTest, AStallingPeerAskedAgainGetsTheSameWholeRangesEveryTime) {
    const uint64_t h = kCrumb / 2;
    const uint64_t size = kCrumb + 57'600;
    const struct {
        bool extended;
        std::vector<Span> pieces;
    } cases[] = {
        {false, {{0, 184'320}, {184'320, h}, {h, h + 184'320}, {h + 184'320, kCrumb}, {kCrumb, size}}},
        {true, {{0, h}, {h, kCrumb}, {kCrumb, size}}},
    };
    for (const auto& [extended, pieces] : cases) {
        SCOPED_TRACE(extended ? "extended peer" : "plain peer");
        makeDownload(size, 5);
        download->setState(std::make_unique<DLS_Downloading>(*download));
        Peer p;
        p.c = &conn(peerUser(extended ? 61 : 60, extended));
        p.source = transferring(*p.c);
        std::vector<std::vector<Span>> asked;
        for (int cycle = 0; cycle < 20; ++cycle) {
            for (const std::string& frame : static_cast<peerfake::FakePeerConnection*>(p.c)->take())
                if (frame.size() >= 46 && frame[5] == 'G') asked.push_back(rangesOf(frame));
            ASSERT_EQ(asked.size(), static_cast<size_t>(cycle + 1)) << "asked once a cycle";
            for (int64_t t = 0; t <= fss::kSilentSourceMs; t += 1'000) p.source->tick(1'000);
            ASSERT_EQ(p.source->getStateCode(), fss::kGone);
            for (int64_t t = 0; t <= fss::kGoneBaseDelayMs * 4; t += 10'000) {
                p.source->tick(10'000);
                if (p.source->getStateCode() != fss::kGone) break;
            }
            ASSERT_EQ(p.source->getStateCode(), fss::kUnasked);
            p.source->setFailures(0);
            service.status = kConnectExists;
            service.answer = p.c;
            p.source->tryConnect();
            // Its map was forgotten meanwhile: asked for again ('O').
            if (p.source->getStateCode() == fss::kWaitForChunksBQ) p.source->partMapReceived(p.c, allBits());
            ASSERT_EQ(p.source->getStateCode(), fss::kOnQueue);
            theSourceList().clear();
            ASSERT_TRUE(p.source->startTransfer(p.c));
        }
        for (const std::vector<Span>& request : asked) {
            EXPECT_FALSE(request[0].empty()) << describe(request);
            for (const Span& r : request)
                EXPECT_TRUE(r.empty() || std::find(pieces.begin(), pieces.end(), r) != pieces.end())
                    << "not a piece the crumb table cut: " << describe(request);
        }
        removeSource(p.source);
        download->cancel();
        queue.runAll();
        download->release();
        download = nullptr;
    }
}


// A source asked first sends its first range fast while the last ranges are
// out, then slows to a trickle (100-byte blocks at 200 B/s) beside an honest
// source at 1 MB/s; both answer as uploaders must (range 0 of the last
// request, in full; a request takes 100 ms to reach the peer). Whatever the
// honest source sends of a range it was asked for and the file still lacks
// is kept, also after the trickler took that range while the honest source's
// first bytes were under way; a range the honest source took from the
// trickler stays with it (no range goes back and forth); the file completes
// within seconds, the honest source sends at most about twice the file and
// is never let go.
TEST_F(SourceRequestsTest, ATricklerHoldingTheLastRangesNeitherTakesThemBackNorCostsTheHonestSourceItsBytes) {
    constexpr int64_t kStepMs = 100;
    constexpr uint64_t kHonestPerStep = 100'000;  // 1 MB/s
    constexpr int64_t kTrickleEveryMs = 500;      // 100 bytes: 200 B/s
    constexpr uint64_t kTrickleBlock = 100;
    for (const bool extended : {true, false}) {
        SCOPED_TRACE(extended ? "extended peers" : "plain peers");
        requests = slivers = corrupted = 0;
        const uint64_t size = 2 * kCrumb;
        makeDownload(size, extended ? 41 : 42);
        download->setState(std::make_unique<DLS_Downloading>(*download));
        // The trickler is asked first: it holds three ranges, the honest
        // source the next.
        Peer trickler;
        trickler.c = &conn(peerUser(extended ? 150 : 152, extended));
        trickler.c->rate = 0.2;
        trickler.source = transferring(*trickler.c);
        Peer honest;
        honest.c = &conn(peerUser(extended ? 151 : 153, extended));
        honest.c->rate = 1'000.0;
        honest.source = transferring(*honest.c);
        const uint64_t fast = trickler.source->slot(0).end;  // its first range
        // The peers that asked for each range, in the order asked.
        std::map<std::pair<uint64_t, uint64_t>, std::vector<const Peer*>> askedOf;
        seen = [&](const Peer& p, const std::vector<Span>& asked) {
            for (const Span& r : asked) {
                if (r.empty()) continue;
                std::vector<const Peer*>& owners = askedOf[{r.start, r.end}];
                if (owners.empty() || owners.back() != &p) owners.push_back(&p);
            }
        };
        uint64_t trickled = 0;
        uint64_t honestSent = 0;
        uint64_t honestThrownAway = 0;
        bool honestLetGo = false;
        int64_t ms = 0;
        for (; ms < 120'000 && !download->partialFile()->isComplete(); ms += kStepMs) {
            // The requests of the last step reach the peers now.
            deliverRequests(trickler);
            deliverRequests(honest);
            Span block;
            if (trickled < fast) {
                trickler.uploader.setBlock(fast);
                if (trickler.uploader.next(block)) send(trickler, block);
                trickled = fast;
                trickler.uploader.setBlock(kTrickleBlock);
            } else if (ms % kTrickleEveryMs == 0 && trickler.uploader.next(block)) {
                send(trickler, block);
            }
            for (uint64_t sent = 0; sent < kHonestPerStep && honest.uploader.next(block);) {
                const bool missing = download->partialFile()->overlaps(block.start, block.end);
                const std::vector<unsigned char> bytes(data.begin() + static_cast<std::ptrdiff_t>(block.start),
                                                       data.begin() + static_cast<std::ptrdiff_t>(block.end));
                if (download->receiveBlock(bytes.data(), block.start, block.end, honest.c) != DataVerdict::Written &&
                    missing)
                    honestThrownAway += block.end - block.start;
                sent += block.end - block.start;
                honestSent += block.end - block.start;
            }
            download->tick(static_cast<int32_t>(kStepMs));
            for (Peer* q : {&trickler, &honest}) {
                const uint32_t code = q->source->getStateCode();
                if (q == &honest && (code == fss::kGone || code == fss::kBadSource)) honestLetGo = true;
                // The pool connects a source that is to be asked again; the
                // peer grants a slot at once.
                if (code == fss::kUnasked) {
                    service.status = kConnectExists;
                    service.answer = q->c;
                    q->source->tryConnect();
                }
                if (q->source->getStateCode() == fss::kWaitForChunksBQ) q->source->partMapReceived(q->c, allBits());
                if (q->source->getStateCode() == fss::kOnQueue) {
                    theSourceList().clear();
                    q->source->startTransfer(q->c);
                }
            }
        }
        EXPECT_TRUE(download->partialFile()->isComplete()) << "after " << ms << " ms";
        EXPECT_LE(ms, 10'000) << "the file took " << ms << " ms";
        EXPECT_EQ(honestThrownAway, 0u) << "bytes of the honest source the file lacked were thrown away";
        EXPECT_LE(honestSent, 2 * size) << "the honest source sent " << honestSent << " bytes for " << size;
        EXPECT_FALSE(honestLetGo) << "the honest source was let go";
        for (const auto& [range, owners] : askedOf) {
            // Asked of one source, taken by the other, and at most taken
            // back once: never a third time.
            EXPECT_LE(owners.size(), 3u) << "range " << range.first << "-" << range.second << " went back and forth";
        }
        EXPECT_EQ(slivers, 0);
        seen = nullptr;
        removeSource(trickler.source);
        removeSource(honest.source);
        download->waitForCompletion();
        queue.runAll();
        download->release();
        download = nullptr;
    }
}

// The 'G' frames sent on c since the last look; every frame is forgotten.
int takeRequests(RecordingConnection& c) {
    int n = 0;
    for (const std::string& frame : static_cast<peerfake::FakePeerConnection&>(c).take())
        if (frame.size() > 5 && frame[5] == 'G') ++n;
    return n;
}

std::vector<Span> slotsOf(const FileSource& s) {
    std::vector<Span> out;
    for (int k = 0; k < 3; ++k) out.push_back({s.slot(k).start, s.slot(k).end});
    return out;
}

// Ends a download made in a loop of cases.
void endDownload(SourceFixture& f, std::vector<FileSource*> sources) {
    for (FileSource* s : sources) f.removeSource(s);
    f.download->cancel();
    f.queue.runAll();
    f.download->release();
    f.download = nullptr;
}

// An uploader takes a request for all it is to send, and goes back to the
// start of range 0 when that is not the range it is sending: a source asks
// its peer again only when its ranges change. Ranges given up and taken
// again as they were, by hand or on the ticks of a source with nothing
// asked, send nothing however often; a change sends one request; the first
// request of a transfer always goes.
TEST_F(SourceRequestsTest, ASourceAsksItsPeerAgainOnlyWhenItsRangesChange) {
    const struct {
        const char* name;
        std::function<void(FileSource&)> poke;
    } cases[] = {
        {"its last range given up and taken again",
         [](FileSource& s) {
             s.giveUpRequest(2);
             s.requestRanges();
         }},
        {"its last range released and taken again",
         [](FileSource& s) {
             s.releaseRequest(2);
             s.requestRanges();
         }},
        {"every range given up, taken again on its tick",
         [](FileSource& s) {
             for (int k = 0; k < 3; ++k) s.giveUpRequest(0);
             s.tick(600);
         }},
    };
    uint8_t seed = 170;
    for (const bool extended : {true, false}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.name) + (extended ? ", extended peer" : ", plain peer"));
            // Three ranges hold the whole file: a range given back is taken
            // again as it was.
            makeDownload(extended ? kCrumb + 1000 : 427'520, seed);
            download->setState(std::make_unique<DLS_Downloading>(*download));
            RecordingConnection& c = conn(peerUser(seed++, extended));
            FileSource* s = transferring(c);
            const std::vector<Span> asked = slotsOf(*s);
            EXPECT_EQ(takeRequests(c), 1);
            for (int i = 0; i < 50; ++i) k.poke(*s);
            ASSERT_EQ(slotsOf(*s), asked) << "the ranges were taken again as they were";
            EXPECT_EQ(takeRequests(c), 0) << "the peer was asked again for what it is being asked";

            // The first range is given up and taken again behind the
            // others: the ranges change, one request goes.
            s->giveUpRequest(0);
            s->requestRanges();
            ASSERT_EQ(slotsOf(*s), (std::vector<Span>{asked[1], asked[2], asked[0]}));
            EXPECT_EQ(takeRequests(c), 1);
            // The first request of a transfer goes even when it asks what
            // the last one asked.
            s->sendRanges(false);
            EXPECT_EQ(takeRequests(c), 0);
            s->sendRanges(true);
            EXPECT_EQ(takeRequests(c), 1);
            // Queued by the peer, then given a slot again on the same
            // connection: the new transfer's first request goes.
            ASSERT_TRUE(s->queuedByPeer(&c));
            theSourceList().clear();
            ASSERT_TRUE(s->startTransfer(&c));
            ASSERT_EQ(s->getStateCode(), fss::kTransferring);
            EXPECT_EQ(takeRequests(c), 1);
            endDownload(*this, {s});
        }
    }
}

// 40 hosts at one address, held after a proof against it, beside an honest
// source holding every range: the download gives them no range, so they
// take none from the honest source, whether they read faster by their
// connections or have no rate yet, and whichever of its ranges they offer
// (a range given up and taken back would be asked of its peer again,
// perhaps behind the others, moving its uploader's position).
TEST_F(SourceRequestsTest, SourcesGivenNoRangeTakeNoneFromAnHonestSource) {
    constexpr uint32_t kHeldAddress = 0x0200000A;
    constexpr int kHosts = 40;
    const struct {
        const char* name;
        bool byRate;      // no rate yet (else faster by their connections)
        bool wholeFile;   // else only the first crumb
    } cases[] = {
        {"faster connections, the whole file", false, true},
        {"faster connections, the first crumb", false, false},
        {"no rate yet, the whole file", true, true},
        {"no rate yet, the first crumb", true, false},
    };
    uint8_t seed = 180;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Two crumbs and a bit: three ranges, all asked of the honest source.
        makeDownload(kCrumb + 1000, seed);
        download->setState(std::make_unique<DLS_Downloading>(*download));
        RecordingConnection& hc = conn(peerUser(seed++, true));
        hc.rate = k.byRate ? 1'000.0 : 1.0;
        FileSource* honest = transferring(hc);
        ASSERT_NE(honest->slot(2).end, 0u);
        // Its first bytes come, and its rate is measured.
        const uint64_t first = honest->slot(0).start;
        ASSERT_EQ(download->receiveBlock(data.data() + first, first, first + 1000, &hc), DataVerdict::Written);
        honest->tick(1'000);
        double rate = 0.0;
        ASSERT_TRUE(honest->measuredRate(rate));
        const std::vector<Span> asked = slotsOf(*honest);
        takeRequests(hc);

        download->addresses().proven(kHeldAddress, 0);
        boolarray offered(download->numCrumbs());
        if (k.wholeFile)
            offered.fill(true);
        else
            offered.set(0, true);
        std::vector<FileSource*> hosts;
        for (int i = 0; i < kHosts; ++i) {
            UserMeta user = peerUser(static_cast<uint8_t>(seed + i), true);
            user.setAddress(kHeldAddress);
            RecordingConnection& rc = conn(user);
            rc.rate = k.byRate ? 0.0 : 10.0;
            FileSource* host = addSource(user, &rc);
            host->connectionEstablished(&rc);
            host->partMapReceived(&rc, offered);
            ASSERT_TRUE(host->startTransfer(&rc));
            ASSERT_EQ(host->getStateCode(), fss::kTransferring);
            hosts.push_back(host);
        }
        seed = static_cast<uint8_t>(seed + kHosts);
        for (int t = 0; t < 8; ++t)
            for (FileSource* host : hosts) host->tick(600);
        for (FileSource* host : hosts) EXPECT_FALSE(host->hasRequests());
        EXPECT_EQ(slotsOf(*honest), asked) << "the honest source's ranges moved";
        EXPECT_EQ(takeRequests(hc), 0) << "the honest source's peer was asked again";
        hosts.push_back(honest);
        endDownload(*this, hosts);
    }
}

// A source with no rate of its own and nothing asked may take one range of
// a measured source to show its rate: never the range that source's data
// is coming for (both peers would send it), and once a transferring state
// (one whose peer sends nothing would take one again on every tick, each
// time its range went back). A new transferring state may take one again.
TEST_F(SourceRequestsTest, ASourceWithNoRateTakesOneRangeNotStartedToShowItOnceATransfer) {
    // One short crumb: the whole file is one range, being sent.
    makeDownload(100'000, 190);
    download->setState(std::make_unique<DLS_Downloading>(*download));
    RecordingConnection& hc = conn(peerUser(190, true));
    hc.rate = 100.0;
    FileSource* honest = transferring(hc);
    ASSERT_EQ(download->receiveBlock(data.data(), 0, 1000, &hc), DataVerdict::Written);
    honest->tick(1'000);
    double rate = 0.0;
    ASSERT_TRUE(honest->measuredRate(rate));
    takeRequests(hc);
    RecordingConnection& nc = conn(peerUser(191, true));
    FileSource* newcomer = transferring(nc);
    for (int t = 0; t < 5; ++t) newcomer->tick(600);
    EXPECT_FALSE(newcomer->hasRequests()) << "took the range whose data is coming";
    EXPECT_TRUE(honest->requested(1000, 100'000));
    EXPECT_EQ(takeRequests(hc), 0);
    endDownload(*this, {newcomer, honest});

    // Three ranges, the first being sent: the newcomer takes the last.
    makeDownload(kCrumb + 1000, 191);
    download->setState(std::make_unique<DLS_Downloading>(*download));
    RecordingConnection& hc2 = conn(peerUser(192, true));
    hc2.rate = 100.0;
    honest = transferring(hc2);
    const Span last{honest->slot(2).start, honest->slot(2).end};
    ASSERT_FALSE(last.empty());
    ASSERT_EQ(download->receiveBlock(data.data(), 0, 1000, &hc2), DataVerdict::Written);
    honest->tick(1'000);
    ASSERT_TRUE(honest->measuredRate(rate));
    RecordingConnection& nc2 = conn(peerUser(193, true));
    newcomer = transferring(nc2);
    EXPECT_EQ(slotsOf(*newcomer), (std::vector<Span>{last, {}, {}})) << "one range not started";
    EXPECT_EQ(takeRequests(nc2), 1);
    // Its peer sends nothing; the range goes back to the honest source,
    // again and again: the newcomer does not take it again.
    for (int round = 0; round < 10; ++round) {
        if (newcomer->hasRequests()) newcomer->giveUpRequest(0);
        honest->requestRanges();
        ASSERT_TRUE(honest->requested(last.start, last.end));
        newcomer->tick(400);
    }
    EXPECT_FALSE(newcomer->hasRequests());
    EXPECT_EQ(takeRequests(nc2), 0) << "took a range to show its rate again";
    // Given a slot anew, it may show its rate once more.
    ASSERT_TRUE(newcomer->queuedByPeer(&nc2));
    theSourceList().clear();
    ASSERT_TRUE(newcomer->startTransfer(&nc2));
    EXPECT_EQ(slotsOf(*newcomer), (std::vector<Span>{last, {}, {}}));
    endDownload(*this, {newcomer, honest});
}

}  // namespace
