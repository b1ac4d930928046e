// The upload limit over a real loopback connection with time stepped through
// the socket pool: with the limits of "dumax 0 500" an upload of a large range
// puts out 500 KB (500,000 bytes) per simulated second, within 1 %, and the
// peer receives every byte in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "PartialTestKit.h"
#include "ScriptedPeer.h"
#include "WaitFor.h"
#include "i4min/file/i4_file.h"
#include "i4min/net/i4_protocol.h"
#include "net/ConnectionOptions.h"
#include "net/TheProtocol.h"
#include "net/peer/BWConnectionService.h"
#include "net/peer/ConnectionInterface.h"
#include "net/pool/STSocketPool.h"
#include "transfer/upload/Upload.h"

using namespace std::chrono_literals;

namespace {

constexpr double kUploadLimit = 500.0;  // KB/s = bytes per ms
constexpr int32_t kStepMs = 10;
constexpr int kSeconds = 5;

// Takes the first peer connection the service adds.
struct FirstConnection : ConnectionEventHandler {
    void onConnectionAdded(ConnectionInterface* c) override {
        if (connection == nullptr) connection = c;
    }
    void onConnectionRemoved(ConnectionInterface* c) override {
        if (c == connection) connection = nullptr;
    }
    void onConnectionEvent(UserMeta*) override {}
    ConnectionInterface* connection = nullptr;
};

struct NoOwner : UploadOwner {
    void endUpload(Upload*) override { ++ended; }
    int ended = 0;
};

}  // namespace

TEST(UploadBandwidth, SteppedTimeLetsThroughTheUploadLimit) {
    if (!theProtocol) theProtocol = i4_new_tcpip_protocol(nullptr);
    ConnectionOptions& options = theConnectionOptions();
    const double oldUp = options.getMaxUp();
    const double oldDown = options.getMaxDown();
    options.setMaxCon(45);
    // As "dumax 0 500" sets them: upload first, then download.
    options.setMaxUp(kUploadLimit);
    options.setMaxDown(0);

    partialkit::Sandbox box;
    const auto data = partialkit::makeData(4'000'000, 5);
    const std::string path = box.dir.path() + "/served.bin";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }

    auto service = std::make_unique<BWConnectionService>(0xE3, 4662);
    ASSERT_TRUE(service->listenOnAnyPort());
    FirstConnection first;
    service->addListener(&first);

    // The downloading peer: it checks every block against the file and
    // counts the data bytes that arrived in order.
    std::atomic<uint64_t> arrived{0};
    std::atomic<bool> wrong{false};
    scripted::PeerOptions peerOptions;
    peerOptions.path = path;
    peerOptions.idSeed = 40;
    peerOptions.hook = [&](scripted::Session&, const scripted::Packet& p) {
        if (p.opcode != 'F') return false;
        const uint32_t start = scripted::get32(p.payload, 16);
        const uint32_t end = scripted::get32(p.payload, 20);
        if (start != arrived.load() || end < start || p.payload.size() != 24u + (end - start) ||
            p.payload.compare(24, end - start, reinterpret_cast<const char*>(data.data()) + start, end - start) != 0)
            wrong = true;
        arrived = end;
        return true;
    };
    scripted::ScriptedPeer peer(peerOptions);

    STSocketPool* pool = service->pool();
    auto connecting = std::async(std::launch::async, [&] { return peer.connectTo(static_cast<uint16_t>(service->doorPort())); });
    ASSERT_TRUE(waitFor([&] {
        pool->doTask(1);
        return first.connection != nullptr;
    }, 10s, 0ms));
    ASSERT_NE(connecting.get(), nullptr);

    NoOwner owner;
    Hash128 hash;
    const uint32_t starts[3] = {0, 0, 0};
    const uint32_t ends[3] = {static_cast<uint32_t>(data.size()), 0, 0};
    auto* upload = new Ql4zUpload(hash, "served.bin", data.size(), nullptr, i4_open(path.c_str(), I4_READ),
                                  first.connection, starts, ends, &owner);
    upload->addRef();
    ASSERT_TRUE(upload->sendNext());
    ASSERT_TRUE(upload->sendNext());

    // Simulated seconds of 10 ms steps; the peer reads in real time.
    uint64_t before = upload->bytesSent();
    for (int second = 1; second <= kSeconds; ++second) {
        for (int step = 0; step < 1000 / kStepMs; ++step) pool->doTask(kStepMs);
        const uint64_t sent = upload->bytesSent() - before;
        before = upload->bytesSent();
        EXPECT_NEAR(static_cast<double>(sent), kUploadLimit * 1000.0, kUploadLimit * 10.0) << "second " << second;
        // The peer catches up (all but the two blocks in flight) before the
        // next second, so full socket buffers never hold the upload back.
        ASSERT_TRUE(waitFor([&] { return arrived.load() + 2 * Upload::kMaxBlock + 1024 >= upload->bytesSent(); }, 20s));
    }
    EXPECT_EQ(owner.ended, 0);

    // What left arrives, in order and unchanged: all but the block still
    // being written (no time passes now, so nothing more leaves).
    const uint64_t total = upload->bytesSent();
    EXPECT_TRUE(waitFor([&] {
        pool->doTask(0);
        return arrived.load() + Upload::kMaxBlock + 1000 >= total;
    }, 20s, 0ms)) << arrived.load() << " of " << total;
    EXPECT_LE(arrived.load(), total);
    EXPECT_FALSE(wrong.load());

    // As when the connection goes: the upload lets it go; the packets still
    // queued on it go with it.
    upload->stopIfConnection(first.connection);
    upload->release();
    service->removeListener(&first);
    peer.stop();
    service->shutdown();
    service.reset();
    options.setMaxUp(oldUp);
    options.setMaxDown(oldDown);
}
