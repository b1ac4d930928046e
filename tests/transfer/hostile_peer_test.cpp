// Downloads over real loopback sockets from scripted peers (the real hello,
// answers from a file on disk), in this process: honest peers bring the file
// in byte for byte while hostile ones send short and long blocks, ranges
// beyond the file or never asked for, lying part maps, out-of-range crumb
// notices, strings with huge lengths, tags we never asked for, call-backs to
// low IDs and truncated frames of every transfer opcode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PartialTestKit.h"
#include "ScriptedPeer.h"
#include "core/msg/MessageQ.h"
#include "i4min/net/i4_protocol.h"
#include "net/ConnectionOptions.h"
#include "net/TheProtocol.h"
#include "net/peer/BWConnectionService.h"
#include "net/pool/STSocketPool.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/gateway/TransferGateway.h"
#include "transfer/partial/FinishPartialMQM.h"
#include "transfer/sources/FileSourceInterface.h"
#include "transfer/sources/SourceList.h"

using namespace std::chrono_literals;
using scripted::Packet;
using scripted::PeerOptions;
using scripted::ScriptedPeer;
using scripted::Session;

namespace {

std::string le32(uint32_t v) {
    std::string s;
    scripted::put32(s, v);
    return s;
}
std::string text(const std::string& t) {
    std::string s;
    scripted::putText(s, t);
    return s;
}
std::string raw(const Hash128& h) { return std::string(reinterpret_cast<const char*>(h.data()), 16); }

class LoopbackDownload : public ::testing::Test {
protected:
    void SetUp() override {
        if (!theProtocol) theProtocol = i4_new_tcpip_protocol(nullptr);
        setTransferMessageQueue(&queue);
        theSourceList().clear();
        ConnectionOptions& options = theConnectionOptions();
        options.setMaxCon(45);
        UserMeta own(0x0100007F, 4662);
        Hash128 id;
        for (uint32_t i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(0x30 + i);
        own.setUserId(id);
        own.setName("client");
        options.you().copyFrom(&own);
        service = std::make_unique<BWConnectionService>(0xE3, 4662);
        ASSERT_TRUE(service->listenOnAnyPort());
        gateway = std::make_unique<TransferGatewayImp>(nullptr, service.get());
        pool = &gateway->downloads();
        pool->setFreeSpaceProbe([](const char*) { return uint64_t(1) << 40; });
        gateway->startTasks();
    }
    void TearDown() override {
        if (download) download->release();
        pool->removeAll();
        queue.runAll();
        gateway.reset();
        service->shutdown();
        service.reset();
        queue.runAll();
        setTransferMessageQueue(nullptr);
        theSourceList().clear();
    }

    // The file every peer serves, and the download of it.
    // withHashes false: the download knows only the file hash and asks its
    // peers for the hash set.
    void startDownload(uint64_t size, bool withHashes = true) {
        data = partialkit::makeData(size, 11);
        path = sandbox.dir.path() + "/served.bin";
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
        hashes = scripted::FileHashes::of(path);
        meta = partialkit::makeMeta("wanted.bin", data);
        if (!withHashes) {
            FileMeta bare;
            bare.setName("wanted.bin");
            bare.setSize(static_cast<uint32_t>(size));
            bare.setHash(meta.getHash());
            meta = bare;
        }
        ASSERT_EQ(hex(meta.getHash()), hex(hashes.fileHash));
        ASSERT_EQ(pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr), DLPool::kStarted);
        download = pool->findDownload(meta.getHash());
        ASSERT_NE(download, nullptr);
    }
    static std::string hex(const Hash128& h) { return h.toHexString(); }

    ScriptedPeer& addPeer(uint8_t seed, std::function<bool(Session&, const Packet&)> hook = nullptr) {
        PeerOptions o;
        o.path = path;
        o.idSeed = seed;
        o.hashes = &hashes;
        o.blockSize = 16 * 1024;
        o.hook = std::move(hook);
        peers.push_back(std::make_unique<ScriptedPeer>(o));
        EXPECT_TRUE(download->addSourceByLocator(peers.back()->locator().c_str()));
        return *peers.back();
    }

