// A liar beside an honest source, on a stepped download clock with stub
// sources that take their ranges from the download's own range choice
// (nextRangeFor) at a fixed rate: the liar at 4 MB/s, the honest source at
// 1 MB/s (alone it takes its own time, about 30 s, for the 30,000,000-byte
// file: parts 0-2 whole, part 3 crumbs 60 and 61). Whatever the liar does,
// the file completes within twice the honest source's own time, byte for
// byte, and the honest source is never dropped:
//   - the liar sends its set (its own bytes' crumb hashes, which the short
//     last part agrees with), the last part, and one of its wrong crumbs in
//     every whole part, and sends nothing more, though listed; the honest
//     source comes 5 s in;
//   - the liar stays and serves one wrong crumb a part, with its own set
//     held, or with the right set held (given with the file), where its
//     other crumbs verify at once and vouch for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DLPoolFixture.h"
#include "DownloadTestKit.h"
#include "PartialTestKit.h"
#include "WaitFor.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/partial/PartialFile.h"

using namespace partialkit;
using dlkit::FakeConnection;
using dlkit::StubSource;

namespace {

constexpr uint64_t kC = kCrumbSize;
constexpr uint64_t kSize = 30'000'000;
constexpr int64_t kStepMs = 100;
constexpr uint64_t kLiarPerStep = 400'000;   // 4 MB/s
constexpr uint64_t kHonestPerStep = 100'000;  // 1 MB/s
constexpr int64_t kLastMs = 300'000;

// The liar's bytes: one crumb of each whole part inverted (5, 25, 45).
bool liesAt(uint64_t i) {
    const uint64_t crumb = i / kC;
    return crumb == 5 || crumb == 25 || crumb == 45;
}

enum class Liar { None, LeavesAfterOneCrumbAPart, StaysWithItsSet, StaysBesideTheRightSet };

struct Outcome {
    bool complete = false;
    int64_t tookMs = -1;
    uint64_t honest = 0;
    uint64_t liar = 0;
    bool honestDropped = false;
};

class DownloadLiarRoundsTest : public DLPoolFixture {
protected:
    std::vector<std::unique_ptr<FakeConnection>> conns_;

    StubSource* list(Download& d, uint32_t ip, const char* name) {
        auto* conn = conns_.emplace_back(std::make_unique<FakeConnection>(UserMeta(ip, 4662))).get();
        auto* s = new StubSource(UserMeta(ip, 4662), d.numCrumbs(), conn);
        s->code = 5;
        s->name = name;
        for (uint32_t i = 0; i < d.numCrumbs(); ++i) s->map.set(i, true);
        d.adoptSource(s);
        return s;
    }

