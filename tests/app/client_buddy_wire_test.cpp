// The buddy side of a real client, byte for byte, on real sockets: raw UDP
// sockets play the nodes that ask it (to be a buddy, to relay a call-back,
// to test their door), and scripted peers play the firewalled client that
// holds a connection to it, an asker over TCP, and a tested door.
#include "DhtClientKit.h"
#include "ScriptedPeer.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using dhtkit::le16;
using dhtkit::le32;

namespace {

constexpr uint32_t kLocal = 0x0100007F;  // 127.0.0.1

std::string idBytes(const Hash128& id)
{
    return std::string(reinterpret_cast<const char*>(id.data()), 16);
}

std::string dgram(uint8_t opcode, const std::string& payload = "")
{
    return std::string("\xE3") + char(opcode) + payload;
}

// The first packet with the opcode that the peer received after `from`
// packets, within the wait; opcode 0 when none came.
scripted::Packet nextPacket(const scripted::ScriptedPeer& peer, uint8_t opcode, size_t& from,
                            std::chrono::milliseconds wait = 10s)
{
    scripted::Packet found{0, ""};
    waitFor(
        [&] {
            const auto all = peer.packets();
            for (size_t i = from; i < all.size(); ++i) {
                if (all[i].opcode != opcode) continue;
                found = all[i];
                from = i + 1;
                return true;
            }
            return false;
        },
        wait, 10ms);
    return found;
}

class BuddyWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        client.writePrefs();
        ASSERT_TRUE(client.start()) << client->output();
        home.write("file.bin", std::string(1000, 'x'));
        scripted::PeerOptions options;
        options.path = home.file("file.bin");
        options.idSeed = 3;
        firewalled = std::make_unique<scripted::ScriptedPeer>(options);
        options.idSeed = 4;
        asker = std::make_unique<scripted::ScriptedPeer>(options);
    }
    void TearDown() override
    {
        firewalled.reset();
        asker.reset();
        if (client.process) {
            EXPECT_TRUE(client.quit()) << client->output();
        }
    }
    std::string roundTrip(dhtkit::UdpPeer& from, const std::string& bytes)
    {
        from.send(client.annex, bytes);
        return from.receive(5s);
    }

    dhtkit::DhtClient client;
    TempDir home;
    std::unique_ptr<scripted::ScriptedPeer> firewalled;
    std::unique_ptr<scripted::ScriptedPeer> asker;
};

