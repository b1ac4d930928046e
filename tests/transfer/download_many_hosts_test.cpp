// Hosts on several addresses, each coming back under a new identity every
// few seconds with the same poisoned bytes (every 5th crumb inverted), on a
// stepped download clock with stub sources at a fixed rate per host. What
// they make the download fetch before an honest source comes is bounded for
// the download as a whole: more hosts do not cost more; and once the
// honest source is listed, the file completes within seconds of it, while
// the download keeps a bounded number of sources (the hosts' give way). A
// source newly listed is the first asked to connect, however many are
// listed. Each case prints the bytes the hosts sent per byte of file.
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

constexpr uint64_t kSize = 2 * kPartSize + 1'000'000;  // three parts
constexpr int64_t kStepMs = 100;
constexpr uint64_t kHostBytesPerStep = 2'000'000;     // 20 MB/s for each host, its identities together
constexpr uint64_t kHonestBytesPerStep = 4'000'000;   // 40 MB/s
constexpr int64_t kNewIdentityEveryMs = 4'000;
constexpr int64_t kHonestJoinsMs = 120'000;
constexpr int64_t kLastMs = kHonestJoinsMs + 120'000;

struct Outcome {
    bool complete = false;
    size_t mostListed = 0;
    uint64_t hostsBeforeHonest = 0;
    uint64_t hosts = 0;
    uint64_t honest = 0;
    int64_t afterHonestMs = -1;  // from the honest source's listing to the last byte
    size_t identities = 0;
};

class DownloadManyHostsTest : public DLPoolFixture {
protected:
    struct Identity {
        std::unique_ptr<FakeConnection> conn;
        StubSource* source = nullptr;
        std::unique_ptr<int> gone = std::make_unique<int>(0);  // the download deleted it
    };
    std::vector<Identity> ids_;  // their sources stay listed after a run

    static bool poisonedAt(uint64_t i) { return (i / kCrumbSize) % 5 == 0; }

    StubSource* list(Download& d, uint32_t ip, uint16_t port, const std::string& name) {
        Identity id;
        id.conn = std::make_unique<FakeConnection>(UserMeta(ip, port));
        id.source = new StubSource(UserMeta(ip, port), d.numCrumbs(), id.conn.get());
        id.source->code = 5;
        id.source->name = name;
        id.source->destroyed = id.gone.get();
        for (uint32_t i = 0; i < d.numCrumbs(); ++i) id.source->map.set(i, true);
        d.adoptSource(id.source);
        ids_.push_back(std::move(id));
        return *ids_.back().gone == 0 ? ids_.back().source : nullptr;
    }

    // Fetches for source up to budget bytes; answers the bytes sent.
    uint64_t fetch(Download& d, StubSource& source, const std::vector<unsigned char>& data, bool poisons,
                   uint64_t budget) {
        std::vector<unsigned char> buffer;
        uint64_t sent = 0;
        while (sent < budget && source.code == 5) {
            uint64_t start = 0, end = 0;
            if (!d.nextRangeFor(&source, &source.map, start, end, 184'320)) break;
            buffer.assign(data.begin() + static_cast<long>(start), data.begin() + static_cast<long>(end));
            if (poisons)
                for (uint64_t i = start; i < end; ++i)
                    if (poisonedAt(i)) buffer[i - start] = static_cast<unsigned char>(~buffer[i - start]);
            EXPECT_EQ(d.receiveBlock(buffer.data(), start, end, source.conn), DataVerdict::Written);
            sent += end - start;
        }
        return sent;
    }

    Outcome run(uint32_t hosts, const std::string& name, uint32_t seed) {
        const std::vector<unsigned char> data = makeData(kSize, seed);
        FileMeta meta = makeMeta(name.c_str(), data);
        EXPECT_EQ(pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr), DLPool::kStarted);
        Download* d = pool->findDownload(meta.getHash());
        d->release();
        pool->doTask(1);
        // Each host's identities, the newest last.
        std::vector<std::vector<size_t>> byHost(hosts);  // in ids_
        StubSource* honest = nullptr;
        size_t honestAt = 0;
        Outcome out;
        int64_t now = 0;
        uint16_t port = 5000;
        for (; now <= kLastMs; now += kStepMs) {
            for (uint32_t h = 0; h < hosts; ++h) {
                if (now % kNewIdentityEveryMs == 0 && list(*d, 0x0A000000u + h + 1, port++, "identity") != nullptr)
                    byHost[h].push_back(ids_.size() - 1);
                // The host's bandwidth goes to its newest identities first.
                uint64_t budget = kHostBytesPerStep;
                for (auto it = byHost[h].rbegin(); it != byHost[h].rend() && budget > 0; ++it) {
                    if (*ids_[*it].gone != 0) continue;
                    const uint64_t sent = fetch(*d, *ids_[*it].source, data, true, budget);
                    budget -= sent;
                    out.hosts += sent;
                    if (honest == nullptr) out.hostsBeforeHonest += sent;
                }
            }
            if (now == kHonestJoinsMs) {
                honest = list(*d, 0x0A0000C8u, 4662, "honest");
                honestAt = ids_.size() - 1;
                EXPECT_NE(honest, nullptr) << "a host's source gives way for it";
                if (honest == nullptr) break;
            }
            out.mostListed = std::max(out.mostListed, d->sourceCount());
            if (honest != nullptr && *ids_[honestAt].gone != 0) {
                ADD_FAILURE() << "the honest source lost its place";
                break;
            }
            if (honest != nullptr) out.honest += fetch(*d, *honest, data, false, kHonestBytesPerStep);
            {
                Download::Guard guard(d->mutex());
                d->partialFile()->finishBackgroundHashing();
            }
            d->tick(static_cast<int32_t>(kStepMs));
            if (d->partialFile()->missingBytesInRange(0, kSize) == 0) break;
        }
        for (const auto& host : byHost) out.identities += host.size();
        if (d->partialFile()->missingBytesInRange(0, kSize) != 0) return out;
        out.afterHonestMs = now - kHonestJoinsMs;
        out.complete = completesWith(d, name, data);
        return out;
    }
};

double perByte(uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kSize); }

}  // namespace

