#pragma once
// Pieces of the file-source tests: the shared fake peer connection giving
// its frames as hex, a connection service whose answers the test sets, a
// real download of a given size in a sandbox, and sources on it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "DownloadTestKit.h"
#include "PartialTestKit.h"
#include "core/ids/Hash128.h"
#include "core/msg/MessageQ.h"
#include "net/ConnectionOptions.h"
#include "net/ConnectionService.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Ql4zDownload.h"
#include "transfer/partial/FinishPartialMQM.h"
#include "transfer/sources/FileSource.h"
#include "transfer/sources/FileSourceStates.h"
#include "transfer/sources/SourceList.h"

namespace srckit {

using peerfake::hex;
inline std::string hex(const Hash128& h) { return hex(h.data(), 16); }
inline std::string le32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return hex(b, 4);
}
inline std::string le16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    return hex(b, 2);
}
// A frame's hex: protocol byte, u32 body length, then the body given as hex.
inline std::string frameHex(const std::string& bodyHex) {
    return "e3" + le32(static_cast<uint32_t>(bodyHex.size() / 2)) + bodyHex;
}

// The shared fake peer connection, its frames as hex.
class RecordingConnection : public peerfake::FakePeerConnection {
public:
    using FakePeerConnection::FakePeerConnection;

    // The frames sent since the last call, as hex; forgets them.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        for (const std::string& f : FakePeerConnection::take()) out.push_back(hex(f));
        return out;
    }
};

// newConnection answers what the test set; it counts the calls.
class ScriptedService : public ConnectionService {
public:
    ScriptedService() {
        previous_ = theConnectionService;
        theConnectionService = this;
    }
    ~ScriptedService() override { theConnectionService = previous_; }
    TCPPacket* newPacket(uint32_t) override { return nullptr; }
    TCPPacket* newTextPacket(uint8_t, const XMLNode*) override { return nullptr; }
    ConnectionInterface* newConnection(UserMeta*, int& s, bool, uint32_t) override {
        ++calls;
        s = status;
        return status == kConnectExists ? answer : nullptr;
    }
    int32_t connectionCount() override { return count; }

    int status = kConnectPending;
    ConnectionInterface* answer = nullptr;
    int32_t count = 0;
    int calls = 0;

private:
    ConnectionService* previous_;
};

inline UserMeta peerUser(uint8_t seed, bool extended, int32_t revision = 1) {
    UserMeta u(0x0100007F, static_cast<uint16_t>(4000 + seed));
    Hash128 id;
    for (uint32_t i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(seed * 13 + i + 1);
    u.setUserId(id);
    u.setName(("peer" + std::to_string(seed)).c_str());
    u.setIntTag(UserMeta::kRevisionTag, revision);
    u.setTrailerFlag(extended ? 1 : 0);
    return u;
}

// A real download of `size` bytes (contents from seed) in a sandbox, with
// transfer messages held in a queue the test runs.
class DownloadFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setTransferMessageQueue(&queue);
        theSourceList().clear();
        theSourceList().setClock([this] { return nowMs; });
        theConnectionOptions().setMaxCon(45);
    }
    void TearDown() override {
        if (download) {
            download->waitForCompletion();
            if (inPool) pool->removeAll();
            download->release();
        }
        queue.runAll();
        setTransferMessageQueue(nullptr);
        theSourceList().clear();
        theSourceList().setClock(nullptr);
    }

    // pooled: started through the pool (peer messages that reach the pool
    // find it); else made for the pool without joining its list.
    void makeDownload(uint64_t size, uint32_t seed = 7, bool pooled = false) {
        data = partialkit::makeData(size, seed);
        meta = partialkit::makeMeta("file.bin", data);
        if (pooled) {
            inPool = true;
            ASSERT_EQ(pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr), DLPool::kStarted);
            download = static_cast<Ql4zDownload*>(pool->findDownload(meta.getHash()));
            ASSERT_NE(download, nullptr);
            return;
        }
        auto* d = new Ql4zDownload(*pool);
        d->addRef();
        ASSERT_TRUE(d->startNew(meta, sandbox.incoming.c_str(), nullptr));
        download = d;
    }
public:
    std::string hashHex() const { return hex(meta.getHash()); }
    int32_t weight(uint32_t crumb) { return download->progress().getWeight(crumb); }

    partialkit::RecordingUI ui;
    partialkit::Sandbox sandbox;
    // The downloads' host; a test with a transfer gateway points it at the
    // gateway's pool. Before the queue: messages left in it name the pool.
    DLPool ownPool;
    DLPool* pool = &ownPool;
    MessageQ queue;
    int64_t nowMs = 1'000'000;
    std::vector<unsigned char> data;
    FileMeta meta;
    Ql4zDownload* download = nullptr;
    bool inPool = false;
};

// A download with sources on recording connections, for tests of the
// sources themselves.
class SourceFixture : public DownloadFixture {
public:
    FileSource* addSource(const UserMeta& user, ConnectionInterface* connection) {
        auto* source = static_cast<FileSource*>(makeFileSource(user, *download, connection));
        download->adoptSource(source);
        return source;
    }
    // A source brought to transferring on connection c: connected ('O' sent
    // for a peer of revision 1), a whole-file map, a slot.
    FileSource* transferring(RecordingConnection& c) {
        FileSource* s = addSource(c.peer, &c);
        s->connectionEstablished(&c);
        s->partMapReceived(&c, allBits());
        EXPECT_EQ(s->getStateCode(), fss::kOnQueue);
        EXPECT_TRUE(s->startTransfer(&c));
        EXPECT_EQ(s->getStateCode(), fss::kTransferring);
        return s;
    }
    boolarray allBits() {
        boolarray all(download->numCrumbs());
        all.fill(true);
        return all;
    }
    std::string gFrame(const uint64_t (&starts)[3], const uint64_t (&ends)[3]) {
        std::string body = "47" + hashHex();
        for (uint64_t s : starts) body += le32(static_cast<uint32_t>(s));
        for (uint64_t e : ends) body += le32(static_cast<uint32_t>(e));
        return frameHex(body);
    }
    void removeSource(FileSource* s) {
        auto& list = const_cast<std::vector<FileSourceInterface*>&>(download->sources());
        list.erase(std::find(list.begin(), list.end(), s));
        delete s;
    }

    // Connections outlive the download (its sources release their holds
    // when it goes).
    RecordingConnection& conn(const UserMeta& user) { return conns.emplace_back(user); }

    ScriptedService service;
    std::list<RecordingConnection> conns;
};

}  // namespace srckit
