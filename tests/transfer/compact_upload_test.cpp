// Uploads over a compact connection: the pool picks the compact kinds for a
// connection of that kind, and they send 'z' packets of at most 1280 bytes
// through the connection's own packets and send, keeping two in flight.
#include "transfer/upload/QZPUpload.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "OneFileStore.h"
#include "SourceTestKit.h"
#include "transfer/gateway/TransferGateway.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/upload/UploadPool.h"

using namespace srckit;

namespace {

// A compact connection with no socket: it keeps the packets it is given
// until the test lets them leave or drops them.
class FakeCompactConnection : public RecordingConnection, public CompactConnection {
public:
    using RecordingConnection::RecordingConnection;
    ~FakeCompactConnection() override {
        for (QZPPacket* p : queued) delete p;
    }
    bool isQZPConnection() override { return true; }
    QZPPacket* newCompactPacket(uint32_t totalSize, QZPPacketOwner* owner) override {
        sizes.push_back(totalSize);
        return new QZPPacket(totalSize, owner);
    }
    void sendCompact(QZPPacket* packet) override {
        sent.emplace_back(reinterpret_cast<const char*>(packet->data()), static_cast<size_t>(packet->size()));
        queued.push_back(packet);
    }
    // The oldest queued packet leaves (true) or is dropped unsent.
    bool deliver(bool leaves = true) {
        if (queued.empty()) return false;
        QZPPacket* p = queued.front();
        queued.pop_front();
        if (leaves) p->onSent();
        delete p;
        return true;
    }
    std::vector<uint32_t> sizes;
    std::vector<std::string> sent;  // every packet handed to sendCompact
    std::deque<QZPPacket*> queued;
};

// An ordinary connection that drops the part-data packets it is given.
class DroppingConnection : public RecordingConnection {
public:
    using RecordingConnection::RecordingConnection;
    void send(TCPPacket* packet, int) override {
        ++dropped;
        delete packet;
    }
    int dropped = 0;
};

uint32_t u32At(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

class CompactUpload : public SourceFixture {
protected:
    void SetUp() override {
        SourceFixture::SetUp();
        shared = partialkit::makeData(5000, 3);
        const std::string path = sandbox.dir.path() + "/shared.bin";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(shared.data()), static_cast<std::streamsize>(shared.size()));
        store.file = partialkit::makeMeta("shared.bin", shared);
        store.file.setPath(path.c_str());
        gateway = std::make_unique<TransferGatewayImp>(&store, &service);
        pool = &gateway->downloads();
        makeDownload(2 * kCrumbSize, 7, true);
        // The partial file holds its first crumb.
        ASSERT_TRUE(download->partialFile()->write(data.data(), 0, kCrumbSize));
    }
    void TearDown() override {
        SourceFixture::TearDown();
        gateway.reset();
    }
    Upload* make(const Hash128& hash, ConnectionInterface& c, uint32_t start, uint32_t end) {
        const uint32_t starts[3] = {start, 0, 0};
        const uint32_t ends[3] = {end, 0, 0};
        return theUploadPool().makeUpload(hash, starts, ends, &c, nullptr, "");
    }
    // Each packet handed over is 'z', the position, and the bytes of
    // `from` there.
    static void expectPackets(const FakeCompactConnection& c, const std::vector<unsigned char>& from,
                              const std::vector<std::pair<uint32_t, uint32_t>>& blocks) {
        ASSERT_EQ(c.sent.size(), blocks.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            const std::string& p = c.sent[i];
            const auto [pos, length] = blocks[i];
            ASSERT_EQ(p.size(), length + 5u) << i;
            EXPECT_EQ(c.sizes[i], length + 5u) << i;
            EXPECT_EQ(static_cast<unsigned char>(p[0]), 0x7A) << i;
            EXPECT_EQ(u32At(p, 1), pos) << i;
            EXPECT_TRUE(p.compare(5, length, reinterpret_cast<const char*>(from.data()) + pos, length) == 0) << i;
        }
    }

    OneFileStore store;
    std::unique_ptr<TransferGatewayImp> gateway;
    std::vector<unsigned char> shared;
};

}  // namespace

TEST_F(CompactUpload, ThePoolPicksTheCompactKindOnlyForACompactConnection) {
    DroppingConnection ordinary(peerUser(1, true));
    FakeCompactConnection compact(peerUser(2, true));
    struct Case {
        bool partial;
        ConnectionInterface* connection;
        const std::type_info& kind;
    };
    const Case cases[] = {
        {false, &ordinary, typeid(Ql4zUpload)},
        {false, &compact, typeid(QZPUpload)},
        {true, &ordinary, typeid(PartUpload)},
        {true, &compact, typeid(QZPPartUpload)},
    };
    for (const Case& c : cases) {
        Upload* made = make(c.partial ? meta.getHash() : store.file.getHash(), *c.connection, 0, 3000);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(typeid(*made), c.kind) << c.kind.name();
        made->closeFile(true);
        made->release();
    }
    EXPECT_EQ(ordinary.dropped, 2) << "one 'F' packet of 3000 bytes for each ordinary upload";
}

TEST_F(CompactUpload, SharedFileGoesOutInBlocksOf1280WithTwoInFlight) {
    FakeCompactConnection c(peerUser(2, true));
    Upload* up = make(store.file.getHash(), c, 100, 3100);
    ASSERT_NE(up, nullptr);
    auto* compact = dynamic_cast<QZPUpload*>(up);
    ASSERT_NE(compact, nullptr);
    EXPECT_EQ(compact->inFlight(), 2);
    expectPackets(c, shared, {{100, 1280}, {1380, 1280}});
    EXPECT_TRUE(c.take().empty()) << "nothing goes through the ordinary send";

    ASSERT_TRUE(c.deliver());
    expectPackets(c, shared, {{100, 1280}, {1380, 1280}, {2660, 440}});
    while (c.deliver()) {
    }
    EXPECT_TRUE(compact->idle());
    EXPECT_EQ(compact->inFlight(), 0);
    EXPECT_EQ(up->bytesSent(), 3000u + 3 * 5u);

    // A new request goes on at once; a packet dropped unsent is no longer in flight.
    const uint32_t starts[3] = {4000, 0, 0};
    const uint32_t ends[3] = {5000, 0, 0};
    up->addRanges(starts, ends);
    EXPECT_EQ(compact->inFlight(), 1);
    ASSERT_TRUE(c.deliver(false));
    EXPECT_EQ(compact->inFlight(), 0);
    expectPackets(c, shared, {{100, 1280}, {1380, 1280}, {2660, 440}, {4000, 1000}});
    up->closeFile(true);
    up->release();
}

TEST_F(CompactUpload, PartialFileGoesOutInCompactBlocks) {
    FakeCompactConnection c(peerUser(2, true));
    Upload* up = make(meta.getHash(), c, 1000, 4000);
    ASSERT_NE(dynamic_cast<QZPPartUpload*>(up), nullptr);
    while (c.deliver()) {
    }
    expectPackets(c, data, {{1000, 1280}, {2280, 1280}, {3560, 440}});
    up->closeFile(true);
    up->release();
}