TEST_F(BuddyWire, BuddyRequestsConnectionAndEveryRelayedCallBack)
{
    const Hash128 id = firewalled->record().userId();
    dhtkit::UdpPeer node;    // the firewalled client's DHT socket
    dhtkit::UdpPeer caller;  // a peer that wants it to call back
    const std::string door = le16(client.door);
    const std::string record = idBytes(id) + le32(kLocal) + le16(node.port()) + std::string(1, '\0');

    EXPECT_EQ(dgram(23), roundTrip(node, dgram(36, le16(3) + record))) << "version 3";
    EXPECT_EQ(dgram(22, door), roundTrip(node, dgram(36, le16(2) + record)));
    EXPECT_EQ(dgram(22, door), roundTrip(node, dgram(36, le16(2) + record))) << "asked again";
    EXPECT_EQ(dgram(26, idBytes(id)), roundTrip(caller, dgram(24, idBytes(id) + le16(5555))))
        << "known but not connected";

    // The firewalled client connects: it hears the address it comes from.
    size_t seen = 0;
    scripted::Session* held = firewalled->connectTo(client.door);
    ASSERT_NE(nullptr, held);
    const scripted::Packet told = nextPacket(*firewalled, 'c', seen);
    ASSERT_EQ('c', told.opcode);
    ASSERT_EQ(6u, told.payload.size());
    EXPECT_EQ(le32(kLocal), told.payload.substr(0, 4));

    // Call-back requests by datagram, each answered and relayed as 'Z'.
    struct Case {
        const char* what;
        uint8_t opcode;
        std::string payload;
        std::string answer;
        std::string relayed;  // the 'Z' payload
    };
    const std::string from = le32(kLocal);
    const Case cases[] = {
        {"24, short form", 24, idBytes(id) + le16(5555), dgram(25, idBytes(id)), from + le16(5555)},
        {"24, long form", 24, idBytes(id) + le32(9) + le16(8) + "\x07" + le16(5556), dgram(25, idBytes(id)),
         from + le16(5556)},
        {"37 with a port", 37, idBytes(id) + le16(6000), dgram(25, idBytes(id)), from + le16(6000) + '\0'},
        {"37 without one", 37, idBytes(id) + le16(0), dgram(38, idBytes(id) + le32(kLocal) + le16(node.port())),
         from + le16(caller.port()) + '\x01'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.answer, roundTrip(caller, dgram(c.opcode, c.payload)));
        const scripted::Packet z = nextPacket(*firewalled, 'Z', seen);
        EXPECT_EQ(c.relayed, z.payload);
    }
    const Hash128 stranger = asker->record().userId();
    EXPECT_EQ(dgram(26, idBytes(stranger)), roundTrip(caller, dgram(24, idBytes(stranger) + le16(1))));
    EXPECT_EQ(dgram(26, idBytes(stranger)), roundTrip(caller, dgram(37, idBytes(stranger) + le16(1))));

    // Over TCP: 'o' (address 0: the asker's own) -> 'Z' to the client and
    // 'p' back; 'o' for a stranger -> 'q'; 'b' -> 'c'.
    size_t asked = 0;
    scripted::Session* asking = asker->connectTo(client.door);
    ASSERT_NE(nullptr, asking);
    asking->sendFrame('o', idBytes(id) + le32(0) + le16(0) + '\x01');
    EXPECT_EQ(from + le16(asker->port()) + '\x01', nextPacket(*firewalled, 'Z', seen).payload);
    EXPECT_EQ(idBytes(id) + le32(kLocal) + le16(firewalled->port()), nextPacket(*asker, 'p', asked).payload);
    asking->sendFrame('o', idBytes(id) + le32(0x0300A8C0) + le16(4321) + '\x02');
    EXPECT_EQ(le32(0x0300A8C0) + le16(4321) + '\x02', nextPacket(*firewalled, 'Z', seen).payload);
    EXPECT_EQ(idBytes(id) + le32(kLocal) + le16(node.port()), nextPacket(*asker, 'p', asked).payload);
    asking->sendFrame('o', idBytes(stranger) + le32(0) + le16(0) + '\x01');
    EXPECT_EQ(idBytes(stranger), nextPacket(*asker, 'q', asked).payload);
    asking->sendFrame('b', "");
    const scripted::Packet address = nextPacket(*asker, 'c', asked);
    ASSERT_EQ(6u, address.payload.size());
    EXPECT_EQ(from, address.payload.substr(0, 4));

    // The client leaves: no more relaying.
    held->close();
    EXPECT_TRUE(waitFor([&] { return roundTrip(caller, dgram(24, idBytes(id) + le16(5555))) == dgram(26, idBytes(id)); },
                        10s, 100ms));
}

TEST_F(BuddyWire, FirewallTestsOfADoorThatAnswersAndOfOneThatDoesNot)
{
    dhtkit::UdpPeer tested;
    const std::string seen = dgram(28, le32(kLocal));
    // The next datagram the tested node gets, answering the client's hello
    // (which shows the request came from that address) on the way.
    const auto receive = [&](std::chrono::milliseconds wait) {
        for (;;) {
            const std::string d = tested.receive(wait);
            if (d.size() < 2 || d[1] != '\x0C') return d;
            tested.send(client.annex, dgram(13));
        }
    };

    // A door that answers: 28, then a connection carrying 'd', then 29.
    tested.send(client.annex, dgram(27, le16(asker->port())));
    EXPECT_EQ(seen, receive(5s));
    size_t at = 0;
    EXPECT_EQ(le32(kLocal), nextPacket(*asker, 'd', at).payload);
    EXPECT_EQ(dgram(29), receive(10s));

    // A port nobody listens on: 28, then 30.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    tested.send(client.annex, dgram(27, le16(ntohs(sa.sin_port))));
    EXPECT_EQ(seen, receive(5s));
    EXPECT_EQ(dgram(30), receive(20s));
    ::close(fd);

    // Door port 0: 28 and 30 at once.
    tested.send(client.annex, dgram(27, le16(0)));
    EXPECT_EQ(seen, receive(5s));
    EXPECT_EQ(dgram(30), receive(5s));
}

}  // namespace
