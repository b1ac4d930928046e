// The friend peer messages against a recording connection: the exact frames
// answered and sent (refusal byte, browse refusal, requests), "pmAllow" and
// "frAllow" against friends and strangers, and hostile payloads (lying
// counts, long strings, unsolicited lists, answers never asked for, chat
// from a thousand peers, a friend removed with its request pending). Also
// "friend.met" byte for byte.
#include "../transfer/SourceTestKit.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "friends/FriendCache.h"
#include "friends/FriendConMessageHandler.h"
#include "friends/FriendList.h"
#include "friends/MessagePool.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "share/records/FileList.h"
#include "share/records/FileMeta.h"
#include "transfer/TransferSettings.h"
#include "transfer/TransferUI.h"

using namespace srckit;

namespace {

std::string bytes(const std::string& hexText)
{
    std::string out;
    for (size_t i = 0; i + 1 < hexText.size(); i += 2)
        out += static_cast<char>(std::stoi(hexText.substr(i, 2), nullptr, 16));
    return out;
}

std::string str16(const std::string& text) { return le16(static_cast<uint16_t>(text.size())) + hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

class FriendHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        theTransferSettings().pmAllow = 0;
        theTransferSettings().frAllow = 0;
    }
    void TearDown() override
    {
        theTransferSettings().pmAllow = 0;
        theTransferSettings().frAllow = 0;
        for (auto& c : conns) service.removeConnection(&c);
    }
    RecordingConnection& connect(uint8_t seed)
    {
        RecordingConnection& c = conns.emplace_back(peerUser(seed, true));
        service.addConnection(&c);
        return c;
    }
    bool deliver(UserMeta& peer, uint8_t opcode, const std::string& payloadHex)
    {
        const std::string payload = bytes(payloadHex);
        i4SelfCleaningRamFile stream(0, static_cast<int64_t>(payload.size()) + 16);
        if (!payload.empty()) stream.write(payload.data(), static_cast<int64_t>(payload.size()));
        stream.seek(0);
        try {
            handler.handleMessage(&peer, opcode, &stream);
        } catch (const i4_err&) {
            return false;
        }
        return true;
    }

    ScriptedService service;
    FriendList friends;
    MessagePool pool{friends};
    FriendConMessageHandler handler{service, friends, pool};
    std::deque<RecordingConnection> conns;
};

TEST_F(FriendHandlerTest, ChatIsTakenOrRefusedWithTheSingleByteByPmAllow)
{
    RecordingConnection& buddy = connect(1);
    RecordingConnection& stranger = connect(2);
    friends.add(buddy.peer);
    const std::string refusal = frameHex("53");
    struct Case {
        uint32_t allow;
        bool friendAccepted;
        bool strangerAccepted;
    };
    for (const Case& c : {Case{0, true, true}, Case{1, false, false}, Case{2, true, false}}) {
        SCOPED_TRACE(c.allow);
        theTransferSettings().pmAllow = c.allow;
        pool.clear();
        ASSERT_TRUE(deliver(buddy.peer, 'N', str16("hello")));
        ASSERT_TRUE(deliver(stranger.peer, 'N', str16("hi")));
        EXPECT_EQ(buddy.take(), c.friendAccepted ? std::vector<std::string>{} : std::vector<std::string>{refusal});
        EXPECT_EQ(stranger.take(),
                  c.strangerAccepted ? std::vector<std::string>{} : std::vector<std::string>{refusal});
        EXPECT_EQ(pool.count(), size_t(c.friendAccepted) + size_t(c.strangerAccepted)) << "refused chat is not recorded";
    }
    // A friend known by address alone does not pass "friends only".
    theTransferSettings().pmAllow = 2;
    RecordingConnection& byAddress = connect(3);
    friends.add(UserMeta(byAddress.peer.address(), byAddress.peer.port()));
    ASSERT_TRUE(deliver(byAddress.peer, 'N', str16("x")));
    EXPECT_EQ(byAddress.take(), std::vector<std::string>{refusal});
}

TEST_F(FriendHandlerTest, BrowseRequestsAreRefusedByFrAllowWithTheRefusalFrame)
{
    RecordingConnection& buddy = connect(1);
    RecordingConnection& stranger = connect(2);
    friends.add(buddy.peer);
    const std::string denied = frameHex("61");
    theTransferSettings().frAllow = 1;
    ASSERT_TRUE(deliver(buddy.peer, 0x5D, ""));
    ASSERT_TRUE(deliver(stranger.peer, 0x5E, str16("music")));
    EXPECT_EQ(buddy.take(), std::vector<std::string>{denied});
    EXPECT_EQ(stranger.take(), std::vector<std::string>{denied});
    theTransferSettings().frAllow = 2;
    ASSERT_TRUE(deliver(stranger.peer, 0x5D, ""));
    ASSERT_TRUE(deliver(buddy.peer, 0x5D, ""));
    EXPECT_EQ(stranger.take(), std::vector<std::string>{denied});
    for (const std::string& frame : buddy.take()) EXPECT_NE(frame, denied);
    // Without a live connection nothing is read or sent.
    UserMeta gone = peerUser(9, true);
    ASSERT_TRUE(deliver(gone, 0x5D, ""));
}