    // Runs the socket pool, the download pool and the transfer messages
    // until the condition holds.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto last = std::chrono::steady_clock::now();
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return done();
            const auto now = std::chrono::steady_clock::now();
            const auto elapsed = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
            // Whole milliseconds only: the fraction carries over, so quick
            // passes still add up to real time.
            last += std::chrono::milliseconds(elapsed);
            service->pool()->doTask(elapsed);
            pool->doTask(elapsed);
            queue.runAll();
        }
        return true;
    }
    // What the download holds when a wait fails: its sources, gaps and
    // crumbs.
    void describe() {
        ui.all.clear();
        download->printDetails();
        for (auto* src : download->sources()) {
            uint64_t st[3], en[3];
            src->getRequests(st, en);
            ui.all += std::to_string(src->getStateCode()) + " req " + std::to_string(st[0]) + "-" + std::to_string(en[0]) + "\n";
        }
        for (const Gap& g : download->partialFile()->gaps()) ui.all += "gap " + std::to_string(g.start) + "-" + std::to_string(g.end) + "\n";
        for (uint32_t c = 0; c < download->numCrumbs(); ++c)
            ui.all += "crumb " + std::to_string(c) + " w " + std::to_string(download->progress().getWeight(c)) + " missing " + std::to_string(download->progress().crumbMissingBytes(c)) + "\n";
        ui.all += "status " + std::to_string(download->getStatus()) + " transferred " + std::to_string(download->transferred()) + "\n";
    }
    bool arrived() const { return partialkit::sameBytes(sandbox.incoming + "/wanted.bin", data); }

    partialkit::RecordingUI ui;
    partialkit::Sandbox sandbox;
    MessageQ queue;
    std::unique_ptr<BWConnectionService> service;
    std::unique_ptr<TransferGatewayImp> gateway;
    DLPool* pool = nullptr;  // the gateway's
    std::vector<unsigned char> data;
    std::string path;
    scripted::FileHashes hashes;
    FileMeta meta;
    Download* download = nullptr;
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
};

TEST_F(LoopbackDownload, ThreeHonestPeersBringTheFileByteForByte) {
    startDownload(12'000'000);
    ScriptedPeer& a = addPeer(1);
    ScriptedPeer& b = addPeer(2);
    ScriptedPeer& c = addPeer(3);
    ASSERT_TRUE(pumpUntil([&] { return arrived(); })) << ui.all;
    EXPECT_GT(a.bytesServed() + b.bytesServed() + c.bytesServed(), 0u);
    // Every request named our file; the first packets were the name request
    // and the file-status request.
    for (const ScriptedPeer* p : {&a, &b, &c}) {
        if (p->count('G') == 0) continue;
        const std::vector<Packet> seen = p->packets();
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[0].opcode, 'X');
        EXPECT_EQ(seen[0].payload, raw(meta.getHash()));
        EXPECT_EQ(seen[1].opcode, 'O');
    }
}

