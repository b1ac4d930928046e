#pragma once
// Doubles for download and pool tests: the shared fake peer connection, and
// a file source whose answers the test sets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

#include "FakePeerConnection.h"
#include "WaitFor.h"
#include "core/bits/boolarray.h"
#include "i4min/file/i4_ram_file.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileMeta.h"
#include "transfer/download/Download.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/sources/FileSourceInterface.h"

namespace dlkit {

using FakeConnection = peerfake::FakePeerConnection;

// A source whose state code, answers and requested ranges the test sets;
// it counts the calls it gets.
class StubSource : public FileSourceInterface {
public:
    StubSource(const UserMeta& u, uint32_t crumbs, FakeConnection* c = nullptr) : user(u), map(crumbs), conn(c) {}
    ~StubSource() override {
        if (destroyed) ++*destroyed;
    }

    double getSpeed() override { return speed; }
    uint32_t getStateCode() const override { return code; }
    std::string getUserName() const override { return name; }
    std::string getFileName() const override { return fileName; }
    const UserMeta* getUser() const override { return &user; }
    uint32_t getQueueRank() const override { return 0; }
    const boolarray* getCrumbMap() const override { return &map; }
    ConnectionInterface* connection() const override { return conn; }
    bool matchesUser(const UserMeta* other) const override { return user.matches(other); }
    void setSourceTag(uint32_t t) override { tag = t; }
    uint32_t sourceTag() const override { return tag; }
    double getScore() override { return speed; }
    bool isReachable() override { return true; }
    bool peerNeedsOurParts() override { return true; }
    bool wantsConnection() override { return wants; }
    void pause() override { ++pauses; }
    void resume() override { ++resumes; }
    void toBadSource() override { code = 6; }
    void abandon() override { ++abandons; }
    void abandonIfAsking() override { ++abandons; }
    void reset() override { ++resets; }
    bool connectionEstablished(ConnectionInterface*) override { return false; }
    void connectionClosed(ConnectionInterface*) override {}
    bool startTransfer(ConnectionInterface* c) override { return takesOffers && c == conn; }
    bool tryConnect() override {
        ++connectTries;
        return startsConnecting;
    }
    bool userGone(const UserMeta*) override { return false; }
    bool partMapReceived(ConnectionInterface* c, const boolarray&) override { return c == conn; }
    bool crumbAvailable(ConnectionInterface* c, uint32_t) override { return c == conn; }
    bool queuedByPeer(ConnectionInterface*) override { return false; }
    bool setQueueRank(ConnectionInterface*, uint32_t) override { return false; }
    bool fileNotFound(ConnectionInterface*) override { return false; }
    void setFileName(const char* n, ConnectionInterface*) override { fileName = n; }
    void dataReceived(ConnectionInterface*, uint64_t, uint64_t) override { ++dataCalls; }
    void announceCrumb(uint32_t index) override { announced.push_back(index); }
    bool requestHashSet() override {
        ++hashAsks;
        return answersHashAsk;
    }
    void getRequests(uint64_t s[kRequestSlots], uint64_t e[kRequestSlots]) const override {
        for (int k = 0; k < kRequestSlots; ++k) s[k] = e[k] = 0;
    }
    void requestRanges() override {}
    void releaseRequest(int) override {}
    bool requested(uint64_t start, uint64_t end) const override {
        return askedAll || (start >= askedStart && end <= askedEnd);
    }
    bool tick(int32_t elapsed) override {
        ticks.push_back(elapsed);
        return keepOnTick;
    }

    UserMeta user;
    boolarray map;
    FakeConnection* conn;
    uint32_t code = 0;
    uint32_t tag = 0;
    double speed = 0.0;
    std::string name = "peer";
    std::string fileName;
    bool wants = false;
    bool takesOffers = false;
    bool startsConnecting = false;
    bool answersHashAsk = false;
    bool keepOnTick = true;
    bool askedAll = true;
    uint64_t askedStart = 0, askedEnd = 0;
    int pauses = 0, resumes = 0, abandons = 0, resets = 0, connectTries = 0, hashAsks = 0, dataCalls = 0;
    int* destroyed = nullptr;
    std::vector<uint32_t> announced;
    std::vector<int32_t> ticks;
};

// The bytes with every bit flipped (built element by element: g++ 12 warns
// falsely about a copy flipped in place).
inline std::vector<unsigned char> invertedCopy(const std::vector<unsigned char>& data) {
    std::vector<unsigned char> out(data.size());
    for (size_t i = 0; i < data.size(); ++i) out[i] = static_cast<unsigned char>(~data[i]);
    return out;
}

// A source of the peer at ip on connection c, named name, that offers every
// crumb; d adopts it.
inline StubSource* addFullSource(Download& d, FakeConnection* c, uint32_t ip, const char* name) {
    auto* s = new StubSource(UserMeta(ip, 4662), d.numCrumbs(), c);
    s->name = name;
    for (uint32_t i = 0; i < d.numCrumbs(); ++i) s->map.set(i, true);
    d.adoptSource(s);
    return s;
}

// A hash set as a peer sends it ('h' after the file hash): the part hashes
// of good (none for a file of one part), the crumb hashes of another record.
inline std::vector<unsigned char> hashSet(const FileMeta& good, const FileMeta& of) {
    i4SelfCleaningRamFile set(0, 4096);
    if (!good.partHashes().empty()) {
        set.write_8(1);
        for (const Hash128& h : good.partHashes()) set.write(h.data(), 16);
    }
    set.write_8(1);
    for (uint64_t h : of.crumbHashes()) set.write_64(h);
    std::vector<unsigned char> out(static_cast<size_t>(set.size()));
    set.seek(0);
    set.read(out.data(), out.size());
    return out;
}

// The hash set offered to d by the peer on c.
inline void offerHashSet(Download& d, FakeConnection& c, const std::vector<unsigned char>& set) {
    i4SelfCleaningRamFile stream(0, 4096);
    stream.write(set.data(), set.size());
    stream.seek(0);
    d.hashSetReceived(&c, &stream);
}

// [from, to) of bytes received from the peer on c, in blocks as a peer
// sends them.
inline void sendInBlocks(Download& d, FakeConnection& c, const std::vector<unsigned char>& bytes, uint64_t from,
                         uint64_t to) {
    for (uint64_t s = from; s < to; s += 10'240)
        EXPECT_EQ(d.receiveBlock(bytes.data() + s, s, std::min<uint64_t>(s + 10'240, to), &c), DataVerdict::Written);
}

// The number of lines that hold what.
inline size_t linesWith(const std::vector<std::string>& lines, const std::string& what) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&what](const std::string& line) { return line.find(what) != std::string::npos; }));
}

// Ticks d until exactly bytes of [from, to) are missing (a part judged and
// its bytes gone back, or fetched again), or until the deadline: whether
// they are.
inline bool waitForMissing(Download& d, uint64_t from, uint64_t to, uint64_t bytes) {
    return waitFor([&] {
        d.tick(1);
        return d.partialFile()->missingBytesInRange(from, to) == bytes;
    });
}

}  // namespace dlkit
