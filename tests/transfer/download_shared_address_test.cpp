// An honest source that shares its address with two poisoners (hosts behind
// one NAT; on one machine, the loopback), on a stepped download clock with
// stub sources at a fixed rate each: the poisoners invert every byte they
// send. The address soon takes turns after failed parts; the honest source
// must not be held with the poisoners once its own bytes have verified, so
// the file completes about as soon as when the honest source has an address
// of its own, whoever is listed first, and the honest source is never
// dropped. Each case prints its time and what each sent per byte of file.
// Identities of one host whose last part always fails still bring the rest
// of the file. Identities listed by user id take the turns of the address
// they connect from, as those listed with it do.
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
#include "core/ids/Hash128.h"
#include "net/peer/UserMeta.h"
#include "transfer/download/AddressLedger.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/partial/PartialFile.h"

using namespace partialkit;
using dlkit::FakeConnection;
using dlkit::StubSource;

namespace {

constexpr uint64_t kSize = 2 * kPartSize + 1'000'000;  // three parts
constexpr int64_t kStepMs = 100;
constexpr uint64_t kBytesPerStep = 1'000'000;  // 10 MB/s for every source
constexpr int64_t kLastMs = 180'000;
constexpr uint32_t kShared = 0x0100007F;  // 127.0.0.1
constexpr uint32_t kOwn = 0x0200007F;     // 127.0.0.2

struct Peer {
    std::unique_ptr<FakeConnection> conn;
    StubSource* source = nullptr;
    std::unique_ptr<int> gone = std::make_unique<int>(0);
    bool poisons = false;
    uint64_t poisonFrom = 0;  // the first byte it inverts, when it poisons
    uint64_t sent = 0;
};

struct Outcome {
    bool complete = false;
    int64_t ms = -1;
    bool honestDropped = false;
    uint64_t honestSent = 0;
    uint64_t poisonersSent = 0;
};

class DownloadSharedAddressTest : public DLPoolFixture {
protected:
    std::vector<Peer> peers_;  // kept: a download's sources outlive its run

    // byUserId: its record names a user id and no address, and it has no
    // connection yet (the test gives it its connection, from ip, later).
    void list(Download& d, uint32_t ip, uint16_t port, const char* name, bool poisons, bool byUserId = false) {
        Peer p;
        UserMeta record(byUserId ? 0 : ip, port);
        if (byUserId) {
            char id[33];
            std::snprintf(id, sizeof id, "%032x", 0xC0DE0000u + port);
            record.setUserId(Hash128(id));
        }
        p.conn = std::make_unique<FakeConnection>(record, ip, port);
        p.source = new StubSource(record, d.numCrumbs(), byUserId ? nullptr : p.conn.get());
        p.source->code = 5;
        p.source->name = name;
        p.source->destroyed = p.gone.get();
        p.poisons = poisons;
        for (uint32_t i = 0; i < d.numCrumbs(); ++i) p.source->map.set(i, true);
        d.adoptSource(p.source);
        peers_.push_back(std::move(p));
    }

    void fetch(Download& d, Peer& p, const std::vector<unsigned char>& data) {
        std::vector<unsigned char> buffer;
        uint64_t sent = 0;
        while (sent < kBytesPerStep && *p.gone == 0 && p.source->code == 5) {
            uint64_t start = 0, end = 0;
            if (!d.nextRangeFor(p.source, &p.source->map, start, end, 184'320)) break;
            buffer.assign(data.begin() + static_cast<long>(start), data.begin() + static_cast<long>(end));
            if (p.poisons)
                for (uint64_t i = std::max(start, p.poisonFrom); i < end; ++i)
                    buffer[i - start] = static_cast<unsigned char>(~buffer[i - start]);
            d.receiveBlock(buffer.data(), start, end, p.conn.get());
            sent += end - start;
        }
        p.sent += sent;
    }

    Outcome run(const std::string& name, uint32_t honestIp, bool honestFirst, bool crumbHashes, uint32_t seed) {
        const size_t first = peers_.size();
        const std::vector<unsigned char> data = makeData(kSize, seed);
        FileMeta meta = makeMeta(name.c_str(), data, crumbHashes);
        EXPECT_EQ(pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr), DLPool::kStarted);
        Download* d = pool->findDownload(meta.getHash());
        d->release();
        pool->doTask(1);
        if (honestFirst) list(*d, honestIp, 4662, "honest", false);
        list(*d, kShared, 4663, "poisoner", true);
        list(*d, kShared, 4664, "poisoner", true);
        if (!honestFirst) list(*d, honestIp, 4662, "honest", false);
        // The newest listed fetch first.
        Outcome out;
        int64_t now = 0;
        for (; now <= kLastMs; now += kStepMs) {
            for (size_t i = peers_.size(); i > first; --i) fetch(*d, peers_[i - 1], data);
            {
                Download::Guard guard(d->mutex());
                d->partialFile()->finishBackgroundHashing();
            }
            d->tick(static_cast<int32_t>(kStepMs));
            for (size_t i = first; i < peers_.size(); ++i)
                if (const Peer& p = peers_[i]; !p.poisons && (*p.gone != 0 || p.source->code == 6 || d->isDroppedSource(p.source)))
                    out.honestDropped = true;
            if (out.honestDropped || d->partialFile()->missingBytesInRange(0, kSize) == 0) break;
        }
        for (size_t i = first; i < peers_.size(); ++i)
            (peers_[i].poisons ? out.poisonersSent : out.honestSent) += peers_[i].sent;
        if (d->partialFile()->missingBytesInRange(0, kSize) != 0) return out;
        out.ms = now;
        out.complete = completesWith(d, name, data);
        return out;
    }
};

double perByte(uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kSize); }

}  // namespace