// The honest peers, and the hostile ones that send right data after their
// noise, hold back their data until every hostile peer has been tried, so
// the download really meets them; then it completes from the honest ones. Sources whose connection keeps being closed must not take
// every connect turn from the others.
TEST_F(LoopbackDownload, HostilePeersAreShruggedOffAndTheHonestOnesFinish) {
    startDownload(4'000'000);
    const Hash128 hash = meta.getHash();
    const uint64_t size = data.size();
    std::atomic<int> shortSent{0};
    std::atomic<bool> hostileMet{false};
    const auto honest = [&hostileMet](Session&, const Packet& p) {
        if (p.opcode == 'G') waitFor([&] { return hostileMet.load(); }, 60s);
        return false;
    };
    addPeer(1, honest);

    // Blocks one byte short and one byte long of their range.
    ScriptedPeer& wrongLength = addPeer(10, [&](Session& s, const Packet& p) {
        if (p.opcode != 'G') return false;
        const uint32_t start = scripted::get32(p.payload, 16);
        const uint32_t end = scripted::get32(p.payload, 28);
        std::string payload = raw(hash) + le32(start) + le32(end);
        payload.append(end - start - 1, 'x');
        s.sendFrame('F', payload);
        ++shortSent;
        return true;
    });
    // Ranges beyond the file, ranges nobody asked for and, for the range of
    // its previous request (since completed), junk over verified data; then
    // honest data.
    auto previous = std::make_shared<std::pair<uint32_t, uint32_t>>(0, 0);
    ScriptedPeer& stray = addPeer(11, [&, size, previous](Session& s, const Packet& p) {
        if (p.opcode != 'G') return false;
        honest(s, p);
        uint32_t starts[3], ends[3];
        for (int k = 0; k < 3; ++k) {
            starts[k] = scripted::get32(p.payload, 16 + 4 * k);
            ends[k] = scripted::get32(p.payload, 28 + 4 * k);
        }
        const auto asked = [&](uint64_t a, uint64_t b) {
            for (int k = 0; k < 3; ++k)
                if (a < ends[k] && starts[k] < b) return true;
            return false;
        };
        s.sendFrame('F', raw(hash) + le32(static_cast<uint32_t>(size - 10)) + le32(static_cast<uint32_t>(size + 10)) +
                             std::string(20, 'y'));
        for (uint64_t at = 0; at + 1000 <= size; at += 486'400) {
            if (asked(at, at + 1000)) continue;
            s.sendFrame('F', raw(hash) + le32(static_cast<uint32_t>(at)) + le32(static_cast<uint32_t>(at + 1000)) +
                                 std::string(1000, 'z'));
            break;
        }
        if (previous->second > previous->first && !asked(previous->first, previous->second))
            s.sendFrame('F', raw(hash) + le32(previous->first) + le32(previous->second) +
                                 std::string(previous->second - previous->first, 'w'));
        *previous = {starts[0], ends[0]};
        return false;
    });
    // Noise before every answer: a lying part map, crumb notices beyond the
    // file, tags never asked for, a call-back to a low ID; then a name with
    // a huge declared length, which ends the connection.
    ScriptedPeer& noisy = addPeer(12, [&](Session& s, const Packet& p) {
        honest(s, p);
        if (p.opcode == 'O') {
            s.sendFrame('P', raw(hash) + std::string("\x05\x00\x1f", 3));
            return true;
        }
        s.sendFrame('j', raw(hash) + le32(1'000'000));
        s.sendFrame('n', raw(hash) + text("dd") + text("../../etc"));
        s.sendFrame('n', raw(hash) + text("tempFileName") + text("../../x"));
        s.sendFrame('Z', le32(0x00FFFFFF) + std::string("\x36\x12\x01", 3));
        if (p.opcode == 'X') s.sendFrame('Y', raw(hash) + std::string("\xff\xff", 2) + "abc");
        return false;
    });
    // Every transfer opcode cut to a single byte.
    ScriptedPeer& truncated = addPeer(13, [&](Session& s, const Packet& p) {
        honest(s, p);
        for (const uint8_t opcode : TransferGatewayImp::kOpcodes) s.sendFrame(opcode, "\x01");
        return false;
    });

    addPeer(2, honest);
    const bool done = pumpUntil(
        [&] {
            if (!hostileMet && wrongLength.count('G') > 0 && stray.count('X') > 0 && noisy.count('X') > 0 &&
                truncated.count('X') > 0)
                hostileMet = true;
            return arrived();
        },
        120s);
    if (!done) describe();
    ASSERT_TRUE(done) << ui.all;
    EXPECT_GT(wrongLength.count('G'), 0u) << "the hostile peers were asked";
    EXPECT_GT(shortSent.load(), 0);
    EXPECT_GT(stray.count('X') + noisy.count('X') + truncated.count('X'), 0u);
    EXPECT_EQ(download->partialFile()->subDirectory(), "");
    EXPECT_TRUE(pool->downloadCount() == 0 || download->getStatus() >= kDlDone);
}