    // Sends for source what the range choice gives it, at perStep bytes a
    // step on average (credit carries what a step left over or overdrew).
    uint64_t fetch(Download& d, StubSource& source, const std::vector<unsigned char>& bytes, uint64_t perStep,
                   int64_t& credit) {
        uint64_t sent = 0;
        credit = std::min<int64_t>(credit + static_cast<int64_t>(perStep), static_cast<int64_t>(perStep));
        while (credit > 0 && source.code == 5) {
            uint64_t start = 0, end = 0;
            if (!d.nextRangeFor(&source, &source.map, start, end, 184'320)) break;
            EXPECT_EQ(d.receiveBlock(bytes.data() + start, start, end, source.conn), DataVerdict::Written);
            sent += end - start;
            credit -= static_cast<int64_t>(end - start);
        }
        return sent;
    }

    Outcome run(Liar kind, uint32_t seed) {
        const std::vector<unsigned char> data = makeData(kSize, seed);
        std::vector<unsigned char> liars = data;
        for (uint64_t i = 0; i < kSize; ++i)
            if (liesAt(i)) liars[i] = static_cast<unsigned char>(~liars[i]);
        const std::string name = "rounds" + std::to_string(seed) + ".bin";
        // The right set comes with the file only in the last case.
        FileMeta meta = makeMeta(name.c_str(), data, kind == Liar::StaysBesideTheRightSet);
        const FileMeta liarsMeta = makeMeta(name.c_str(), liars);
        Download* d = startOne(meta);
        Outcome out;
        StubSource* liar = nullptr;
        StubSource* honest = nullptr;
        if (kind != Liar::None) {
            liar = list(*d, 0x0100000A, "liar");
            if (kind != Liar::StaysBesideTheRightSet) dlkit::offerHashSet(*d, *liar->conn, dlkit::hashSet(meta, liarsMeta));
        }
        if (kind == Liar::LeavesAfterOneCrumbAPart) {
            // The short last part agrees with its set; then one wrong crumb
            // in every whole part, and it leaves.
            dlkit::sendInBlocks(*d, *liar->conn, liars, 60 * kC, kSize);
            EXPECT_TRUE(waitFor([&] {
                d->tick(1);
                return d->partialFile()->meta().holdsCrumbHashes();
            })) << "the set is held once the last part verified";
            for (const uint64_t crumb : {5u, 25u, 45u}) dlkit::sendInBlocks(*d, *liar->conn, liars, crumb * kC, (crumb + 1) * kC);
            out.liar = 2 * kC + (kSize - 60 * kC) + kC;
            // It stays listed, queued, and never sends again (as a peer that
            // drops every connection is dialled again and again).
            liar->code = 3;
            liar = nullptr;
        }
        int64_t now = 0;
        int64_t liarCredit = 0, honestCredit = 0;
        for (; now <= kLastMs; now += kStepMs) {
            if (honest == nullptr && now >= (kind == Liar::None ? 0 : 5'000)) honest = list(*d, 0x0200000A, "honest");
            if (liar != nullptr) out.liar += fetch(*d, *liar, liars, kLiarPerStep, liarCredit);
            if (honest != nullptr) out.honest += fetch(*d, *honest, data, kHonestPerStep, honestCredit);
            {
                Download::Guard guard(d->mutex());
                d->partialFile()->finishBackgroundHashing();
            }
            d->tick(static_cast<int32_t>(kStepMs));
            if (honest != nullptr && honest->code == 6) out.honestDropped = true;
            // Whole, every part verified (the tick may have begun completing
            // it already).
            const PartialFile& partial = *d->partialFile();
            bool verified = partial.missingBytesInRange(0, kSize) == 0;
            for (uint32_t p = 0; verified && p < partial.partCount(); ++p) verified = partial.partVerified(p);
            if (verified) break;
        }
        out.tookMs = now;
        if (d->partialFile()->missingBytesInRange(0, kSize) != 0) return out;
        out.complete = completesWith(d, name, data);
        return out;
    }
};

}  // namespace

TEST_F(DownloadLiarRoundsTest, TheFileCompletesWithinTwiceTheHonestSourcesOwnTimeWhateverTheLiarDoes) {
    const Outcome alone = run(Liar::None, 80);
    ASSERT_TRUE(alone.complete);
    std::printf("the honest source alone: %.1f s\n", alone.tookMs / 1000.0);
    const struct {
        Liar kind;
        const char* what;
    } cases[] = {
        {Liar::LeavesAfterOneCrumbAPart, "a liar that leaves a wrong crumb in every whole part"},
        {Liar::StaysWithItsSet, "a liar that stays, one wrong crumb a part, its own set held"},
        {Liar::StaysBesideTheRightSet, "a liar that stays, one wrong crumb a part, the right set held"},
    };
    uint32_t seed = 81;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(c.kind, seed++);
        std::printf("%s: the file %s in %.1f s (%.2f times the honest source's own time); honest sent %.2f times "
                    "the file, the liar %.2f\n",
                    c.what, o.complete ? "complete" : "NOT complete", o.tookMs / 1000.0,
                    static_cast<double>(o.tookMs) / static_cast<double>(alone.tookMs),
                    static_cast<double>(o.honest) / kSize, static_cast<double>(o.liar) / kSize);
        EXPECT_TRUE(o.complete) << ui.printed();
        EXPECT_LE(o.tookMs, 2 * alone.tookMs);
        EXPECT_LE(o.honest, kSize * 16 / 10) << "the honest source sends at most 1.6 times the file";
        EXPECT_FALSE(o.honestDropped);
        EXPECT_EQ(ui.printed().find("Dropped source honest"), std::string::npos) << ui.printed();
        ui.lines.clear();
    }
}
