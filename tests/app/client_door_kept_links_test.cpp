// The links a real client keeps at a full peer door. A firewalled node it
// serves as buddy and a friend in chat hold connections that are idle by
// nature; strangers, each from an address of its own, then fill the door
// and keep coming. A newcomer takes the place of a stranger: the buddy's and
// the friend's connections stay, and the buddy's still carries the
// call-backs relayed to it.
#include "DhtClientKit.h"
#include "ScriptedPeer.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "net/peer/PeerOpcodes.h"

using namespace std::chrono_literals;
using dhtkit::le16;
using dhtkit::le32;

namespace {

constexpr uint32_t kLocal = 0x0100007F;  // 127.0.0.1, as the wire carries it
// The client allows 45 connections of its own, its door 55 peers.
constexpr int kStrangers = 55;
constexpr uint32_t kFriendFrom = 0x7F000003u;  // 127.0.0.3
constexpr uint32_t kBuddyFrom = 0x7F000004u;   // 127.0.0.4
constexpr uint32_t kNewcomerFrom = 0x7F0000C8u; // 127.0.0.200

std::string idBytes(const Hash128& id)
{
    return std::string(reinterpret_cast<const char*>(id.data()), 16);
}

std::string dgram(uint8_t opcode, const std::string& payload = "")
{
    return std::string("\xE3") + char(opcode) + payload;
}

scripted::PeerOptions peerOptions(uint8_t seed, uint32_t number, uint32_t from, const char* name)
{
    scripted::PeerOptions options;
    options.idSeed = seed;
    options.idNumber = number;
    options.localAddress = from;
    options.userName = name;
    return options;
}

// Whether the peer received a packet with the opcode after the first `from`.
bool receivedAfter(const scripted::ScriptedPeer& peer, uint8_t opcode, size_t from)
{
    const auto all = peer.packets();
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].opcode == opcode) return true;
    return false;
}

}  // namespace

TEST(ClientDoorKeptLinks, AFullDoorOfStrangersGivesWayButNotTheBuddyNorTheFriendInChat)
{
    dhtkit::DhtClient client;
    client.writePrefs();
    ASSERT_TRUE(client.start()) << client->output();
    ASSERT_TRUE(client.ask("verbose", "Verbose mode on.\n")) << client->output();

    // A friend, known by its address and door, connects and chats.
    scripted::ScriptedPeer friendPeer(peerOptions(5, 0, kFriendFrom, "friend"));
    ASSERT_TRUE(client.ask("afri 127.0.0.1 " + std::to_string(friendPeer.port()), "added friend.\n"))
        << client->output();
    scripted::Session* chat = friendPeer.connectTo(client.door);
    ASSERT_NE(nullptr, chat) << client->output();
    std::string hello;
    scripted::putText(hello, "hello, it's me");
    chat->sendFrame(peer_op::chatMessage, hello);
    // The client handles the chat before the request that follows it.
    chat->sendFrame(peer_op::askSharedDirs, "");
    ASSERT_TRUE(waitFor([&] { return receivedAfter(friendPeer, peer_op::sharedDirList, 0); }, 10s))
        << client->output();

    // A firewalled node asks the client to be its buddy and connects.
    scripted::ScriptedPeer buddyPeer(peerOptions(6, 0, kBuddyFrom, "firewalled"));
    const Hash128 buddyId = buddyPeer.record().userId();
    dhtkit::UdpPeer node;
    node.send(client.annex,
              dgram(36, le16(2) + idBytes(buddyId) + le32(kLocal) + le16(node.port()) + std::string(1, '\0')));
    ASSERT_EQ(dgram(22, le16(client.door)), node.receive(5s));
    ASSERT_NE(nullptr, buddyPeer.connectTo(client.door)) << client->output();
    // Attached, the client tells it the address it comes from.
    ASSERT_TRUE(waitFor([&] { return receivedAfter(buddyPeer, 'c', 0); }, 10s)) << client->output();

    // Strangers, one from each address, fill the door; the last ones in
    // find it full and take the places of the oldest that may give way.
    std::vector<std::unique_ptr<scripted::ScriptedPeer>> strangers;
    int in = 0;
    for (int i = 0; i < kStrangers; ++i) {
        strangers.push_back(std::make_unique<scripted::ScriptedPeer>(
            peerOptions(30, uint32_t(1000 + i), 0x7F00000Au + uint32_t(i), "stranger")));
        in += strangers.back()->connectTo(client.door, 5s) != nullptr;
    }
    EXPECT_EQ(kStrangers, in) << "every stranger from an address of its own gets in" << client->output();
    ASSERT_TRUE(client->waitForOutput(" gives way to one from 127.0.0.")) << "the door is full\n" << client->tail();

    // And a newcomer.
    scripted::ScriptedPeer newcomer(peerOptions(31, 1, kNewcomerFrom, "newcomer"));
    ASSERT_NE(nullptr, newcomer.connectTo(client.door, 5s)) << client->tail();
    ASSERT_TRUE(client->waitForOutput(" gives way to one from 127.0.0.200: the door is full")) << client->tail();
    const std::string output = client->output();
    std::smatch gave;
    ASSERT_TRUE(std::regex_search(output, gave,
                                  std::regex("Peer connection from 127\\.0\\.0\\.([0-9]+) gives way to one from "
                                             "127\\.0\\.0\\.200")));
    const int strangerGone = std::stoi(gave[1]);
    EXPECT_GE(strangerGone, 10) << "a stranger gave way";
    EXPECT_LT(strangerGone, 10 + kStrangers) << "a stranger gave way";
    ASSERT_TRUE(waitFor([&] { return strangers[size_t(strangerGone - 10)]->openSessions() == 0; }, 10s));
    for (const char* kept : {"Peer connection from 127.0.0.3 gives way", "Peer connection from 127.0.0.4 gives way"})
        EXPECT_EQ(std::string::npos, output.find(kept)) << client->tail();
    EXPECT_EQ(1u, friendPeer.openSessions()) << "the friend's chat connection stays";
    EXPECT_EQ(1u, buddyPeer.openSessions()) << "the buddy's connection stays";

    // The buddy's connection still carries the call-backs for it, and the
    // friend's still answers.
    const size_t buddySeen = buddyPeer.packets().size();
    dhtkit::UdpPeer caller;
    caller.send(client.annex, dgram(24, idBytes(buddyId) + le16(5555)));
    EXPECT_EQ(dgram(25, idBytes(buddyId)), caller.receive(5s));
    EXPECT_TRUE(waitFor([&] { return receivedAfter(buddyPeer, 'Z', buddySeen); }, 10s));
    const size_t friendSeen = friendPeer.packets().size();
    friendPeer.sendToOpenSessions(peer_op::askSharedDirs, "");
    EXPECT_TRUE(waitFor([&] { return receivedAfter(friendPeer, peer_op::sharedDirList, friendSeen); }, 10s));

    EXPECT_TRUE(client.ask("echo alive", "alive\n"));
    EXPECT_TRUE(client->quit()) << client->tail();
}