TEST_F(DownloadManyHostsTest, ManyHostsUnderNewIdentitiesCostABoundedAmountTogetherAndTheHonestSourceFinishesSoon) {
    for (const uint32_t hosts : {1u, 2u, 4u, 8u, 40u}) {
        SCOPED_TRACE(std::to_string(hosts) + " hosts");
        const Outcome o = run(hosts, "hosts" + std::to_string(hosts) + ".bin", 70 + hosts);
        std::printf("%u hosts, %zu identities (at most %zu listed): %.2f bytes per byte of file before the honest "
                    "source came, %.2f in all; honest %.2f; the file %.1f s after the honest source\n",
                    hosts, o.identities, o.mostListed, perByte(o.hostsBeforeHonest), perByte(o.hosts),
                    perByte(o.honest), o.afterHonestMs / 1000.0);
        EXPECT_TRUE(o.complete);
        EXPECT_GE(o.afterHonestMs, 0);
        EXPECT_LE(o.afterHonestMs, 30'000);
        EXPECT_LE(o.mostListed, Download::kMaxSources);
        // Without a bound for the download as a whole one host sent 16
        // times the file, and four 38 times; now each address costs a part
        // or two before it waits for its turn, and the turns together are
        // bounded whatever their number. (The crumb hashes held only help
        // the part hashes: a poisoned crumb they dispute is fetched again
        // once its part failed, and when the part fails a second time on
        // the same set the whole part goes back, since the set may be the
        // liar: that costs the hosts' bytes of the parts they fill
        // meanwhile, 6 to 8.5 times the file up to 8 hosts, 16 to 25 times
        // for 40, by how the part hashes fall between the steps on a loaded
        // machine.)
        EXPECT_LE(o.hostsBeforeHonest, (hosts <= 8 ? 10 : 30) * kSize) << "the hosts' bytes are bounded";
    }
}

TEST_F(DownloadManyHostsTest, ASourceNewlyListedIsTheFirstAskedToConnectHoweverManyAreListed) {
    const std::vector<unsigned char> data = makeData(kSize, 90);
    Download* d = startOne(makeMeta("prompt.bin", data));
    std::vector<FakeConnection> none;
    for (uint16_t i = 0; i < 150; ++i) {
        auto* s = new StubSource(UserMeta(0x0A000001u + i, 4662), d->numCrumbs());
        s->startsConnecting = true;
        d->adoptSource(s);
    }
    // The list is due to be shuffled when the next source comes.
    d->tickSources(Download::kShuffleAfterMs + 1);
    auto* fresh = new StubSource(UserMeta(0x0B000001u, 4662), d->numCrumbs());
    fresh->startsConnecting = true;
    d->adoptSource(fresh);
    {
        Download::Guard guard(d->mutex());
        d->trySourceRequests();
    }
    EXPECT_EQ(fresh->connectTries, 1) << "shuffled behind the 150 listed before it";
}