TEST_F(FriendHandlerTest, RequestsGoOutAsExactFramesAndOnlyTheLastPendingOneIsSent)
{
    RecordingConnection& buddy = connect(1);
    friends.add(buddy.peer);
    service.status = kConnectExists;
    service.answer = &buddy;
    friends.request(buddy.peer, std::nullopt);
    friends.request(buddy.peer, std::string("music"));
    EXPECT_EQ(buddy.take(), (std::vector<std::string>{frameHex("5d"), frameHex("5e" + str16("music"))}));

    // Pending: only the last request goes out when the friend connects, and
    // no connection reference is kept.
    service.status = kConnectPending;
    service.answer = nullptr;
    friends.request(buddy.peer, std::string("a"));
    friends.request(buddy.peer, std::string("b"));
    friends.onConnectionAdded(&buddy);
    EXPECT_EQ(buddy.take(), std::vector<std::string>{frameHex("5e" + str16("b"))});
    EXPECT_EQ(buddy.holds, 0);
    friends.onConnectionAdded(&buddy);
    EXPECT_TRUE(buddy.take().empty());
}

TEST_F(FriendHandlerTest, RemovingAFriendWithItsRequestPendingSendsNothingLater)
{
    RecordingConnection& buddy = connect(1);
    friends.add(buddy.peer);
    service.status = kConnectPending;
    friends.request(buddy.peer, std::string("music"));
    ASSERT_TRUE(friends.hasPending());
    friends.removeAt(1);
    EXPECT_FALSE(friends.hasPending());
    friends.onConnectionAdded(&buddy);
    EXPECT_TRUE(buddy.take().empty());
    // Its late answers are dropped: it is no friend and was not asked.
    ASSERT_TRUE(deliver(buddy.peer, 0x5F, le32(1) + str16("music")));
    EXPECT_EQ(friends.count(), 0u);
}

TEST_F(FriendHandlerTest, ListsAreBoundedAndTakenOnlyFromFriendsForWhatWasAsked)
{
    RecordingConnection& buddy = connect(1);
    RecordingConnection& stranger = connect(2);
    friends.add(buddy.peer);
    service.status = kConnectExists;
    service.answer = &buddy;

    // An unsolicited list from a stranger does not make it a friend.
    ASSERT_TRUE(deliver(stranger.peer, 0x5F, le32(1) + str16("x")));
    EXPECT_EQ(friends.count(), 1u);

    // Lying counts raise before anything is allocated; the cache is kept.
    friends.request(buddy.peer, std::nullopt);
    EXPECT_FALSE(deliver(buddy.peer, 0x5F, le32(0x7FFFFFFF) + str16("a")));
    EXPECT_FALSE(deliver(buddy.peer, 0x5F, "0100"));
    // A file list whose count lies does not read and is dropped.
    EXPECT_TRUE(deliver(buddy.peer, 0x60, str16("music") + le32(0x10000000)));
    {
        std::lock_guard<std::recursive_mutex> hold(friends.lock());
        EXPECT_FALSE(friends.at(0)->hasDirs());
    }

    // A 300-byte name is kept as its first 200 bytes.
    const std::string longName(300, 'n');
    ASSERT_TRUE(deliver(buddy.peer, 0x5F, le32(2) + str16(longName) + str16("music")));
    {
        std::lock_guard<std::recursive_mutex> hold(friends.lock());
        FriendCache* entry = friends.at(0);
        ASSERT_EQ(entry->dirCount(), 2u);
        EXPECT_EQ(entry->dirAt(0)->name(), std::string(200, 'n'));
    }

    // A file list for a directory it never listed nor we asked is dropped;
    // one for a listed directory is taken.
    FileList files;
    auto* record = new FileMeta();
    record->setName("song.mp3");
    record->setSize(1234);
    files.add(record);
    i4SelfCleaningRamFile wire(0, 4096);
    files.toNetwork(&wire);
    const std::string listHex = hex(wire.memoryAt(0), static_cast<size_t>(wire.size()));
    files.deleteAll();
    ASSERT_TRUE(deliver(buddy.peer, 0x60, str16("secret") + listHex));
    ASSERT_TRUE(deliver(buddy.peer, 0x60, str16("music") + listHex));
    std::lock_guard<std::recursive_mutex> hold(friends.lock());
    FriendCache* entry = friends.at(0);
    EXPECT_EQ(entry->findDir("secret"), nullptr);
    ASSERT_NE(entry->findDir("music"), nullptr);
    EXPECT_EQ(entry->findDir("music")->files().count(), 1u);
}

