// Horde passes: every 10,000 ms of pool time the peers we download from get
// upload places (invitations, or the slot already serving them), and from
// the third pass on one of them is kept as the horde entry, whose slot is
// never given up. Sources come from a scripted list; time is stepped.
#include "DownloadTestKit.h"
#include "SourceTestKit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "transfer/TransferSettings.h"
#include "transfer/upload/UploadPool.h"

namespace {

Hash128 fileHash(uint8_t b) {
    Hash128 h;
    for (size_t i = 0; i < Hash128::kSize; ++i) h.data()[i] = static_cast<unsigned char>(b * 17 + i + 1);
    return h;
}

// A source of ours whose peer may or may not lack parts we hold.
struct PeerSource : dlkit::StubSource {
    PeerSource(uint8_t seed, double score) : StubSource(srckit::peerUser(seed, false), 8) { speed = score; }
    bool peerNeedsOurParts() override { return needs; }
    bool needs = true;
};

// The download side as the horde passes see it: nextSource walks the list
// once and then reports the end; rankSources gives the first n.
struct ScriptedSources : HordeSources {
    bool nextSource(Found& out) override {
        ++nextCalls;
        if (cursor >= list.size()) {
            cursor = 0;
            return false;
        }
        out = list[cursor++];
        return true;
    }
    std::vector<Found> rankSources(size_t n) override {
        asked.push_back(n);
        std::vector<Found> out(ranked.begin(), ranked.begin() + static_cast<long>(std::min(n, ranked.size())));
        return out;
    }
    std::vector<Found> list;
    std::vector<Found> ranked;
    size_t cursor = 0;
    int nextCalls = 0;
    std::vector<size_t> asked;
};

struct NoOwner : UploadOwner {
    void endUpload(Upload*) override {}
};

struct HordeBench {
    HordeBench() {
        theTransferSettings().hordeEnabled = true;
        pool.connections = &service;
        pool.hordeSources = &sources;
        pool.limitOverride = 10;  // floor 2
        pool.setNumSlots(2);
        pool.queue().doneHashing = true;
        for (uint8_t i = 1; i <= 6; ++i) peers.push_back(std::make_unique<PeerSource>(i, 10.0 * i));
    }
    ~HordeBench() { pool.shutdown(nullptr); }
    HordeSources::Found found(size_t i) { return {peers[i].get(), fileHash(static_cast<uint8_t>(i + 1))}; }
    // An upload of file b to peer seed in slot i.
    void serve(size_t i, uint8_t seed) {
        auto* up = new Upload(fileHash(static_cast<uint8_t>(seed)), "f", 1000, srckit::peerUser(seed, false), &owner);
        pool.activeSlots()[i]->setUpload(up, nullptr);
    }
    // Peer seeds of the waiting entries, '*' after a horde invitation.
    std::string waiting() {
        std::string out;
        for (const auto& w : pool.waiting()) {
            out += w->user.getName().c_str() + 4;
            if (w->horde != nullptr) out += '*';
            out += ' ';
        }
        return out;
    }
    // One horde pass: the pool runs just past the pass interval.
    void pass() {
        pool.doTask(UploadPool::kHordePassMs);
        pool.doTask(1);
    }

    srckit::ScriptedService service;
    ScriptedSources sources;
    NoOwner owner;
    std::vector<std::unique_ptr<PeerSource>> peers;
    UploadPool pool;
};

}  // namespace

TEST(UploadHorde, PassesComeEveryTenSecondsAndTheHordeEntryFromTheThird) {
    HordeBench b;
    b.sources.list = {b.found(0)};
    b.pool.doTask(UploadPool::kHordePassMs);
    EXPECT_TRUE(b.sources.asked.empty()) << "not before 10,000 ms";
    b.pool.doTask(1);
    EXPECT_EQ(b.sources.asked, (std::vector<size_t>{3})) << "two slots: target 4, less one, less no waiting";
    EXPECT_EQ(b.sources.nextCalls, 0);
    b.pass();
    EXPECT_EQ(b.sources.nextCalls, 0);
    EXPECT_EQ(b.pool.hordePasses(), 2);
    b.pass();
    EXPECT_GT(b.sources.nextCalls, 0) << "the third pass looks for a horde entry";
    ASSERT_NE(b.pool.hordeEntry(), nullptr);
    EXPECT_EQ(b.pool.hordePasses(), 0);
    EXPECT_EQ(b.waiting(), "1* ");
    EXPECT_EQ(b.pool.hordeEntry()->hash, fileHash(1)) << "invited for the file we download from it";

    // While the entry stands no other is looked for; the passes count on.
    const int calls = b.sources.nextCalls;
    for (int i = 0; i < 4; ++i) b.pass();
    EXPECT_EQ(b.sources.nextCalls, calls);
    EXPECT_EQ(b.pool.hordePasses(), 4);

    // A silent invitee drops out after 90,000 ms, and with it the entry.
    b.pool.doTask(WaitingUpload::kTimeoutMs);
    EXPECT_EQ(b.pool.hordeEntry(), nullptr);

    // Horde off: no passes at all.
    HordeBench off;
    theTransferSettings().hordeEnabled = false;
    for (int i = 0; i < 5; ++i) off.pass();
    EXPECT_TRUE(off.sources.asked.empty());
    EXPECT_EQ(off.pool.hordePasses(), 0);
    theTransferSettings().hordeEnabled = true;
}

