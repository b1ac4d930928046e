// The door and the UDP endpoint consult the blacklist on the peer's address:
// a listed peer is refused at the door and its datagrams dropped, while the
// mirror image of its address passes. The door also refuses every peer while
// the process's descriptors are down to their reserve.
#include "net/TCPDoor.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <string>

#include "NetTestKit.h"
#include "net/PersistedBlacklist.h"
#include "net/UDPDynamicAnnex.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/TCPConnection.h"
#include "net/pool/DescriptorReserve.h"

using namespace nettest;

namespace {

// The peers of these tests come from 127.0.0.2, whose mirror image is 2.0.0.127.
constexpr uint32_t kPeerIp = 0x0200007F;
constexpr uint32_t kMirrorIp = 0x7F000002;

// The port stays zero, so binding to this address lets the system pick a free one.
sockaddr_in peerSource()
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
    return sa;
}

// Binding before connect or sendto fixes the source address; without it the system would choose
// the source itself and the blacklist entries would not fit. The caller closes the descriptor.
int socketFromPeer(int type)
{
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in sa = peerSource();
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    return fd;
}

// Counts the connections built, which tells a peer that was let in from one that was accepted and
// closed again.
class CountingDoor : public TCPDoor {
public:
    CountingDoor() : TCPDoor(0) {}
    bool mayAccept() override { return allow; }
    Connection* makeConnection(i4_socket* socket) override
    {
        made++;
        return new TCPConnection(socket, frame::kPeerProtocol);
    }
    bool allow = true;
    int made = 0;
};

class CountingHandler : public UDPMessageHandler {
public:
    void onMessage(UDPMessage&) override { calls++; }
    int calls = 0;
};

// The blacklist is a global that other tests share. Clearing it in a destructor also covers the
// early return of a failed ASSERT.
struct BlacklistReset {
    ~BlacklistReset() { theBlacklist.clear(); }
};

}  // namespace

TEST(TCPDoor, AdmitsOnlyPeersThatTheDoorAndTheBlacklistAllow)
{
    struct Case {
        const char* what;
        uint32_t listed;  // 0: nothing listed
        bool mayAccept;
        bool admitted;
        // Rows that leave this out get true, so just the last case has to name it.
        bool descriptorsLeft = true;  // more than the reserve
    };
    const Case cases[] = {
        {"empty blacklist", 0, true, true},
        {"peer listed", kPeerIp, true, false},
        {"mirror image listed", kMirrorIp, true, true},
        {"door says no", 0, false, false},
        {"descriptors down to the reserve", 0, true, false, false},
    };
    BlacklistReset reset;
    // The probe holds a reference into the cases array. Declared after that array, this guard is
    // destroyed first and removes the probe while the reference is still valid.
    struct ProbeReset {
        ~ProbeReset() { descriptors::setProbe(nullptr); }
    } probeReset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        theBlacklist.clear();
        // A prefix of 32 bits lists the single address.
        if (c.listed) theBlacklist.add(c.listed, 32, true);
        descriptors::setProbe([&c] {
            const uint64_t limit = 256;
            // Both outcomes sit next to the limit: the second value is 256 less the reserve when
            // the peer should pass, and one more than that when it should be refused.
            return descriptors::Usage{limit, limit - descriptors::reserveFor(limit) + (c.descriptorsLeft ? 0 : 1)};
        });

        SocketPool pool;
        auto* door = new CountingDoor;
        door->allow = c.mayAccept;
        ASSERT_TRUE(door->listen(0));
        // Port 0 lets the system choose, so the real number exists only after listen has
        // succeeded.
        const uint16_t port = static_cast<uint16_t>(door->listeningPort());
        pool.addConnection(door);
        // Brings the added door into the live set before the client connects.
        pool.processPending();

        int client = socketFromPeer(SOCK_STREAM);
        sockaddr_in to = loopback(port);
        // Connecting succeeds in the refused cases too, because the system completes the handshake
        // from the listen queue before the door looks at the peer.
        ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to));
        if (c.admitted) {
            ASSERT_TRUE(pumpUntil({&pool}, [&] { return door->made == 1; }));
            // The new connection is still pending when made reaches 1. After this call the pool
            // counts two: the door and the connection.
            pool.processPending();
            EXPECT_EQ(2u, pool.liveCount());
        } else {
            // The door accepts and closes at once: the client sees the end.
            pollfd p{client, POLLIN, 0};
            ASSERT_TRUE(pumpUntil({&pool}, [&] { return ::poll(&p, 1, 0) > 0; }));
            EXPECT_EQ("", readUntilClosed(client));
            // The refusal comes before makeConnection, so no connection object was built and the
            // door remains alone in the pool.
            EXPECT_EQ(0, door->made);
            EXPECT_EQ(1u, pool.liveCount());
        }
        ::close(client);
    }
}

TEST(TCPDoor, ListeningOnAPortInUseFails)
{
    CountingDoor first;
    ASSERT_TRUE(first.listen(0));

    class FixedDoor : public TCPDoor {
    public:
        explicit FixedDoor(uint32_t port) : TCPDoor(port) {}
        Connection* makeConnection(i4_socket*) override { return nullptr; }
    };
    FixedDoor clash(first.listeningPort());
    EXPECT_FALSE(clash.listen(0));
    // A failed listen leaves no socket behind, and the port reads as 0 although the constructor
    // was given a real one.
    EXPECT_EQ(nullptr, clash.socket());
    EXPECT_EQ(0u, clash.listeningPort());
}

TEST(UDPAnnex, DropsDatagramsOfListedSendersOnly)
{
    struct Case {
        const char* what;
        uint32_t listed;
        bool delivered;
    };
    const Case cases[] = {
        {"peer listed", kPeerIp, false},
        {"mirror image listed", kMirrorIp, true},
        {"peer's /8 listed", 0x7F, false},
    };
    BlacklistReset reset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        theBlacklist.clear();
        theBlacklist.add(c.listed, c.listed == 0x7F ? 8 : 32, true);

        SocketPool pool;
        auto* annex = new UDPDynamicAnnex(0, 0, frame::kPeerProtocol);
        CountingHandler handler;
        annex->setHandler(1, &handler);
        pool.addConnection(annex);
        pool.processPending();

        int sender = socketFromPeer(SOCK_DGRAM);
        sockaddr_in to = loopback(static_cast<uint16_t>(annex->localPort()));
        // The protocol byte, opcode 1 for the handler set above, and one byte of payload.
        const char datagram[] = {char(0xE3), 1, 'x'};
        ASSERT_EQ(3, ::sendto(sender, datagram, 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
        int fd = static_cast<i4_tcpip_sock*>(annex->socket())->descriptor();
        ASSERT_TRUE(waitFor([&] { return pendingBytes(fd) > 0; }));
        // A dropped datagram makes no handler call to wait for, so the end of the wait is the
        // emptied socket. The wait before it makes sure that the datagram had arrived at all.
        ASSERT_TRUE(pumpUntil({&pool}, [&] { return pendingBytes(fd) == 0; }));
        EXPECT_EQ(c.delivered ? 1 : 0, handler.calls);
        EXPECT_EQ(3u, annex->bytesReceivedSinceSample());  // received either way
        ::close(sender);
    }
}
