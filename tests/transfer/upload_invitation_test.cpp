// Five peers ask to be queued while two slots are fixed: each gets the rank
// its place gives (0x5C), the newest file entry is served first and its peers
// in arrival order ('U'), and an invitee that never asks for data loses its
// place after 90,000 ms of pool time, when the next peers are invited.
#include "DownloadTestKit.h"
#include "SourceTestKit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "transfer/upload/UploadPool.h"

namespace {

Hash128 fileHash(uint8_t b) {
    Hash128 h;
    for (size_t i = 0; i < Hash128::kSize; ++i) h.data()[i] = static_cast<unsigned char>(b * 29 + i + 3);
    return h;
}

// Connects to a peer whose connection the test holds; others stay pending.
struct PeerService : srckit::ScriptedService {
    ConnectionInterface* newConnection(UserMeta* peer, int& s, bool, uint32_t) override {
        ++calls;
        for (srckit::RecordingConnection* c : live)
            if (c->getPeer()->matches(peer)) {
                s = kConnectExists;
                return c;
            }
        s = kConnectPending;
        return nullptr;
    }
    std::vector<srckit::RecordingConnection*> live;
};

std::string rankFrame(uint32_t rank) { return srckit::frameHex("5c" + srckit::le32(rank)); }

}  // namespace

TEST(UploadInvitations, FivePeersTwoSlotsRanksOrderAndSilentInvitees) {
    const Hash128 a = fileHash(1), b = fileHash(2);
    PeerService service;
    UploadPool pool;
    pool.connections = &service;
    pool.limitOverride = 10;  // a floor of 2 slots
    pool.setNumSlots(2);
    ASSERT_EQ(pool.activeSlots().size(), 2u);
    pool.queue().doneHashing = true;
    pool.queue().isShared = [&](const Hash128& h) { return h == a || h == b; };

    std::vector<std::unique_ptr<srckit::RecordingConnection>> peers;
    for (uint8_t i = 1; i <= 6; ++i) {
        peers.push_back(std::make_unique<srckit::RecordingConnection>(srckit::peerUser(i, false)));
        service.live.push_back(peers.back().get());
    }
    auto& c = peers;

    // Arrival order: 1 -> A, 2 -> A, 3 -> B, 4 -> A, 5 -> B; 6 asks for a file
    // we neither share nor download.
    const std::pair<int, Hash128> asks[] = {{0, a}, {1, a}, {2, b}, {3, a}, {4, b}};
    for (const auto& [peer, hash] : asks) pool.queueRequest(c[peer].get(), hash);
    pool.queueRequest(c[5].get(), fileHash(3));
    EXPECT_EQ(c[5]->opcodes(), "H");
    EXPECT_EQ(pool.queue().waitingCount(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(c[i]->frames.empty()) << "ranks leave with the next pass";

    pool.doTask(50);
    // Rank = place in the file's list x file entries at the time of asking:
    // 1, 2, (1 x 2), (3 x 2), (2 x 2). The newest entry (B) is served first,
    // its peers in arrival order; an invitee's rank is not sent.
    EXPECT_EQ(c[0]->take(), std::vector<std::string>{rankFrame(1)});
    EXPECT_EQ(c[1]->take(), std::vector<std::string>{rankFrame(2)});
    EXPECT_EQ(c[3]->take(), std::vector<std::string>{rankFrame(6)});
    EXPECT_EQ(c[2]->opcodes(), "U");
    EXPECT_EQ(c[4]->opcodes(), "U");
    c[2]->take();
    c[4]->take();
    ASSERT_EQ(pool.waiting().size(), 2u);
    EXPECT_EQ(pool.waiting().front()->hash, b);
    EXPECT_EQ(pool.queue().waitingCount(), 3);

    // Asking again, while queued or invited, gives rank 0 and no second place.
    pool.queueRequest(c[0].get(), b);
    pool.queueRequest(c[2].get(), b);
    pool.doTask(50);
    EXPECT_EQ(c[0]->take(), std::vector<std::string>{rankFrame(0)});
    EXPECT_EQ(c[2]->take(), std::vector<std::string>{rankFrame(0)});
    EXPECT_EQ(pool.queue().waitingCount(), 3);

    // The invitees stay silent: 90,000 ms after the invitation they are
    // still invited; past it they are dropped (not queued again) and A's
    // first two peers are invited in the same pass.
    pool.doTask(WaitingUpload::kTimeoutMs - 50);
    EXPECT_EQ(pool.waiting().size(), 2u);
    EXPECT_TRUE(c[0]->frames.empty());
    pool.doTask(1);
    EXPECT_EQ(c[0]->opcodes(), "U");
    EXPECT_EQ(c[1]->opcodes(), "U");
    EXPECT_TRUE(c[3]->frames.empty());
    EXPECT_TRUE(c[2]->frames.empty() && c[4]->frames.empty());
    ASSERT_EQ(pool.waiting().size(), 2u);
    EXPECT_EQ(pool.waiting().front()->hash, a);
    EXPECT_EQ(pool.queue().waitingCount(), 1) << "only peer 4 still waits";
    ASSERT_EQ(pool.queue().entryCount(), 1) << "B emptied and went";
    EXPECT_EQ(pool.queue().entries().front().hash, a);

    // A connection that goes ends the invitation; the last peer follows.
    pool.endRequest(c[0].get());
    pool.doTask(1);
    EXPECT_EQ(c[3]->opcodes(), "U");
    EXPECT_EQ(pool.queue().waitingCount(), 0);
    pool.shutdown(nullptr);
}

// The peer asks on a connection this side made (one not kept open for its
// own sake, e.g. made for another purpose): the rank's hold is the only one,
// and the invitation must neither lose it before the 'U' nor close the
// connection under the invited peer. The invitation holds it while it lasts.
TEST(UploadInvitations, InvitationOnAConnectionWeMadeKeepsItOpenWhileItLasts) {
    const Hash128 a = fileHash(1);
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept connection" : "connection closed when unheld");
        PeerService service;
        UploadPool pool;
        pool.connections = &service;
        pool.limitOverride = 10;
        pool.setNumSlots(2);
        pool.queue().doneHashing = true;
        pool.queue().isShared = [&](const Hash128& h) { return h == a; };
        srckit::RecordingConnection peer(srckit::peerUser(1, false));
        peer.keep = keep;
        service.live.push_back(&peer);

        pool.queueRequest(&peer, a);
        pool.doTask(50);
        EXPECT_EQ(peer.opcodes(), "U");
        EXPECT_FALSE(peer.closed) << "closed under the invitation";
        EXPECT_EQ(peer.holds, 1);

        // Silent for the whole invitation: it ends and lets the connection go.
        pool.doTask(WaitingUpload::kTimeoutMs + 1);
        pool.doTask(1);
        EXPECT_TRUE(pool.waiting().empty());
        EXPECT_EQ(peer.holds, 0);
        EXPECT_EQ(peer.closed, !keep);
        pool.shutdown(nullptr);
    }
}