TEST(UploadHorde, TheHordeEntryIsAPeerNotYetServedThatNeedsOurParts) {
    HordeBench b;
    // Peer 1 lacks nothing of ours; peer 2 is invited already; peer 3 is
    // served in slot 0 by an ordinary upload; peer 4 is free.
    b.peers[0]->needs = false;
    b.pool.queue().add(srckit::peerUser(2, false), fileHash(9));
    b.pool.doTask(1);  // the queue invites peer 2
    ASSERT_EQ(b.waiting(), "2 ");
    b.serve(0, 3);
    b.sources.list = {b.found(0), b.found(1), b.found(3)};
    b.pool.keepHordeEntry();
    ASSERT_NE(b.pool.hordeEntry(), nullptr);
    EXPECT_EQ(b.waiting(), "2 4* ");

    // Another look finds nothing new while the entry stands; once it is
    // gone, a source of a peer already served makes that slot the horde slot.
    b.pool.doTask(WaitingUpload::kTimeoutMs + 1);
    ASSERT_EQ(b.pool.hordeEntry(), nullptr);
    b.sources.list = {b.found(2)};
    b.sources.cursor = 0;
    b.pool.keepHordeEntry();
    EXPECT_EQ(b.pool.hordeEntry(), nullptr);
    ASSERT_EQ(b.pool.hordeSlot(), b.pool.activeSlots()[0]);
    EXPECT_TRUE(b.pool.isUploading(*b.peers[2]));
    EXPECT_FALSE(b.pool.isUploading(*b.peers[3]));
    EXPECT_EQ(b.pool.activeSlots()[0]->getRank(), 30.0 + UploadSlot::kHordeBonus) << "source score + 30000";

    // The horde slot is never picked as worst or lowest, even while its
    // source scores it below every other slot.
    b.serve(1, 5);
    b.peers[2]->speed = -40000.0;
    ASSERT_LT(b.pool.activeSlots()[0]->getRank(), b.pool.activeSlots()[1]->getRank());
    EXPECT_EQ(b.pool.lowestSlot(), b.pool.activeSlots()[1]);
    EXPECT_EQ(b.pool.pickWorstSlot(), b.pool.activeSlots()[1]);

    // The source goes away: the slot loses it and the mark goes.
    b.pool.forgetConnection(*b.peers[2]);
    EXPECT_EQ(b.pool.hordeSlot(), nullptr);
    EXPECT_FALSE(b.pool.isUploading(*b.peers[2]));
    EXPECT_EQ(b.pool.activeSlots()[0]->getRank(), 0.0);
    // With nothing eligible left the look ends without an entry.
    b.sources.list = {b.found(0)};
    b.sources.cursor = 0;
    b.pool.keepHordeEntry();
    EXPECT_EQ(b.pool.hordeEntry(), nullptr);
    EXPECT_EQ(b.pool.hordeSlot(), nullptr);
}

TEST(UploadHorde, FreeSlotsGoToTheBestRankedSources) {
    HordeBench b;
    b.pool.queue().add(srckit::peerUser(2, false), fileHash(9));
    b.pool.doTask(1);  // peer 2 is invited from the queue
    b.serve(0, 3);     // peer 3 is served already
    b.sources.ranked = {b.found(1), b.found(2), b.found(3), b.found(4), b.found(5)};
    b.pool.fillFreeSlots();
    // 4 - 1 - 1 waiting: two candidates asked for; peer 2 invited already is
    // dropped, peer 3's slot records its source.
    EXPECT_EQ(b.sources.asked, (std::vector<size_t>{2}));
    EXPECT_EQ(b.waiting(), "2 ");
    EXPECT_EQ(b.pool.activeSlots()[0]->hordeSource(), b.peers[2].get());
    EXPECT_TRUE(b.pool.isUploading(*b.peers[2]));

    b.sources.ranked = {b.found(3), b.found(4), b.found(5)};
    b.pool.fillFreeSlots();
    EXPECT_EQ(b.waiting(), "2 4* 5* ");
    EXPECT_EQ(b.pool.waiting().back()->hash, fileHash(5));
    // No room left: nothing is asked.
    b.pool.fillFreeSlots();
    EXPECT_EQ(b.sources.asked.size(), 2u);

    // A source that goes away leaves its invitation as an ordinary one.
    b.pool.forgetConnection(*b.peers[4]);
    EXPECT_EQ(b.waiting(), "2 4* 5 ");
}

TEST(UploadHorde, SwitchingHordeOffDropsTheHordeSourcesAndOnAsksForTheHighestDownload) {
    MessageQ queue;
    setTransferMessageQueue(&queue);
    DLPool downloads;
    HordeBench b;
    b.pool.downloadHost = &downloads;
    // Slot 0 serves peer 3, whose source becomes the horde slot's; slot 1's
    // upload keeps a horde source of its own.
    b.serve(0, 3);
    b.sources.list = {b.found(2)};
    b.pool.keepHordeEntry();
    ASSERT_EQ(b.pool.hordeSlot(), b.pool.activeSlots()[0]);
    b.serve(1, 5);
    b.pool.activeSlots()[1]->setHordeSource(b.peers[4].get());

    b.pool.setHorde(false);
    EXPECT_FALSE(theTransferSettings().hordeEnabled);
    EXPECT_EQ(b.pool.hordeSlot(), nullptr);
    for (UploadSlot* slot : b.pool.activeSlots()) EXPECT_EQ(slot->hordeSource(), nullptr);
    EXPECT_FALSE(b.pool.isUploading(*b.peers[2]));
    EXPECT_EQ(queue.pending(), 0u) << "nothing is asked of the downloads when horde goes off";

    b.pool.setHorde(true);
    EXPECT_TRUE(theTransferSettings().hordeEnabled);
    EXPECT_EQ(queue.pending(), 1u) << "the highest download is made sure of";
    queue.runAll();
    setTransferMessageQueue(nullptr);
}
