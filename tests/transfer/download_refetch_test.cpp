// Bytes fetched again after failed checks, with stub uploaders sending at
// full speed on a stepped download clock: a poisoner that alone holds the
// file and sends two of its parts wrong is asked for them again less and
// less often (10 s, 20 s, 40 s ... after each failed round), and the file
// completes once an honest source comes; an honest source that is gone or
// queued when the parts fail is asked for them first (a gone one connects
// again at once); two poisoners cannot pass the parts back and forth; a
// listed source that never sends holds them at most a minute; a poisoner
// proven bad leaves another poisoner's growing wait as it was; an honest
// source whose bytes failed beside a poisoner's fetches those crumbs again
// at once, even beside a source that never sends. Each case prints the
// bytes fetched per byte of file beside the honest uploader alone on the
// same file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DLPoolFixture.h"
#include "DownloadTestKit.h"
#include "PartialTestKit.h"
#include "WaitFor.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/download/FailedCrumbRule.h"
#include "transfer/partial/PartialFile.h"

using namespace partialkit;
using dlkit::FakeConnection;
using dlkit::StubSource;

namespace {

constexpr uint64_t kSize = 2 * kPartSize + 1'000'000;  // three parts
constexpr uint64_t kPoisoned = 2 * kPartSize;           // a poisoner sends parts 0 and 1 inverted
constexpr int64_t kStepMs = 100;
constexpr uint64_t kBytesPerStep = 4'000'000;  // 40 MB/s for each uploader

enum class Sends { Honest, Poisoner, Staller };  // right bytes, parts 0 and 1 inverted, nothing

struct Uploader {
    Sends kind;
    int64_t joinsAtMs = 0;
    // The state it is listed in when it joins: 5 transferring, 7 gone (it
    // connects once it is asked to), 3 queued (it is given a slot
    // slotAfterMs after it joined).
    uint32_t code = 5;
    int64_t slotAfterMs = 0;
    // The bytes it offers, and those of them a poisoner sends inverted.
    Gap offers{0, kSize};
    Gap inverts{0, kPoisoned};
};

struct Case {
    const char* what;
    std::vector<Uploader> uploaders;
};

struct Outcome {
    bool complete = false;
    int64_t tookMs = 0;
    uint64_t poisonersBeforeHonest = 0;  // bytes the poisoners sent before an honest source was listed
    uint64_t poisoners = 0;
    uint64_t honest = 0;
    int honestResets = 0;
    // When the poisoners sent again after resting 5 s or more (ms).
    std::vector<int64_t> retakesMs;
    // Each uploader's bytes, and when it sent again after resting 5 s or
    // more, in the case's order.
    std::vector<uint64_t> sentBy;
    std::vector<std::vector<int64_t>> retakesBy;
};

class DownloadRefetchTest : public DLPoolFixture {
protected:
    // The connections of the runs' sources, which stay listed in their
    // downloads after a run.
    std::vector<std::unique_ptr<FakeConnection>> conns_;
    Outcome run(const Case& c, const std::string& name, uint32_t seed) {
        const std::vector<unsigned char> data = makeData(kSize, seed);
        FileMeta meta = makeMeta(name.c_str(), data);
        EXPECT_EQ(pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr), DLPool::kStarted);
        Download* d = pool->findDownload(meta.getHash());
        d->release();
        pool->doTask(1);
        struct Live {
            Uploader plan;
            FakeConnection* conn = nullptr;  // kept in conns_: the sources outlive the run
            StubSource* source = nullptr;
            uint64_t sent = 0;
            int64_t listedAtMs = 0;
            int64_t lastSentMs = -1;
            std::vector<int64_t> retakesMs;
        };
        std::vector<Live> live;
        uint32_t ip = 0x0100000A;
        for (const Uploader& u : c.uploaders) {
            Live l;
            l.plan = u;
            l.conn = conns_.emplace_back(std::make_unique<FakeConnection>(UserMeta(ip, 4662))).get();
            ip += 0x01000000;
            live.push_back(std::move(l));
        }
        Outcome out;
        bool honestListed = false;
        int64_t lastPoisonMs = -1;
        std::vector<unsigned char> buffer;
        int64_t now = 0;
        for (; now <= 300'000; now += kStepMs) {
            for (Live& l : live) {
                if (l.source == nullptr && now >= l.plan.joinsAtMs) {
                    l.source = new StubSource(UserMeta(l.conn->getPeer()->address(), 4662), d->numCrumbs(), l.conn);
                    l.source->code = l.plan.code;
                    l.source->name = "uploader" + std::to_string(&l - live.data() + 1);
                    for (uint32_t i = 0; i < d->numCrumbs(); ++i)
                        l.source->map.set(i, uint64_t{i} * kCrumbSize >= l.plan.offers.start &&
                                                   uint64_t{i} * kCrumbSize < l.plan.offers.end);
                    d->adoptSource(l.source);
                    l.listedAtMs = now;
                    if (l.plan.kind == Sends::Honest) honestListed = true;
                }
                if (l.source == nullptr || l.plan.kind == Sends::Staller) continue;
                // A gone source asked to connect connects; a queued one gets
                // its slot in time.
                if (l.source->code == 7 && l.source->resets > 0) l.source->code = 5;
                if (l.source->code == 3 && now - l.listedAtMs >= l.plan.slotAfterMs) l.source->code = 5;
                if (l.source->code != 5) continue;
                for (uint64_t budget = kBytesPerStep; budget > 0;) {
                    uint64_t start = 0, end = 0;
                    if (!d->nextRangeFor(l.source, &l.source->map, start, end, 184'320)) break;
                    buffer.assign(data.begin() + static_cast<long>(start), data.begin() + static_cast<long>(end));
                    const Gap& wrong = l.plan.inverts;
                    if (l.plan.kind == Sends::Poisoner)
                        for (uint64_t i = std::max(start, wrong.start); i < std::min(end, wrong.end); ++i)
                            buffer[i - start] = static_cast<unsigned char>(~buffer[i - start]);
                    EXPECT_EQ(d->receiveBlock(buffer.data(), start, end, l.conn), DataVerdict::Written);
                    l.sent += end - start;
                    if (l.lastSentMs >= 0 && now - l.lastSentMs >= 5'000) l.retakesMs.push_back(now);
                    l.lastSentMs = now;
                    if (l.plan.kind == Sends::Poisoner) {
                        if (!honestListed) out.poisonersBeforeHonest += end - start;
                        if (lastPoisonMs >= 0 && now - lastPoisonMs >= 5'000) out.retakesMs.push_back(now);
                        lastPoisonMs = now;
                    }
                    budget -= std::min(budget, end - start);
                }
            }
            {
                Download::Guard guard(d->mutex());
                d->partialFile()->finishBackgroundHashing();
            }
            d->tick(static_cast<int32_t>(kStepMs));
            if (d->partialFile()->missingBytesInRange(0, kSize) == 0) break;
        }
        out.tookMs = now;
        for (const Live& l : live) {
            out.sentBy.push_back(l.sent);
            out.retakesBy.push_back(l.retakesMs);
            if (l.plan.kind == Sends::Poisoner) out.poisoners += l.sent;
            if (l.plan.kind == Sends::Honest) {
                out.honest += l.sent;
                if (l.source != nullptr) out.honestResets += l.source->resets;
            }
        }
        if (d->partialFile()->missingBytesInRange(0, kSize) != 0) return out;
        out.complete = completesWith(d, name, data);
        return out;
    }
};

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

double perByte(uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kSize); }

}  // namespace

TEST_F(DownloadRefetchTest, FailedPartsAreFetchedAgainBoundedlyAndTheFileCompletesOnceAnHonestSourceHasIt) {
    const Outcome alone = run({"honest alone", {{Sends::Honest}}}, "alone.bin", 60);
    ASSERT_TRUE(alone.complete);
    const double aloneRatio = perByte(alone.honest);
    EXPECT_DOUBLE_EQ(aloneRatio, 1.0);
    const Case lone{"a lone poisoner, an honest source after 90 s", {{Sends::Poisoner}, {Sends::Honest, 90'000}}};
    const Case gone{"the honest source gone when the parts fail", {{Sends::Poisoner}, {Sends::Honest, 0, 7}}};
    const Case queued{"the honest source queued 5 s when the parts fail",
                      {{Sends::Poisoner}, {Sends::Honest, 0, 3, 5'000}}};
    const Case two{"two poisoners, an honest source after 90 s",
                   {{Sends::Poisoner}, {Sends::Poisoner}, {Sends::Honest, 90'000}}};
    const Case staller{"a listed source that never sends, an honest source after 90 s",
                       {{Sends::Poisoner}, {Sends::Staller, 0, 3}, {Sends::Honest, 90'000}}};
    int n = 0;
    for (const Case* c : {&lone, &gone, &queued, &two, &staller}) {
        SCOPED_TRACE(c->what);
        ++n;
        const Outcome o = run(*c, "case" + std::to_string(n) + ".bin", 60 + static_cast<uint32_t>(n));
        if (std::getenv("REFETCH_LINES")) for (const std::string& line : ui.lines) std::printf("  %s\n", line.c_str());
        ui.lines.clear();
        EXPECT_TRUE(o.complete);
        const double fetched = perByte(o.poisoners + o.honest);
        std::printf("%s: %.2f bytes fetched per byte of file (poisoners %.2f, %.2f before an honest source was "
                    "listed), in %.1f s; honest alone %.2f, ratio %.2f\n",
                    c->what, fetched, perByte(o.poisoners), perByte(o.poisonersBeforeHonest), o.tookMs / 1000.0,
                    aloneRatio, fetched / aloneRatio);
        std::string retakes;
        for (const int64_t ms : o.retakesMs) retakes += " " + std::to_string(ms / 1000.0).substr(0, 5);
        std::printf("  the poisoners sent again at (s):%s\n", retakes.c_str());
        // A lone poisoner sends at most 4 times the file; a second one's
        // first failure on each crumb tells something new and does not
        // lengthen the wait.
        EXPECT_LE(o.poisonersBeforeHonest, (c == &two ? 5 : 4) * kSize) << "the poisoners' bytes are bounded";
        // Once the honest source is listed, the parts come from it, at once
        // (a source asked to connect, a queued one once its slot opens); a
        // part it fills beside bytes a poisoner left in it fails once.
        EXPECT_LE(o.honest, 2 * kSize);
        if (c == &lone || c == &two || c == &staller) {
            EXPECT_LE(o.tookMs, 90'000 + 2'000);
        }
        if (c == &gone) {
            EXPECT_GT(o.honestResets, 0) << "the gone source was asked to connect";
            EXPECT_LE(o.tookMs, 2'000);
            EXPECT_LE(o.poisoners, kSize) << "the poisoner was not asked again";
        }
        if (c == &queued) {
            EXPECT_LE(o.tookMs, 5'000 + 2'000);
            EXPECT_LE(o.poisoners, kSize) << "the poisoner waited for the queued source";
        }
        if (c == &lone) {
            ASSERT_FALSE(o.retakesMs.empty());
            EXPECT_LT(o.retakesMs[0], 12'000) << "a lone writer is asked again after 10 s";
            for (size_t i = 1; i < o.retakesMs.size(); ++i)
                EXPECT_GT(o.retakesMs[i] - o.retakesMs[i - 1], 10'000) << "and then more and more seldom";
        }
        if (c == &staller) {
            // The crumbs the set disputed go back on its word alone first:
            // their writer waits its own first wait, not the listed
            // source's minute. Once the whole part failed, the source that
            // never sends holds it back a while (only).
            ASSERT_GE(o.retakesMs.size(), 2u) << "a source that never sends holds the failed parts back a while only";
            EXPECT_LT(o.retakesMs[0], 12'000);
            EXPECT_GE(o.retakesMs[1] - o.retakesMs[0], failed_crumb::kNonWriterWaitMs);
            EXPECT_LT(o.retakesMs[1], 90'000);
        }
    }
}

TEST_F(DownloadRefetchTest, ASourceProvenBadLeavesTheBackOffOfAnotherPoisonersCrumbsAsItWas) {
    // One poisoner holds part 0, another parts 1 and 2; each sends its
    // first part wrong, and each is the only one to ask for it: each is
    // asked again more and more seldom. An honest source of part 0 comes
    // at 45 s and proves the first poisoner bad; the second's wait for part
    // 1 goes on growing (no retake before 70 s). An honest full source
    // comes at 140 s.
    const Gap part0{0, kPartSize};
    const Gap part1{kPartSize, 2 * kPartSize};
    const Case c{"a poisoner of part 0 proven bad beside one of part 1",
                 {{Sends::Poisoner, 0, 5, 0, part0, part0},
                  {Sends::Poisoner, 0, 5, 0, {kPartSize, kSize}, part1},
                  {Sends::Honest, 45'000, 5, 0, part0},
                  {Sends::Honest, 140'000}}};
    const Outcome o = run(c, "backoff.bin", 70);
    EXPECT_TRUE(o.complete);
    EXPECT_NE(joined(ui.lines).find("Dropped source uploader1 of backoff.bin"), std::string::npos) << joined(ui.lines);
    std::string retakes;
    for (const int64_t ms : o.retakesBy[1]) retakes += " " + std::to_string(ms / 1000.0).substr(0, 5);
    std::printf("the poisoner of part 1 sent %.2f times the file, again at (s):%s\n", perByte(o.sentBy[1]),
                retakes.c_str());
    // Its retakes before the full honest source came: 10 s, 20 s, 40 s ...
    // apart, never sooner than the last wait.
    int64_t last = 0, wait = 0;
    for (const int64_t ms : o.retakesBy[1]) {
        if (ms >= 140'000) break;
        EXPECT_GE(ms - last, std::max<int64_t>(wait, failed_crumb::kFirstWaitMs)) << "retaken at " << ms << " ms";
        wait = ms - last;
        last = ms;
    }
    EXPECT_LE(o.sentBy[1], 4 * kPartSize + (kSize - 2 * kPartSize));
}

TEST_F(DownloadRefetchTest, AnHonestSourceFetchesTheCrumbsItSharedWithAPoisonerAtOnce) {
    // Two poisoners beside an honest source from the start, in both
    // orders: the crumbs where the honest source's bytes meet a poisoner's
    // fail with both in them. The honest source, whose own crumbs verified,
    // has the first turn and takes each of them again at once, before the
    // other poisoner and without the writers' first wait: the file
    // completes about as fast as the honest source alone would bring it.
    // So it does beside one poisoner and a listed source that never sends
    // (queued), which would otherwise hold the crumbs a minute.
    const Case honestFirst{"honest before two poisoners", {{Sends::Honest}, {Sends::Poisoner}, {Sends::Poisoner}}};
    const Case poisonersFirst{"two poisoners first", {{Sends::Poisoner}, {Sends::Poisoner}, {Sends::Honest}}};
    const Case queued{"a poisoner and a queued source that never sends",
                      {{Sends::Honest}, {Sends::Poisoner}, {Sends::Staller, 0, 3}}};
    int n = 0;
    for (const Case* c : {&honestFirst, &poisonersFirst, &queued}) {
        SCOPED_TRACE(c->what);
        ++n;
        const Outcome o = run(*c, "mixed" + std::to_string(n) + ".bin", 80 + static_cast<uint32_t>(n));
        EXPECT_TRUE(o.complete);
        std::printf("%s: %.1f s, poisoners %.2f, honest %.2f times the file\n", c->what, o.tookMs / 1000.0,
                    perByte(o.poisoners), perByte(o.honest));
        EXPECT_LT(o.tookMs, failed_crumb::kFirstWaitMs / 4) << "no crumb waited for its writers";
        // (1.4 to 1.9 times the file, by the order the crumbs are asked in.)
        EXPECT_LE(o.honest, 5 * kSize / 2);
    }
}