// A download limit of 500 KB/s with a stepped clock: every simulated second
// lets through the limit's bytes, within 1 %. Time only advances while the
// peer has sent well ahead, so the limit and nothing else sets the pace.
TEST_F(LoopbackDownload, DownloadLimitLetsThroughItsBytesPerSimulatedSecond) {
    ConnectionOptions& options = theConnectionOptions();
    options.setMaxUp(0);
    options.setMaxDown(500);
    startDownload(12'000'000);
    ScriptedPeer& peer = addPeer(1);
    // Steps of 1 ms: many passes per frame, each stopping short of its
    // budget at a frame's end.
    constexpr int32_t kStepMs = 1;
    constexpr uint64_t kPerSecond = 500 * 1000;
    constexpr uint64_t kAhead = 64 * 1024;
    STSocketPool& sockets = *service->pool();
    const auto pass = [&](int32_t elapsed) {
        sockets.doTask(elapsed);
        pool->doTask(elapsed);
        queue.runAll();
    };
    // Until data flows, without simulated time.
    ASSERT_TRUE(pumpUntil([&] { return download->transferred() > 0; }, 30s)) << ui.all;
    std::vector<uint64_t> perSecond;
    uint64_t before = sockets.totalReceived();
    uint64_t writtenBefore = 0;
    int32_t simulated = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (perSecond.size() < 8 && std::chrono::steady_clock::now() < deadline) {
        const bool ahead = waitFor(
            [&] { return peer.bytesServed() >= static_cast<uint64_t>(download->transferred()) + kAhead; }, 300ms, 1ms);
        if (!ahead) {
            pass(0);  // the client's requests go out; no time passes
            continue;
        }
        pass(kStepMs);
        simulated += kStepMs;
        if (simulated % 1000 == 0) {
            // The first simulated second only warms up.
            const uint64_t now = sockets.totalReceived();
            if (simulated > 1000) perSecond.push_back(now - before);
            before = now;
            if (simulated == 1000) writtenBefore = static_cast<uint64_t>(download->transferred());
        }
    }
    options.setMaxDown(0);
    ASSERT_EQ(perSecond.size(), 8u) << "the peer did not keep ahead";
    for (size_t i = 0; i < perSecond.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(static_cast<double>(perSecond[i]), static_cast<double>(kPerSecond), kPerSecond / 100.0);
    }
    const uint64_t written = static_cast<uint64_t>(download->transferred()) - writtenBefore;
    EXPECT_NEAR(static_cast<double>(written), 8.0 * kPerSecond, 8.0 * kPerSecond / 100.0);
}

TEST_F(LoopbackDownload, WrongCrumbHashesFromEveryPeerDoNotKeepTheFileFromCompleting) {
    startDownload(10'000'000, /*withHashes=*/false);
    std::atomic<int> lies{0};
    std::set<Session*> lied;  // sessions that lied already (the peers' threads)
    std::mutex liedMutex;
    // Before serving, each peer hands over (once per connection) a hash set
    // with the right part hashes, which check against the file hash, and
    // crumb hashes that match nothing.
    const auto lying = [&](Session& s, const Packet& p) {
        if (p.opcode != 'G' && p.opcode != 'i') return false;
        {
            std::lock_guard<std::mutex> lock(liedMutex);
            if (!lied.insert(&s).second) return p.opcode == 'i';
        }
        std::vector<uint64_t> wrong = hashes.crumbs;
        for (uint64_t& c : wrong) c ^= 0x5A5A5A5A5A5A5A5Aull;
        s.sendFrame('h', scripted::hashSetBody(hashes.fileHash, hashes.parts, wrong));
        ++lies;
        return p.opcode == 'i';
    };
    addPeer(1, lying);
    addPeer(2, lying);
    addPeer(3, lying);
    // Each crumb fails twice before its hash gives way; its writers wait 10 s
    // before they fetch it again.
    const bool done = pumpUntil([&] { return arrived(); }, 120s);
    if (!done) describe();
    ASSERT_TRUE(done) << ui.all;
    EXPECT_GT(lies.load(), 0);
    EXPECT_TRUE(download->partialFile()->hashesKnown());
}

}  // namespace