TEST_F(FriendHandlerTest, ChatFromAThousandAndOnePeersKeepsTheLatestThousandRecords)
{
    RecordingConnection& probe = connect(1);
    for (uint32_t i = 0; i < MessagePool::kMaxRecords + 1; ++i) {
        UserMeta peer(0x0A000000u + i + 1, 4662);
        Hash128 id;
        id[0] = static_cast<unsigned char>(i & 0xFF);
        id[1] = static_cast<unsigned char>((i >> 8) & 0xFF);
        id[2] = 1;
        peer.setUserId(id);
        pool.getOrCreate(peer);
    }
    EXPECT_EQ(pool.count(), MessagePool::kMaxRecords);
    ASSERT_TRUE(deliver(probe.peer, 'N', str16("still here")));
    EXPECT_EQ(pool.count(), MessagePool::kMaxRecords);
    EXPECT_NE(pool.find(probe.peer), nullptr);
}

TEST_F(FriendHandlerTest, MessageRecordsFollowTheirConnectionAndHoldOneReferenceAtMost)
{
    RecordingConnection& first = connect(1);
    // Connected at once: one reference, however often the peer chats.
    service.status = kConnectExists;
    service.answer = &first;
    ASSERT_TRUE(deliver(first.peer, 'N', str16("one")));
    ASSERT_TRUE(deliver(first.peer, 'N', str16("two")));
    ASSERT_EQ(pool.count(), 1u);
    MessageRecord* record = pool.find(first.peer);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state(), MessageRecord::Connected);
    EXPECT_EQ(first.holds, 1);

    // The peer's new connection replaces the old one, which is let go.
    RecordingConnection& second = connect(1);
    service.answer = &second;
    pool.getOrCreate(first.peer);
    EXPECT_EQ(first.holds, 0);
    EXPECT_EQ(second.holds, 1);
    pool.onConnectionRemoved(&second);
    EXPECT_EQ(second.holds, 0);
    EXPECT_EQ(record->state(), MessageRecord::Disconnected);

    // Connecting, then the connection comes up; a failed attempt and a
    // refusal mark it refused.
    service.status = kConnectPending;
    service.answer = nullptr;
    pool.getOrCreate(first.peer);
    EXPECT_EQ(record->state(), MessageRecord::Connecting);
    pool.onConnectionAdded(&first);
    EXPECT_EQ(record->state(), MessageRecord::Connected);
    EXPECT_EQ(first.holds, 1);
    // Chat goes out as 'N' with the text only while connected.
    first.take();
    EXPECT_TRUE(record->send("hi"));
    EXPECT_EQ(first.take(), std::vector<std::string>{frameHex("4e" + str16("hi"))});
    pool.onConnectionEvent(&first.peer);
    EXPECT_EQ(record->state(), MessageRecord::Refused);
    record->setState(MessageRecord::Connected);
    ASSERT_TRUE(deliver(first.peer, 'S', ""));
    EXPECT_EQ(record->state(), MessageRecord::Refused);
    EXPECT_FALSE(record->send("not now"));
    EXPECT_TRUE(first.take().empty());

    // A record pushed out by newer peers lets go of its connection.
    service.status = kConnectRefused;
    for (uint32_t i = 0; i < MessagePool::kMaxRecords; ++i) pool.getOrCreate(UserMeta(0x0B000000u + i + 1, 4662));
    EXPECT_EQ(pool.find(first.peer), nullptr);
    EXPECT_EQ(first.holds, 0);
}

TEST_F(FriendHandlerTest, FriendsAddedByAddressAreRemovedByAMatchingPeer)
{
    const uint32_t ip = 0x0302010Bu;
    EXPECT_TRUE(friends.addAddress(ip, 4662));
    EXPECT_FALSE(friends.addAddress(ip, 4662)) << "the same address and port is the same friend";
    EXPECT_TRUE(friends.addAddress(ip, 4663));
    ASSERT_EQ(friends.count(), 2u);
    UserMeta second(ip, 4663);
    EXPECT_TRUE(friends.isFriend(&second));

    EXPECT_FALSE(friends.remove(UserMeta(ip, 4664)));
    EXPECT_TRUE(friends.remove(UserMeta(ip, 4662)));
    EXPECT_FALSE(friends.remove(UserMeta(ip, 4662)));
    ASSERT_EQ(friends.count(), 1u);
    EXPECT_EQ(friends.copyUsers().at(0).port(), 4663);
}

