// The upload queue: ranks and serving order, the waiting cap, and the queue
// file "uploadq.dat" (exact bytes, the record limit, the age rule, and
// damaged files refused without a crash).
#include "CapturingUI.h"
#include "KillDuringLoop.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "transfer/upload/UploadQueue.h"

namespace {

// The fixed clock reading behind fixedQueue. It is also the time stamp that save writes, so
// expected bytes and ages come out the same in every run.
constexpr int64_t kNow = 1'800'000'000;

// The first byte is b itself, so a test can tell which file a hash belongs to from data()[0]
// alone.
Hash128 hashOf(uint8_t b) {
    Hash128 h;
    for (size_t i = 0; i < Hash128::kSize; ++i) h.data()[i] = static_cast<unsigned char>(b + i);
    return h;
}

// Address, port and id all depend on b, so different seeds give different peers. userOf(3) has
// port 4003 and an id of sixteen bytes 0x83; taking 0x80 off the first id byte gives the seed
// back, which holds for b up to 127.
UserMeta userOf(uint8_t b) {
    UserMeta u(0x0A00000Au + b * 0x01000000u, static_cast<uint16_t>(4000 + b));
    Hash128 id;
    for (size_t i = 0; i < Hash128::kSize; ++i) id.data()[i] = static_cast<unsigned char>(0x80 + b);
    u.setUserId(id);
    return u;
}

// Low byte first whatever the host's byte order: 3 becomes 03 00 00 00. The expected files are
// built with these helpers and not with the queue's own writer, so an error in the writer can't
// hide itself.
void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void putHash(std::string& s, const Hash128& h) { s.append(reinterpret_cast<const char*>(h.data()), 16); }
// Disk form of a user without tags: address, port, id, tag count 0.
void putUser(std::string& s, const UserMeta& u) {
    put32(s, u.address());
    s.push_back(static_cast<char>(u.port() & 0xFF));
    s.push_back(static_cast<char>(u.port() >> 8));
    putHash(s, u.userId());
    put32(s, 0);
}

// The clock lambda captures nothing, so it stays valid when the queue is returned by value.
UploadQueue fixedQueue() {
    UploadQueue q;
    q.now = [] { return kNow; };
    return q;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(UploadQueue, RanksAndServingOrder) {
    UploadQueue q = fixedQueue();
    EXPECT_EQ(q.add(userOf(1), hashOf(1)), 1);
    EXPECT_EQ(q.add(userOf(2), hashOf(1)), 2);
    // Peer 1 asks for another file here, so the check for a second place runs over the whole queue
    // and not just over one file's list. The refused request makes no entry either, which is why
    // peer 3 is first for file 2.
    EXPECT_EQ(q.add(userOf(1), hashOf(2)), 0) << "a peer already waiting is not queued twice";
    EXPECT_EQ(q.add(userOf(3), hashOf(2)), 1);
    EXPECT_EQ(q.add(userOf(4), hashOf(2)), 2);
    EXPECT_EQ(q.entryCount(), 2);
    EXPECT_EQ(q.waitingCount(), 4);

    // The newest file entry first, its peers in arrival order; then the
    // older entry once the newer one has emptied.
    std::vector<std::pair<uint8_t, uint8_t>> served;
    UserMeta u;
    Hash128 h;
    while (q.next(u, h)) served.emplace_back(u.userId().data()[0] - 0x80, h.data()[0]);
    EXPECT_EQ(served, (std::vector<std::pair<uint8_t, uint8_t>>{{3, 2}, {4, 2}, {1, 1}, {2, 1}}));
    EXPECT_EQ(q.servedCount(), 4);
    EXPECT_EQ(q.waitingCount(), 0);
}

TEST(UploadQueue, PeersBeingServedGetRankZeroAndTheWaitingCountIsCapped) {
    UploadQueue q = fixedQueue();
    // Peer 9 is known by its id byte 0x89. It must not use up a place, because the loop below
    // expects exactly kMaxWaiting further requests to succeed.
    q.isBusy = [](const UserMeta& u) { return u.userId().data()[0] == 0x80 + 9; };
    EXPECT_EQ(q.add(userOf(9), hashOf(1)), 0);
    for (int i = 0; i < UploadQueue::kMaxWaiting; ++i) {
        UserMeta u = userOf(1);
        // The counter is split over two id bytes and also goes into the port, as a repeated peer
        // would get 0 and stop the loop. For i = 300 the bytes are 44 and 1.
        u.userId().data()[1] = static_cast<unsigned char>(i);
        u.userId().data()[2] = static_cast<unsigned char>(i >> 8);
        u.setPort(static_cast<uint16_t>(10000 + i));
        ASSERT_GT(q.add(u, hashOf(static_cast<uint8_t>(i % 7))), 0);
    }
    UserMeta extra = userOf(2);
    // This peer is new to the queue, so the 0 comes from the full queue and not from a second
    // request.
    EXPECT_EQ(q.add(extra, hashOf(1)), 0);
    EXPECT_EQ(q.waitingCount(), UploadQueue::kMaxWaiting);
}

TEST(UploadQueue, BeforeHashingEndsOnlySharedFilesAreServed) {
    UploadQueue q = fixedQueue();
    q.doneHashing = false;
    q.isShared = [](const Hash128& h) { return h == hashOf(1); };
    q.add(userOf(1), hashOf(1));
    // This is the newest entry and would be served first; next has to pass over it to reach the
    // shared file behind it.
    q.add(userOf(2), hashOf(2));
    UserMeta u;
    Hash128 h;
    ASSERT_TRUE(q.next(u, h));
    EXPECT_EQ(h, hashOf(1));
    EXPECT_FALSE(q.next(u, h));
    EXPECT_EQ(q.waitingCount(), 1) << "the unshared entry keeps its peer";
}

TEST(UploadQueueFile, ExactBytesOfAFixtureQueue) {
    TempDir dir;
    UploadQueue q = fixedQueue();
    q.add(userOf(1), hashOf(1));
    q.add(userOf(2), hashOf(1));
    q.add(userOf(3), hashOf(2));
    // The second record keeps its defaults, which is how a free slot is handed to save.
    std::vector<UploadQueue::SlotRecord> slots(2);
    slots[0].hash = hashOf(5);
    slots[0].user = userOf(5);
    ASSERT_TRUE(q.save(dir.file("uploadq.dat").c_str(), slots, 0));

    std::string want;
    // The file starts with the 8-byte time, then the group count at offset 8: one group for the
    // slots plus one per file entry, here 3. Each group begins with its record count, so the first
    // of those is at offset 12.
    put64(want, kNow);
    put32(want, 3);
    put32(want, 2);
    putHash(want, hashOf(5));
    putUser(want, userOf(5));
    putHash(want, Hash128());  // a free slot
    putUser(want, UserMeta());
    // File entries are written oldest first, the reverse of the serving order, so a load that adds
    // them in turn makes the same entry the newest again.
    put32(want, 2);
    putHash(want, hashOf(1));
    putUser(want, userOf(1));
    putHash(want, hashOf(1));
    putUser(want, userOf(2));
    put32(want, 1);
    putHash(want, hashOf(2));
    putUser(want, userOf(3));
    EXPECT_EQ(readAll(dir.file("uploadq.dat")), want);

    // Read back: every record queued (the free slot under the zero hash),
    // and handed on to the download side.
    UploadQueue back = fixedQueue();
    std::vector<std::pair<uint8_t, uint8_t>> handed;
    ASSERT_TRUE(back.load(dir.file("uploadq.dat").c_str(), [&](const UserMeta& u, const Hash128& h) {
        handed.emplace_back(u.userId().data()[0], h.data()[0]);
    }));
    EXPECT_EQ(handed, (std::vector<std::pair<uint8_t, uint8_t>>{{0x85, 5}, {0, 0}, {0x81, 1}, {0x82, 1}, {0x83, 2}}));
    EXPECT_EQ(back.waitingCount(), 5);
    // Four different hashes come in: 5, zero, 1 and 2. The two peers of file 1 share an entry.
    EXPECT_EQ(back.entryCount(), 4);
}

TEST(UploadQueueFile, RecordLimitFollowsServedPeersPerHour) {
    TempDir dir;
    UploadQueue q = fixedQueue();
    for (int i = 0; i < 600; ++i) {
        UserMeta u = userOf(1);
        u.userId().data()[1] = static_cast<unsigned char>(i);
        u.userId().data()[2] = static_cast<unsigned char>(i >> 8);
        u.setPort(static_cast<uint16_t>(10000 + i));
        q.add(u, hashOf(static_cast<uint8_t>(i < 300 ? 1 : 2)));
    }
    const std::string path = dir.file("uploadq.dat");
    const auto records = [&] {
        UploadQueue back = fixedQueue();
        back.load(path.c_str(), nullptr);
        return back.waitingCount();
    };
    // 3 served in 12 hours: still at least 500 records.
    q.setServedCount(3);
    // Twelve times the hourly rate would be only 3 here, so the floor of 500 decides and 100 of
    // the 600 peers are left out.
    ASSERT_TRUE(q.save(path.c_str(), {}, 12LL * 3'600'000));
    EXPECT_EQ(records(), 500);
    // 100 served in 1 hour: 1,200 allowed, all 600 written.
    q.setServedCount(100);
    ASSERT_TRUE(q.save(path.c_str(), {}, 3'600'000));
    EXPECT_EQ(records(), 600);
}

TEST(UploadQueueFile, AgeRule) {
    TempDir dir;
    const std::string path = dir.file("uploadq.dat");
    struct Case {
        int64_t age;
        bool loaded;
    };
    // The limit is 12 hours, 43,200 seconds, and an age of exactly that is already too old. A
    // negative age means a file stamped later than the loader's clock, which is refused as well.
    for (const Case c : {Case{0, true}, Case{43'199, true}, Case{43'200, false}, Case{-1, false}, Case{-100000, false}}) {
        UploadQueue q;
        q.now = [&] { return kNow - c.age; };
        q.add(userOf(1), hashOf(1));
        ASSERT_TRUE(q.save(path.c_str(), {}, 0));
        CapturingUI ui;
        UploadQueue back = fixedQueue();
        back.load(path.c_str(), nullptr);
        EXPECT_EQ(back.waitingCount(), c.loaded ? 1 : 0) << c.age;
        if (!c.loaded) {
            EXPECT_EQ(ui.lines, std::vector<std::string>{"Upload Queue old. Starting Fresh"}) << c.age;
        }
    }
}

TEST(UploadQueueFile, DamagedFilesAreRefusedWithoutACrash) {
    TempDir dir;
    UploadQueue q = fixedQueue();
    q.add(userOf(1), hashOf(1));
    q.add(userOf(2), hashOf(2));
    const std::string path = dir.file("uploadq.dat");
    ASSERT_TRUE(q.save(path.c_str(), {}, 0));
    const std::string whole = readAll(path);

    // Every cut: what was read before the cut stays, the rest is refused.
    for (size_t n = 0; n < whole.size(); ++n) {
        dir.write("cut.dat", whole.substr(0, n));
        CapturingUI ui;
        UploadQueue back = fixedQueue();
        EXPECT_FALSE(back.load(dir.file("cut.dat").c_str(), nullptr)) << n;
        // The shortest cut takes a byte from the second peer's record, so at most the first peer
        // can have been read whole.
        EXPECT_LE(back.waitingCount(), 1) << n;
        ASSERT_EQ(ui.lines.size(), 1u) << n;
        EXPECT_EQ(ui.lines[0], "Upload Queue not loaded") << n;
    }
    // Negative and huge counts of groups and of records.
    struct Case {
        size_t at;
        uint32_t value;
    };
    // Offset 8 holds the group count and offset 12 the first group's record count. Read as signed
    // numbers, the values are -1, the largest positive and the most negative one.
    for (const Case c : {Case{8, 0xFFFFFFFFu}, Case{8, 0x7FFFFFFFu}, Case{12, 0x80000000u}, Case{12, 0x7FFFFFFFu},
                         Case{12, 0xFFFFFFFFu}}) {
        std::string bad = whole;
        for (int i = 0; i < 4; ++i) bad[c.at + i] = static_cast<char>(c.value >> (8 * i));
        dir.write("bad.dat", bad);
        CapturingUI ui;
        UploadQueue back = fixedQueue();
        EXPECT_FALSE(back.load(dir.file("bad.dat").c_str(), nullptr)) << c.at << " " << c.value;
        // The records behind the changed count are intact, so a queue that is still empty shows
        // that the count was refused before any of them was added.
        EXPECT_EQ(back.waitingCount(), 0);
    }
    // A missing file (a first start) loads nothing and says nothing; one
    // that can't be read says so.
    CapturingUI ui;
    UploadQueue back = fixedQueue();
    EXPECT_FALSE(back.load(dir.file("none.dat").c_str(), nullptr));
    EXPECT_TRUE(ui.lines.empty());
    // A directory exists but can't be read as a file, which takes the reporting path instead of
    // the silent one for a missing file.
    EXPECT_FALSE(back.load(dir.path().c_str(), nullptr));
    EXPECT_EQ(ui.lines, std::vector<std::string>{"Upload Queue not loaded"});
}

TEST(UploadQueueFile, SurvivesAKillWhileSaving) {
    TempDir dir;
    const std::string path = dir.file("uploadq.dat");
    UploadQueue small = fixedQueue();
    UploadQueue large = fixedQueue();
    for (uint8_t i = 1; i <= 3; ++i) small.add(userOf(i), hashOf(1));
    for (uint8_t i = 1; i <= 40; ++i) {
        UserMeta u = userOf(i);
        // The long names make these records much bigger than those of the small queue, so the two
        // alternating saves differ in length as well as in peer count.
        u.setName(std::string(200, static_cast<char>('a' + i % 26)).c_str());
        large.add(u, hashOf(static_cast<uint8_t>(i % 4)));
    }
    // There must be a complete file before the first round, as the kill may come before any save
    // in the loop has finished.
    ASSERT_TRUE(small.save(path.c_str(), {}, 0));
    std::mt19937 rng(11);
    for (int round = 0; round < 25; ++round) {
        // Killed within a save after a random number of whole ones.
        ASSERT_TRUE(killDuringLoop(
            [&, i = 0]() mutable { (i++ % 2 ? small : large).save(path.c_str(), {}, 0); }, int(rng() % 8)));
        CapturingUI ui;
        UploadQueue back = fixedQueue();
        ASSERT_TRUE(back.load(path.c_str(), nullptr)) << round;
        const int n = back.waitingCount();
        // Only the two whole states are allowed: 3 peers from the small queue or 40 from the large
        // one. Any other count would mean that a partly written file had taken the place of a good
        // one.
        EXPECT_TRUE(n == 3 || n == 40) << round << ": " << n;
    }
}
