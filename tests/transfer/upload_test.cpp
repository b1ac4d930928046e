// Uploads, slots and the slot manager, and the pool's queue requests,
// invitations and range requests, on connection doubles and an injected
// clock (the elapsed times handed to the tasks).
#include "CapturingUI.h"
#include "DownloadTestKit.h"
#include "SourceTestKit.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "i4min/file/i4_file.h"
#include "i4min/file/i4_ram_file.h"
#include "net/frame/TCPPacket.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/upload/UploadPool.h"

namespace {

// Since 31 is odd, the 256 values of b give 256 different first bytes, so no two seeds share a
// hash.
Hash128 hashOf(uint8_t b) {
    Hash128 h;
    for (size_t i = 0; i < Hash128::kSize; ++i) h.data()[i] = static_cast<unsigned char>(b * 31 + i + 1);
    return h;
}

// Keeps the packets queued on it until the test lets them leave.
class HoldingConnection : public dlkit::FakeConnection {
public:
    explicit HoldingConnection(const UserMeta& user) : dlkit::FakeConnection(user) {}
    // The connection owns each packet from send until deliver, so those that never left are freed
    // here.
    ~HoldingConnection() override {
        for (TCPPacket* p : queued) delete p;
    }
    // The bytes are copied into frames, so a test can still read a frame after its packet has been
    // delivered and deleted. onSent is not called here, and the upload therefore counts the packet
    // as in flight until deliver.
    void send(TCPPacket* packet, int) override {
        frames.emplace_back(reinterpret_cast<const char*>(packet->data()), static_cast<size_t>(packet->size()));
        queued.push_back(packet);
    }
    // The oldest queued packet leaves; false when none is queued.
    bool deliver() {
        if (queued.empty()) return false;
        TCPPacket* p = queued.front();
        // The packet comes off the queue before onSent runs, because onSent can make the upload
        // send its next packet, which lands in this same queue.
        queued.pop_front();
        p->onSent();
        delete p;
        return true;
    }
    std::deque<TCPPacket*> queued;
};

// Reads four bytes, low byte first, starting with the highest: 64 00 00 00 gives 100. The cast
// keeps bytes above 0x7F from being sign-extended. The caller must make sure that at + 3 lies
// within the string.
uint32_t u32At(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Only counts the endings and frees nothing, so a test can go on using an upload after it has
// ended.
struct NoOwner : UploadOwner {
    void endUpload(Upload*) override { ++ended; }
    int ended = 0;
};

struct FileFixture {
    FileFixture() {
        // The second term adds 1 every 512 bytes. The block at 10,240 is thus 20 higher, byte for
        // byte, than the one at 0, and a block read from the wrong offset shows up in the
        // comparison.
        for (int i = 0; i < 300'000; ++i) bytes.push_back(static_cast<char>(i * 7 + (i >> 9)));
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before make opens it.
        std::ofstream(dir.file("data.bin"), std::ios::binary) << bytes;
    }
    // Takes three ranges as start and end pairs, so r needs six values; {0, 100, 0, 0, 0, 0} is
    // one range of 100 bytes and two empty ones.
    Ql4zUpload* make(ConnectionInterface* c, std::vector<uint32_t> r, UploadOwner& owner) {
        const uint32_t starts[3] = {r[0], r[2], r[4]};
        const uint32_t ends[3] = {r[1], r[3], r[5]};
        auto* up = new Ql4zUpload(hash, "data.bin", bytes.size(), nullptr, i4_open(dir.file("data.bin").c_str(), I4_READ),
                                  c, starts, ends, &owner);
        // This reference belongs to the caller, who gives it back with release. Until then the
        // upload outlives its slot and its ending.
        up->addRef();
        return up;
    }
    TempDir dir;
    std::string bytes;
    Hash128 hash = hashOf(3);
};

// One 'F' frame: header 5, opcode, hash, start, end, data.
void expectData(const std::string& frame, const FileFixture& f, uint32_t start, uint32_t end) {
    // The 25 bytes are the opcode, 16 of hash and two 4-byte offsets; with the 5-byte header the
    // data begins at 30. The range 0-100 makes a frame of 130 bytes whose length field says 125.
    // The size is asserted first because the lines below index into the frame.
    ASSERT_EQ(frame.size(), 5u + 25u + (end - start));
    EXPECT_EQ(frame[5], 'F');
    EXPECT_EQ(u32At(frame, 1), 25u + (end - start)) << "body length";
    EXPECT_EQ(frame.substr(6, 16), std::string(reinterpret_cast<const char*>(f.hash.data()), 16));
    EXPECT_EQ(u32At(frame, 22), start);
    EXPECT_EQ(u32At(frame, 26), end);
    // Compared inside EXPECT_TRUE so that a failure prints the range and not thousands of data
    // bytes.
    EXPECT_TRUE(frame.substr(30) == f.bytes.substr(start, end - start)) << start << "-" << end;
}

}  // namespace

TEST(Upload, SendsEachRangeOnceWithTwoPacketsInFlight) {
    FileFixture f;
    HoldingConnection c(srckit::peerUser(1, false));
    NoOwner owner;
    Ql4zUpload* up = f.make(&c, {0, 100, 0, 0, 0, 0}, owner);
    EXPECT_TRUE(up->sendNext());
    // The second call succeeds although nothing is left to send, and the frame count below stays
    // at 1.
    EXPECT_TRUE(up->sendNext());
    ASSERT_EQ(c.frames.size(), 1u);
    expectData(c.frames[0], f, 0, 100);
    // The only packet is still queued on the connection, so idle means that no range is left to
    // send and not that everything has left.
    EXPECT_TRUE(up->idle()) << "all asked for is out: it waits for the next request";
    EXPECT_EQ(owner.ended, 0);

    // Ranges: beyond the file clipped, reversed and empty dropped, the one
    // just completed not sent again.
    const uint32_t starts[3] = {0, 299'990, 5000};
    const uint32_t ends[3] = {100, 400'000, 4000};
    up->addRanges(starts, ends);
    EXPECT_FALSE(up->idle());
    ASSERT_EQ(c.frames.size(), 2u) << "the continued upload sends at once";
    // The end 400,000 is cut to the file size, which leaves the last 10 bytes. Of the three ranges
    // this is the only one sent.
    expectData(c.frames[1], f, 299'990, 300'000);
    while (c.deliver()) {
    }
    EXPECT_TRUE(up->idle());
    // Nothing more comes: the idle upload ends after its grace time.
    up->tick(Upload::kIdleGraceMs);
    // A tick of exactly the grace time does not end the upload; it takes one that goes past it.
    EXPECT_EQ(owner.ended, 0);
    up->tick(Upload::kIdleGraceMs + 1);
    EXPECT_EQ(owner.ended, 1);
    up->release();
}

TEST(Upload, BlocksFollowTheRateUpToOneRequest) {
    FileFixture f;
    HoldingConnection c(srckit::peerUser(1, false));
    NoOwner owner;
    Ql4zUpload* up = f.make(&c, {0, 300'000, 0, 0, 0, 0}, owner);
    up->sendNext();
    up->sendNext();
    ASSERT_EQ(c.frames.size(), 2u);
    expectData(c.frames[0], f, 0, 10'240);
    // The second packet starts where the first ended although the first has not left yet: the
    // position moves on when a block is queued.
    expectData(c.frames[1], f, 10'240, 20'480);
    EXPECT_EQ(c.queued.size(), 2u);
    c.rate = 0;  // bytes per ms of the connection
    struct Case {
        double rate;
        // The blocks are 1, 2, 6 and 18 times 10,240 bytes. The last two rates give the same size,
        // which shows the cap at 184,320.
        uint32_t block;
    } cases[] = {{0.0, 10'240}, {10.0, 20'480}, {50.0, 61'440}, {500.0, 184'320}, {100000.0, 184'320}};
    for (const Case& k : cases) {
        // Each case has a connection of its own that reports a fixed rate, so no earlier
        // measurement carries over into the next case.
        struct RateConnection : HoldingConnection {
            using HoldingConnection::HoldingConnection;
            double upRate() override { return r; }
            double r = 0;
        };
        RateConnection rc(srckit::peerUser(2, false));
        rc.r = k.rate;
        Ql4zUpload* u2 = f.make(&rc, {0, 300'000, 0, 0, 0, 0}, owner);
        // One tick just past the sample time is enough for the block size to follow the rate; no
        // packet has to be sent.
        u2->tick(Upload::kSampleMs + 1);
        EXPECT_EQ(u2->blockSize(), k.block) << k.rate;
        u2->release();
    }
    // Each packet that leaves asks for the next: the whole range goes out
    // in order, with two in flight.
    while (c.deliver()) EXPECT_LE(c.queued.size(), 2u);
    // Each frame must start where the one before it ended. With the final check at 300,000 this
    // rules out gaps, overlaps and repeats in one pass.
    uint32_t at = 0;
    for (const std::string& frame : c.frames) {
        EXPECT_EQ(u32At(frame, 22), at);
        at = u32At(frame, 26);
    }
    EXPECT_EQ(at, 300'000u);
    EXPECT_EQ(up->bytesSent(), 0u) << "the double does not write through the socket path";
    up->release();
}

TEST(Upload, RankDropsAfterOnePart) {
    NoOwner owner;
    Upload up(hashOf(1), "x", 20'000'000, UserMeta(), &owner);
    EXPECT_EQ(up.getRank(), 0);
    // Exactly one part leaves the rank alone; the next byte lowers it.
    up.countSent(9'728'000);
    EXPECT_EQ(up.getRank(), 0);
    up.countSent(1);
    EXPECT_EQ(up.getRank(), -1);
    up.addPriority(30'000);
    // The result is 30,000 and not 29,999: once the upload has a priority, the drop by one for a
    // sent part no longer counts.
    EXPECT_EQ(up.getRank(), 30'000);
}

TEST(Upload, ThePartMapOfACompleteFileHasAByteOfOnePerPart) {
    NoOwner owner;
    const struct Case {
        uint64_t size;
        size_t parts;
    } cases[] = {
        {0, 0}, {1, 1}, {kPartSize - 1, 1}, {kPartSize, 1}, {kPartSize + 1, 2}, {3 * kPartSize + 5, 4},
    };
    for (const Case& c : cases) {
        Upload up(hashOf(1), "x", c.size, UserMeta(), &owner);
        // The old map is longer than any expected result, so one that was only overwritten and not
        // shortened would fail.
        std::vector<uint8_t> map{7, 7, 7, 7, 7, 7};  // left over from before: replaced
        up.getPartMap(map);
        // The parentheses matter: they make c.parts elements of value 1, where braces would make a
        // list of two numbers.
        EXPECT_EQ(map, std::vector<uint8_t>(c.parts, 1)) << c.size;
    }
}

namespace {
class PartUploadMap : public srckit::DownloadFixture {};
}  // namespace

// An upload from a download offers only the parts the download has whole: a
// single byte missing at either end of a part keeps that part out.
TEST_F(PartUploadMap, OnlyPartsThePartialFileHasWholeAreOffered) {
    // This size gives three parts, the last one only 5,000 bytes long.
    makeDownload(2 * kPartSize + 5000);
    PartialFile* partial = download->partialFile();
    ASSERT_NE(partial, nullptr);
    // Three empty ranges: the upload has nothing to send and serves only to be asked for its map.
    const uint32_t none[3] = {0, 0, 0};
    dlkit::FakeConnection c(srckit::peerUser(1, false));
    NoOwner owner;
    auto* up = new PartUpload(*download, nullptr, &c, none, none, &owner);
    up->addRef();
    std::vector<uint8_t> map;
    up->getPartMap(map);
    EXPECT_EQ(map, (std::vector<uint8_t>{0, 0, 0})) << "nothing yet";

    // Part 0 whole, part 1 but its last byte, the short last part but its first.
    ASSERT_TRUE(partial->write(data.data(), 0, 2 * kPartSize - 1));
    // The end offset is exclusive. Starting at 2 * kPartSize + 1 leaves a single byte missing, the
    // first of the last part.
    ASSERT_TRUE(partial->write(data.data() + 2 * kPartSize + 1, 2 * kPartSize + 1, data.size()));
    up->getPartMap(map);
    EXPECT_EQ(map, (std::vector<uint8_t>{1, 0, 0}));
    // Fills in the one byte that part 1 lacked. The last part still misses its first byte and
    // stays 0.
    ASSERT_TRUE(partial->write(data.data() + 2 * kPartSize - 1, 2 * kPartSize - 1, 2 * kPartSize));
    up->getPartMap(map);
    EXPECT_EQ(map, (std::vector<uint8_t>{1, 1, 0}));
    up->closeFile(true);
    up->release();
}

// --- slots and the slot manager --------------------------------------------------------------

namespace {

struct SlotBench {
    // The pool brings slots of its own, so the loop only adds what is missing up to busy. The
    // manager is reset last, after the slots are made and filled, and the tests count their times
    // from there.
    explicit SlotBench(int busy, double limit) {
        pool.setNumSlots(0);
        pool.limitOverride = limit;
        pool.peakRateOverride = 0;
        while (static_cast<int>(pool.activeSlots().size()) < busy) pool.newSlot();
        for (UploadSlot* s : pool.activeSlots()) fill(s);
        pool.manager().reset(true);
    }
    // The number of uploads made so far goes into the hash, so each one is for another file.
    void fill(UploadSlot* s) {
        auto* up = new Upload(hashOf(static_cast<uint8_t>(uploads.size() + 1)), "f", 1000, UserMeta(), nullptr);
        uploads.push_back(up);
        s->setUpload(up, nullptr);
    }
    // Runs the manager for ms in 1,000 ms steps.
    void run(int32_t ms) {
        // The last step is shortened to what is left: run(5001) makes five steps of 1,000 ms and
        // one of 1 ms. That is how the tests stop exactly at a limit or just past it.
        for (int32_t t = 0; t < ms; t += 1000) pool.manager().doTask(std::min<int32_t>(1000, ms - t));
    }
    size_t slots() { return pool.activeSlots().size(); }
    UploadPool pool;
    std::vector<Upload*> uploads;
};

}  // namespace

TEST(UploadSlotManager, OpensAFourthSlotAndClosesItWhenTheRateDoesNotRise) {
    struct Case {
        double totalAfter;  // total rate measured 30 s after the new slot filled
        size_t slotsAfter;
        UploadSlotManager::State stateAfter;
    };
    // The total before the new slot is 50. A rise of 5.5 is not enough to keep the slot, while 5.6
    // is.
    for (const Case c : {Case{54.0, 3, UploadSlotManager::CoolDown}, Case{55.5, 3, UploadSlotManager::CoolDown},
                         Case{55.6, 4, UploadSlotManager::Idle}}) {
        SlotBench b(3, 100.0);
        b.pool.measuredRateOverride = 50.0;
        b.pool.setTotalRateForTest(50.0);
        b.run(5000);
        EXPECT_EQ(b.slots(), 3u) << "not before 5,000 ms";
        b.pool.manager().doTask(1);
        ASSERT_EQ(b.slots(), 4u);
        EXPECT_EQ(b.pool.manager().state(), UploadSlotManager::Opened);
        b.run(20'000);
        EXPECT_EQ(b.pool.manager().state(), UploadSlotManager::Opened) << "waits for the slot to be used";
        // Filling the new slot starts the measurement at once, without a manager pass. The 20
        // seconds it stood free count for nothing.
        b.fill(b.pool.activeSlots().back());
        EXPECT_EQ(b.pool.manager().state(), UploadSlotManager::Measuring);
        EXPECT_EQ(b.pool.manager().rateBefore(), 50.0);
        // The new total is set only after the slot was filled, because rateBefore was taken at
        // that moment; set earlier, it would become the rate to compare with.
        b.pool.setTotalRateForTest(c.totalAfter);
        b.run(30'000);
        EXPECT_EQ(b.slots(), 4u);
        b.pool.manager().doTask(1);
        EXPECT_EQ(b.slots(), c.slotsAfter) << c.totalAfter;
        EXPECT_EQ(b.pool.manager().state(), c.stateAfter) << c.totalAfter;
        if (c.stateAfter == UploadSlotManager::CoolDown) {
            // The cool-down lasts through exactly 60,000 ms and ends with the next millisecond.
            b.run(60'000);
            EXPECT_EQ(b.pool.manager().state(), UploadSlotManager::CoolDown);
            EXPECT_EQ(b.slots(), 3u) << "nothing changes during cool-down";
            b.pool.manager().doTask(1);
            EXPECT_EQ(b.pool.manager().state(), UploadSlotManager::Idle);
        }
    }
}

TEST(UploadSlotManager, TrialCloseOfTheWorstSlot) {
    struct Case {
        double totalAfter;
        size_t slotsAfter;
        bool heldAfter;
    };
    // Limit 15.5: target 13.95 is reached at 14, and 14 / 4 = 3.5 per slot.
    for (const Case c : {Case{14.0, 3, true}, Case{13.4, 3, true}, Case{13.3, 4, false}}) {
        // Declared before the bench so that it is listening when the pool makes its slots and is
        // still there when the pool goes.
        SlotEventsUI ui;
        SlotBench b(4, 15.5);
        b.pool.measuredRateOverride = 14.0;
        b.pool.setTotalRateForTest(14.0);
        b.run(5001);
        ASSERT_EQ(b.pool.manager().state(), UploadSlotManager::TrialClose);
        UploadSlot* trial = b.pool.manager().trialSlot();
        ASSERT_NE(trial, nullptr);
        Upload* held = trial->upload();
        ASSERT_NE(held, nullptr);
        // When the slot is closed for good its upload goes with it. This reference keeps the
        // object alive for the held() check at the end of the case.
        held->addRef();
        EXPECT_TRUE(held->held());
        b.pool.setTotalRateForTest(c.totalAfter);
        // Throws away the events from building and filling the slots, so that only those of the
        // trial's outcome are compared below.
        ui.take();
        b.run(45'001);
        EXPECT_EQ(b.slots(), c.slotsAfter) << c.totalAfter;
        // A slot closed for good is reported removed (the closing ended no
        // upload: the slot went with its held one).
        const std::vector<SlotEventsUI::Event> closed{{'r', trial}};
        EXPECT_EQ(ui.take(), c.slotsAfter == 3 ? closed : std::vector<SlotEventsUI::Event>{}) << c.totalAfter;
        // Both outcomes lead to cool-down: with 13.4 the slot stays closed, with 13.3 it comes
        // back and its upload is no longer held.
        EXPECT_EQ(b.pool.manager().state(), UploadSlotManager::CoolDown);
        EXPECT_EQ(held->held(), c.heldAfter) << c.totalAfter;
        held->release();
    }
}

TEST(UploadSlotManager, EdgeCases) {
    {  // A free slot: nothing opens or closes.
        SlotBench b(2, 100.0);
        // Made after the bench has filled its slots, so this third slot stays empty. Even at a
        // rate of 1 against a limit of 100 the manager waits for it to be used.
        b.pool.newSlot();
        b.pool.measuredRateOverride = 1.0;
        b.run(20'000);
        EXPECT_EQ(b.slots(), 3u);
        EXPECT_EQ(b.pool.manager().state(), UploadSlotManager::Idle);
    }
    {  // Six slots at most; from four on only when each gets 0.5.
        SlotBench b(6, 100.0);
        b.pool.measuredRateOverride = 10.0;
        b.run(5001);
        EXPECT_EQ(b.slots(), 6u);
        SlotBench c(4, 100.0);
        // Shared among four slots, 1.9 gives 0.475 each and opens nothing, while 2.0 gives exactly
        // 0.5 and is enough.
        c.pool.measuredRateOverride = 1.9;
        c.run(5001);
        EXPECT_EQ(c.slots(), 4u);
        c.pool.measuredRateOverride = 2.0;
        c.run(5001);
        EXPECT_EQ(c.slots(), 5u);
    }
    {  // An upload that ends during the measurement ends the trial in
       // cool-down and keeps the slot.
        SlotBench b(3, 100.0);
        b.pool.measuredRateOverride = 50.0;
        b.run(5001);
        b.fill(b.pool.activeSlots().back());
        ASSERT_EQ(b.pool.manager().state(), UploadSlotManager::Measuring);
        UploadSlot* first = b.pool.activeSlots().front();
        // The upload that ends is not the one in the new slot. An ending in any slot changes the
        // total, so the rates before and after could no longer be compared.
        first->endUpload(first->upload());
        EXPECT_EQ(b.pool.manager().state(), UploadSlotManager::CoolDown);
        EXPECT_EQ(b.pool.manager().trialSlot(), nullptr);
        EXPECT_EQ(b.slots(), 4u);
    }
    {  // Fixed slot counts and their floor.
        struct Case {
            double limit;
            int32_t n;
            size_t slots;
        };
        // The floor follows the limit: 1 slot at a limit of 3, 2 at 10 and 4 at 100, and a limit
        // of 0 gets the same floor as 100. A request above the floor is taken as it is, and 7
        // shows that the manager's own maximum of six does not apply to fixed counts.
        for (const Case c : {Case{10, 1, 2}, Case{0, 1, 4}, Case{100, 1, 4}, Case{3, 1, 1}, Case{100, 7, 7}}) {
            UploadPool pool;
            pool.limitOverride = c.limit;
            pool.setNumSlots(c.n);
            EXPECT_EQ(pool.activeSlots().size(), c.slots) << c.limit << " " << c.n;
            EXPECT_EQ(pool.manager().state(), UploadSlotManager::CoolDown);
        }
    }
}

TEST(UploadSlot, TheUIHearsOfEverySlotMadeFilledEmptiedOrDropped) {
    using Events = std::vector<SlotEventsUI::Event>;
    // Must exist before the pool, whose constructor already makes two slots and reports them.
    SlotEventsUI ui;
    UploadPool pool;
    std::vector<UploadSlot*> slots = pool.activeSlots();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(ui.take(), (Events{{'c', slots[0]}, {'c', slots[1]}})) << "made with the pool";
    // At this limit the floor is 4, so the 5 asked for below stands.
    pool.limitOverride = 100;
    pool.setNumSlots(5);
    slots = pool.activeSlots();
    ASSERT_EQ(slots.size(), 5u);
    EXPECT_EQ(ui.take(), (Events{{'c', slots[2]}, {'c', slots[3]}, {'c', slots[4]}}));

    // An upload starts, is replaced (same connection, another file) and ends.
    auto* first = new Upload(hashOf(1), "f", 1000, UserMeta(), nullptr);
    // The test keeps its own reference to each upload, so that it can still look at one after the
    // slot has let go of it.
    first->addRef();
    slots[2]->setUpload(first, nullptr);
    EXPECT_EQ(ui.take(), (Events{{'c', slots[2]}}));
    auto* second = new Upload(hashOf(2), "g", 1000, UserMeta(), nullptr);
    second->addRef();
    slots[2]->replaceUpload(second);
    EXPECT_EQ(slots[2]->upload(), second);
    EXPECT_TRUE(first->held()) << "the replaced upload ended";
    EXPECT_EQ(ui.take(), (Events{{'c', slots[2]}, {'c', slots[2]}})) << "ended, then the new one";
    slots[2]->endUpload(second);
    EXPECT_TRUE(slots[2]->isFree());
    EXPECT_EQ(ui.take(), (Events{{'c', slots[2]}}));
    first->release();
    second->release();

    // Fewer slots: each slot dropped is reported once, already off the list.
    pool.limitOverride = 10;  // floor 2
    pool.setNumSlots(2);
    ASSERT_EQ(pool.activeSlots().size(), 2u);
    const Events dropped = ui.take();
    ASSERT_EQ(dropped.size(), 3u);
    for (const SlotEventsUI::Event& e : dropped) {
        EXPECT_EQ(e.kind, 'r');
        // Only the pointer's value is compared. The slot may be gone by now, so it must not be
        // dereferenced.
        EXPECT_EQ(std::count(pool.activeSlots().begin(), pool.activeSlots().end(), e.slot), 0);
        EXPECT_EQ(std::count(dropped.begin(), dropped.end(), e), 1);
    }
}

TEST(UploadPool, PickWorstAndLowestSlot) {
    UploadPool pool;
    pool.setNumSlots(6);
    std::vector<Upload*> ups;
    // Nothing has been sent, so each slot's rank equals its priority. Slots 1 and 3 tie for the
    // lowest.
    const int32_t prios[] = {5, -3, 9, -3, 2, 7};
    for (size_t i = 0; i < pool.activeSlots().size(); ++i) {
        auto* up = new Upload(hashOf(static_cast<uint8_t>(i)), "f", 10, UserMeta(), nullptr);
        up->addPriority(prios[i]);
        pool.activeSlots()[i]->setUpload(up, nullptr);
    }
    // Over the target (6 > 5): the worst is found among the slots below
    // the running highest.
    EXPECT_EQ(pool.lowestSlot(), pool.activeSlots()[1]) << "the first of equals";
    UploadSlot* worst = pool.pickWorstSlot();
    ASSERT_NE(worst, nullptr);
    EXPECT_EQ(pool.slotTarget(), 5);
    pool.setNumSlots(4);
    EXPECT_EQ(pool.activeSlots().size(), 4u);
    EXPECT_EQ(pool.slotTarget(), 4);
    // The two slots of rank -3 went first.
    EXPECT_EQ(pool.pickWorstSlot()->getRank(), 2.0);
}

// --- queue requests, invitations, range requests -------------------------------------------

namespace {

struct PoolBench {
    PoolBench() {
        pool.connections = &service;
        pool.setNumSlots(2);
        pool.limitOverride = 10;  // floor 2
        // This second call is the one that counts: the floor depends on the limit, and it is known
        // to be 2 only once the limit of 10 is set.
        pool.setNumSlots(2);
        // Without this the queue would hand out only shared files, and the tests here queue peers
        // for hashes that nothing shares.
        pool.queue().doneHashing = true;
    }
    srckit::ScriptedService service;
    UploadPool pool;
};

// Ten bytes: 0xE3, the length 5, the opcode 0x5C and the rank, both numbers low byte first. The
// length covers the opcode and the four rank bytes.
std::string rankFrame(uint32_t rank) {
    std::string f;
    f.push_back(static_cast<char>(0xE3));
    for (uint32_t v : {5u}) for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(v >> (8 * i)));
    f.push_back(0x5C);
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(rank >> (8 * i)));
    return f;
}

}  // namespace

TEST(UploadPool, QueueRequestsForUnknownFilesAreAnsweredNoSuchFile) {
    PoolBench b;
    HoldingConnection c(srckit::peerUser(1, false));
    for (int i = 0; i < 3000; ++i) {
        UserMeta u = srckit::peerUser(static_cast<uint8_t>(i % 200 + 1), false);
        u.userId().data()[15] = static_cast<unsigned char>(i >> 8);
        u.setPort(static_cast<uint16_t>(10000 + i));
        // One connection plays all the peers in turn. Each differs in port and id, so no request
        // can be turned down as a repeat of an earlier one.
        c.peer = u;
        b.pool.queueRequest(&c, hashOf(static_cast<uint8_t>(i)));
    }
    EXPECT_EQ(b.pool.queue().waitingCount(), 0);
    // The answers are there without a pool pass, unlike ranks, which wait for doTask.
    EXPECT_EQ(c.opcodes(), std::string(3000, 'H'));
}

TEST(UploadPool, InvitesInQueueOrderAndDropsSilentInvitees) {
    PoolBench b;
    // The connects stay pending, so no invitation gets through, yet each one holds its place and
    // its time runs.
    b.service.status = kConnectPending;
    // Five peers wait for one file (queued as the queue-file loader does).
    for (uint8_t i = 1; i <= 5; ++i) EXPECT_EQ(b.pool.queue().add(srckit::peerUser(i, false), hashOf(1)), i);
    b.pool.doTask(50);
    ASSERT_EQ(b.pool.waiting().size(), 2u) << "one invitation per free slot";
    auto ids = [&] {
        std::vector<int> out;
        // The names are "peer" and a number, so this reads one digit and works for seeds 1 to 9.
        for (const auto& w : b.pool.waiting()) out.push_back(w->user.getName().c_str()[4] - '0');
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<int>{1, 2}));
    b.pool.doTask(WaitingUpload::kTimeoutMs);
    EXPECT_EQ(ids(), (std::vector<int>{1, 2})) << "90,000 ms to ask";
    b.pool.doTask(1);
    // Both timed out and left; the next two are invited on that pass.
    EXPECT_EQ(ids(), (std::vector<int>{3, 4}));
    EXPECT_EQ(b.pool.queue().waitingCount(), 1);

    // A peer whose connect finds no room is invited again 60,000 ms later.
    b.service.status = kConnectNoRoom;
    b.pool.queue().add(srckit::peerUser(9, false), hashOf(2));
    b.pool.doTask(WaitingUpload::kTimeoutMs + 1);
    // Taken after the first failed connects. The next 59,999 ms must add no call, and the 2 ms
    // after that go past 60,000. The invitations are still standing then, as they last 90,000 ms.
    const int callsBefore = b.service.calls;
    b.pool.doTask(59'999);
    EXPECT_EQ(b.service.calls, callsBefore);
    b.pool.doTask(2);
    EXPECT_GT(b.service.calls, callsBefore);
}

TEST(UploadPool, RangeRequestsFromStrangersAreNotServed) {
    PoolBench b;
    HoldingConnection c(srckit::peerUser(1, false));
    std::string payload(reinterpret_cast<const char*>(hashOf(1).data()), 16);
    // All three starts come before the three ends, so these values ask for the range 0-100 and two
    // empty ones. With the hash the request is 40 bytes long.
    for (uint32_t v : {0u, 0u, 0u, 100u, 0u, 0u})
        for (int i = 0; i < 4; ++i) payload.push_back(static_cast<char>(v >> (8 * i)));
    i4_ram_file_class stream(payload.data(), static_cast<int64_t>(payload.size()), 0);
    b.pool.partRequest(&stream, &c);
    EXPECT_TRUE(c.frames.empty());
    // With the connection flag it is queued and told 'W'.
    c.peer.setTrailerFlag(1);
    // The first request has read the stream to its end, so it is rewound for the second.
    stream.seek(0);
    b.pool.partRequest(&stream, &c);
    EXPECT_EQ(c.opcodes(), "W");
    EXPECT_EQ(b.pool.queue().waitingCount(), 1);
    b.pool.doTask(1);
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[1], rankFrame(1));
    // Cut short: nothing read beyond the bytes present.
    i4_ram_file_class shortStream(payload.data(), 20, 0);
    // Twenty bytes hold the hash and a single offset. The request is dropped without an answer,
    // and the frame count stays at 2.
    b.pool.partRequest(&shortStream, &c);
    EXPECT_EQ(c.frames.size(), 2u);
}

// A peer that asks for ranges and then reads nothing: its socket stays full
// and not a byte leaves. After kStallMs of pool time its upload ends, the
// peer is told 'W', is not queued again, and the slot goes to the next
// queued peer. A slow reader and an upload held back by our own budget keep
// their slots.
TEST(UploadPool, AnUploadWhosePeerTakesNothingGivesItsSlotToTheNextPeer) {
    // Whether the socket is full and how much has left are set separately, because a stall needs
    // both: a full socket and a byte count that stands still.
    struct StallingConnection : HoldingConnection {
        using HoldingConnection::HoldingConnection;
        bool sendStalled() override { return full; }
        uint64_t bytesSent() override { return sent; }
        bool full = false;
        uint64_t sent = 0;
    };
    struct Case {
        const char* what;
        bool full;
        uint64_t bytesPerStep;
        bool dropped;
    } cases[] = {
        {"socket full, nothing leaves", true, 0, true},
        {"slow reader: the socket is full again after each byte it takes", true, 1, false},
        {"held back by the upload budget, the socket takes bytes", false, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FileFixture f;
        StallingConnection stalling(srckit::peerUser(1, false));
        StallingConnection healthy(srckit::peerUser(2, false));
        stalling.full = k.full;
        SlotEventsUI ui;
        // The bench is declared last and so destroyed first, while the connections and the UI that
        // its pool uses still exist.
        PoolBench b;
        for (int i = 0; i < 2; ++i) {
            // The pool itself is the owner here, so an upload that ends is handled by the pool's
            // own code and not just counted.
            Ql4zUpload* up = f.make(i == 0 ? &stalling : &healthy, {0, 300'000, 0, 0, 0, 0}, b.pool);
            up->sendNext();
            up->sendNext();
            b.pool.activeSlots()[i]->setUpload(up, nullptr);
            // The slot has its own hold on the upload by now, so the reference from make can go.
            up->release();
        }
        UploadSlot* slot = b.pool.activeSlots()[0];
        EXPECT_EQ(b.pool.queue().add(srckit::peerUser(3, false), f.hash), 1);
        ui.take();

        // The steps add up to exactly kStallMs only while that is a multiple of 1,000. With
        // another value the last step would go past the limit and the check after the loop would
        // fail.
        for (int32_t t = 0; t < Upload::kStallMs; t += 1000) {
            // The bytes are added before the pass, so the pass sees the progress made during its
            // own step.
            stalling.sent += k.bytesPerStep;
            healthy.sent += 1000;
            b.pool.doTask(1000);
        }
        ASSERT_FALSE(slot->isFree()) << "not before kStallMs";
        EXPECT_TRUE(b.pool.waiting().empty());
        stalling.sent += k.bytesPerStep;
        healthy.sent += 1000;
        b.pool.doTask(1);
        EXPECT_FALSE(b.pool.activeSlots()[1]->isFree()) << "the other upload goes on";
        if (!k.dropped) {
            // The slow reader's last byte was seen in the pass before, so even this one long step
            // only reaches the limit and does not go past it.
            b.pool.doTask(Upload::kStallMs);
            EXPECT_FALSE(slot->isFree());
            EXPECT_TRUE(b.pool.waiting().empty());
            continue;
        }
        EXPECT_TRUE(slot->isFree());
        EXPECT_EQ(ui.take(), (std::vector<SlotEventsUI::Event>{{'c', slot}}));
        // The two data frames are those sent before the loop. No third followed, because neither
        // packet ever left.
        EXPECT_EQ(stalling.opcodes(), "FFW");
        ASSERT_EQ(b.pool.waiting().size(), 1u) << "the next queued peer is invited";
        const UserMeta third = srckit::peerUser(3, false);
        EXPECT_TRUE(b.pool.waiting().front()->user.matches(&third));
        EXPECT_EQ(b.pool.queue().waitingCount(), 0) << "the stalled peer is not queued again";
        EXPECT_TRUE(b.pool.benched(stalling.peer)) << "horde passes pass it over";
        // The bench time counts from the drop, and the peer is free again once exactly
        // kStalledBenchMs have passed.
        b.pool.doTask(UploadPool::kStalledBenchMs);
        EXPECT_FALSE(b.pool.benched(stalling.peer));
    }
}

TEST(Upload, TheSlotNamesItsPeerAndThePositionIsCheckedAgainstTheRanges) {
    FileFixture f;
    HoldingConnection c(srckit::peerUser(1, false));
    NoOwner owner;
    // The gap from 30,000 to 50,000 and the empty third range give the position places where it
    // must not count as inside.
    Ql4zUpload* up = f.make(&c, {0, 30'000, 50'000, 60'000, 0, 0}, owner);
    UploadSlot slot;
    EXPECT_EQ(slot.getPeerName(), "") << "free";
    slot.setUpload(up, nullptr);
    EXPECT_EQ(slot.getPeerName(), "peer1");

    EXPECT_TRUE(up->positionInRanges()) << "at the start of the first range";
    ASSERT_TRUE(up->sendNext());
    // The position is the next byte to send, not the last one sent: after one block of 10,240
    // bytes it stands at 10,240.
    EXPECT_EQ(up->position(), Upload::kStartBlock);
    EXPECT_TRUE(up->positionInRanges()) << "inside the first range";
    while (c.deliver()) {
    }
    EXPECT_TRUE(up->idle());
    EXPECT_FALSE(up->positionInRanges()) << "every range sent";
    slot.endUpload(up);
    EXPECT_EQ(slot.getPeerName(), "");
    // The slot has already let go of the upload, and this gives back the reference taken in make.
    up->release();
}