TEST_F(FriendHandlerTest, OpeningAChatRecordByMessageMakesItOnceAndTellsTheInterface)
{
    struct Changes : TransferUI {
        void messageRecordChanged(MessageRecord* record) override { changed.push_back(record); }
        std::vector<MessageRecord*> changed;
    } ui;
    RecordingConnection& peer = connect(7);
    service.status = kConnectPending;
    service.answer = nullptr;
    MessageOtherMQM(peer.peer, pool).execute();
    ASSERT_EQ(pool.count(), 1u);
    MessageRecord* record = pool.find(peer.peer);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state(), MessageRecord::Connecting);

    // Again, now with the connection up: the same record, connected.
    service.status = kConnectExists;
    service.answer = &peer;
    MessageOtherMQM(peer.peer, pool).execute();
    EXPECT_EQ(pool.count(), 1u);
    EXPECT_EQ(record->state(), MessageRecord::Connected);
    EXPECT_EQ(ui.changed, (std::vector<MessageRecord*>{record, record}));
    EXPECT_EQ(peer.holds, 1);
    pool.onConnectionRemoved(&peer);
    EXPECT_EQ(peer.holds, 0);
}

TEST_F(FriendHandlerTest, OnlyAFriendsChatKeepsItsConnectionAndOnlyWhileTheRecordHoldsIt)
{
    RecordingConnection& mate = connect(1);
    RecordingConnection& stranger = connect(2);
    friends.add(mate.peer);
    auto kept = [](RecordingConnection& c) { return c.keptFor(KeptRole::FriendChat); };
    service.status = kConnectExists;
    service.answer = &mate;
    ASSERT_TRUE(deliver(mate.peer, 'N', str16("hello")));
    EXPECT_TRUE(kept(mate));
    ASSERT_TRUE(deliver(mate.peer, 'N', str16("again")));
    EXPECT_EQ(mate.kept[keptRoleIndex(KeptRole::FriendChat)], 1) << "one record keeps it once";
    // A stranger's chat is taken (pmAllow 0) but keeps nothing.
    service.answer = &stranger;
    ASSERT_TRUE(deliver(stranger.peer, 'N', str16("hi")));
    EXPECT_FALSE(kept(stranger));
    for (KeptRole role : {KeptRole::OwnBuddy, KeptRole::ServedBuddy}) EXPECT_FALSE(stranger.keptFor(role));

    // No longer a friend: its next chat lets the link go; a friend again,
    // the next keeps it again.
    service.answer = &mate;
    ASSERT_TRUE(friends.remove(mate.peer));
    ASSERT_TRUE(deliver(mate.peer, 'N', str16("still there?")));
    EXPECT_FALSE(kept(mate));
    friends.add(mate.peer);
    ASSERT_TRUE(deliver(mate.peer, 'N', str16("back")));
    EXPECT_TRUE(kept(mate));

    // The friend's new connection is kept in place of the old one; a
    // connection removed is let go; one that comes up for a connecting
    // record is kept.
    RecordingConnection& second = connect(1);
    service.answer = &second;
    pool.getOrCreate(mate.peer);
    EXPECT_FALSE(kept(mate));
    EXPECT_TRUE(kept(second));
    pool.onConnectionRemoved(&second);
    EXPECT_FALSE(kept(second));
    service.status = kConnectPending;
    service.answer = nullptr;
    pool.getOrCreate(mate.peer);
    pool.onConnectionAdded(&mate);
    EXPECT_TRUE(kept(mate));
    // A record that goes lets go.
    pool.clear();
    EXPECT_FALSE(kept(mate));
    EXPECT_EQ(mate.holds, 0);
}

TEST(FriendFile, HoldsTheRecordsOnlyInTheirDiskForm)
{
    TempDir dir;
    FriendList friends;
    UserMeta user(0x0100007F, 0x1236);
    Hash128 id;
    for (uint32_t i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(i + 1);
    user.setUserId(id);
    friends.add(user);
    std::vector<std::string> names{"music"};
    friends.gotDirList(user, names);
    const std::string path = dir.file("friend.met");
    ASSERT_TRUE(friends.saveTo(path.c_str()));
    std::ifstream in(path, std::ios::binary);
    const std::string bytesOnDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(bytesOnDisk.data()), bytesOnDisk.size()),
              "0e01000000" "7f000001" "3612" "0102030405060708090a0b0c0d0e0f10" "00000000");

    FriendList loaded;
    loaded.loadFrom(path.c_str());
    ASSERT_EQ(loaded.count(), 1u);
    EXPECT_TRUE(loaded.isFriend(&user));
}

}  // namespace