TEST_F(DownloadSharedAddressTest, AnHonestSourceBesideTwoPoisonersOnItsAddressFinishesAsSoonAsOnItsOwn) {
    struct Case {
        const char* what;
        uint32_t honestIp;
        bool honestFirst;
        bool crumbHashes;
    };
    const Case cases[] = {
        {"one address, the honest source listed first", kShared, true, false},
        {"one address, the honest source listed last", kShared, false, false},
        {"one address, with crumb hashes", kShared, true, true},
        {"the honest source on an address of its own", kOwn, true, false},
    };
    uint32_t seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run("shared" + std::to_string(seed) + ".bin", c.honestIp, c.honestFirst, c.crumbHashes, seed);
        ++seed;
        std::printf("%s: the file at %.1f s; honest %.2f, poisoners %.2f bytes per byte of file\n", c.what,
                    o.ms / 1000.0, perByte(o.honestSent), perByte(o.poisonersSent));
        EXPECT_FALSE(o.honestDropped);
        EXPECT_TRUE(o.complete);
        // Alone, the honest source needs about 2 s; the poisoners cost a few
        // failed parts and waits, never minutes.
        EXPECT_GE(o.ms, 0);
        EXPECT_LE(o.ms, 60'000);
    }
}

TEST_F(DownloadSharedAddressTest, IdentitiesOfAnAddressWhoseLastPartAlwaysFailsStillFetchTheRestOfTheFile) {
    // Three identities of one host, right in parts 0 and 1 and wrong in the
    // short last part, which fails first (and again): the address takes
    // turns, and a go that may choose its part passes over the one its
    // address's goes failed in while others are to be had. Kept to the
    // last part, every go failed there and parts 0 and 1 stayed half
    // missing for minutes.
    const std::vector<unsigned char> data = makeData(kSize, 77);
    FileMeta meta = makeMeta("lastfails.bin", data, false);
    ASSERT_EQ(pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr), DLPool::kStarted);
    Download* d = pool->findDownload(meta.getHash());
    d->release();
    pool->doTask(1);
    for (uint16_t port = 5000; port < 5003; ++port) {
        list(*d, kShared, port, "identity", true);
        peers_.back().poisonFrom = 2 * kPartSize;
    }
    int64_t now = 0;
    for (; now <= 60'000; now += kStepMs) {
        for (size_t i = peers_.size(); i > 0; --i) fetch(*d, peers_[i - 1], data);
        {
            Download::Guard guard(d->mutex());
            d->partialFile()->finishBackgroundHashing();
        }
        d->tick(static_cast<int32_t>(kStepMs));
        if (d->partialFile()->missingBytesInRange(0, 2 * kPartSize) == 0) break;
    }
    uint64_t sent = 0;
    for (const Peer& p : peers_) sent += p.sent;
    std::printf("parts 0 and 1 whole at %.1f s; the host sent %.2f bytes per byte of file\n", now / 1000.0,
                perByte(sent));
    EXPECT_EQ(d->partialFile()->missingBytesInRange(0, 2 * kPartSize), 0u);
    // About 2.4 s.
    EXPECT_LE(now, 10'000);
    EXPECT_TRUE(d->partialFile()->partVerified(0) && d->partialFile()->partVerified(1));
}

TEST_F(DownloadSharedAddressTest, IdentitiesListedByUserIdTakeTheTurnsOfTheAddressTheyConnectFrom) {
    // Four identities of one poisoning host, listed with its address or by
    // user id (no address known until they connect, from that address):
    // either way the address takes turns once its parts fail, and stays
    // theirs once they are no longer connected. Counted at the address they
    // were listed at (none), those listed by user id never did.
    struct Case {
        const char* what;
        bool byUserId;
    };
    const Case cases[] = {{"listed with their address", false}, {"listed by user id", true}};
    uint32_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<unsigned char> data = makeData(kSize, seed);
        Download* d = startOne(makeMeta(("byid" + std::to_string(seed++) + ".bin").c_str(), data, false));
        const size_t first = peers_.size();
        for (uint16_t port = 6000; port < 6004; ++port) list(*d, kShared, port, "identity", true, c.byUserId);
        d->tick(static_cast<int32_t>(kStepMs));
        // They connect.
        for (size_t i = first; i < peers_.size(); ++i) peers_[i].source->conn = peers_[i].conn.get();
        int64_t turnMs = -1;
        for (int64_t now = 0; now <= 30'000 && turnMs < 0; now += kStepMs) {
            for (size_t i = peers_.size(); i > first; --i) fetch(*d, peers_[i - 1], data);
            {
                Download::Guard guard(d->mutex());
                d->partialFile()->finishBackgroundHashing();
            }
            d->tick(static_cast<int32_t>(kStepMs));
            if (d->addresses().turn() == kShared) turnMs = now;
        }
        std::printf("%s: %u parts failed, the address's first turn at %.1f s\n", c.what, d->addresses().failures(),
                    turnMs / 1000.0);
        EXPECT_GE(turnMs, 0) << "the address they connect from takes turns";
        EXPECT_EQ(d->addresses().standing(kShared), AddressLedger::Standing::Failed);
        // Their connections close: they stay at the address they connected
        // from (a user id names none), its charges and turns theirs.
        for (size_t i = first; i < peers_.size(); ++i) peers_[i].source->conn = nullptr;
        d->tick(static_cast<int32_t>(kStepMs));
        Download::Guard guard(d->mutex());
        for (size_t i = first; i < peers_.size(); ++i)
            EXPECT_EQ(d->addressOf(*peers_[i].source), kShared) << "identity " << i - first;
    }
}
