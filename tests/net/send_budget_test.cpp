// The send budget: its three limits on their own, then packets queued on
// real loopback connections whose peers do not read: a connection may hold
// a little without drawing on the budget, the one whose packet would pass a
// limit is closed with its verbose line and gives its bytes back at once,
// the others go on, and what is sent comes back.
#include "net/frame/SendBudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "NetTestKit.h"
#include "core/ui/AppUI.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/TCPConnection.h"
#include "net/frame/TCPPacket.h"

using namespace nettest;

namespace {

constexpr int64_t KiB = 1024;

constexpr uint32_t hostLoopback(uint32_t n) { return 0x7F000000u | n; }
constexpr uint32_t systemLoopback(uint32_t n) { return 0x7Fu | n << 24; }

TEST(SendBudget, EachLimitRefusesWhatWouldPassItAndGivingBackMakesRoom)
{
    struct Step {
        const char* what;
        uint32_t ip;
        bool atDoor;
        int64_t bytes;  // taken; negative: given back
        std::string refusal;
    };
    const std::string over = "unsent packets of ";
    const Step steps[] = {
        {"an own connection", 1, false, 300, ""},
        {"the address share", 1, false, 101, over + "this address would hold more than 400 bytes"},
        {"the address share exactly", 1, false, 100, ""},
        {"at the door", 2, true, 350, ""},
        {"the door share", 3, true, 51, over + "accepted connections would hold more than 400 bytes"},
        {"the door share exactly", 3, true, 50, ""},
        {"an own connection past the door share", 4, false, 150, ""},
        {"the total", 5, false, 51, over + "all connections would hold more than 1000 bytes"},
        {"the total exactly", 5, false, 50, ""},
        {"given back", 1, false, -400, ""},
        {"the room given back", 6, false, 400, ""},
    };
    SendBudget budget(SendBudget::Limits{1000, 400, 400});
    int64_t held = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.bytes < 0) {
            budget.give(s.ip, s.atDoor, -s.bytes);
        } else {
            EXPECT_EQ(s.refusal, budget.take(s.ip, s.atDoor, s.bytes));
        }
        if (s.refusal.empty()) held += s.bytes;
        EXPECT_EQ(held, budget.held());
    }
    EXPECT_EQ(0, budget.heldFor(1));
    EXPECT_EQ(400, budget.heldAtDoors());
    EXPECT_EQ(400, budget.heldFor(6));
}

// An accepted connection from 127.0.0.n on a small send budget, whose peer
// reads nothing until told.
struct Reader {
    TcpPair pair;
    std::shared_ptr<bool> gone = std::make_shared<bool>(false);
    class Conn : public TCPConnection {
    public:
        Conn(i4_socket* socket, std::shared_ptr<bool> gone)
            : TCPConnection(socket, frame::kPeerProtocol), gone_(std::move(gone))
        {
        }
        ~Conn() override { *gone_ = true; }

    private:
        std::shared_ptr<bool> gone_;
    };
    Conn* connection;
    Reader(SocketPool& pool, SendBudget& budget, uint32_t n)
        : pair(makeTcpPair(hostLoopback(n))), connection(new Conn(pair.local, gone))
    {
        // Small socket buffers: no packet of 256 KiB leaves whole while the
        // peer reads nothing.
        const int small = 4096;
        ::setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::setsockopt(pair.local->descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        connection->setSendBudget(&budget);
        pool.addConnection(connection);
    }
    ~Reader() { ::close(pair.peer); }
    // Queues packets of 256 KiB, frame header included.
    void queue(int packets)
    {
        for (int i = 0; i < packets; ++i) connection->queuePacket(new TCPPacket(uint32_t(256 * KiB - 5), 0xE3));
    }
    bool deleted() const { return *gone; }
};

TEST(SendBudget, AConnectionWhosePacketsWouldPassTheirAddressShareIsClosedAndGivesBackAtOnce)
{
    static_assert(frame::kFreeQueuedBytes == 512 * KiB);
    SendBudget budget(SendBudget::Limits{8 * 1024 * KiB, 4 * 1024 * KiB, 1024 * KiB});
    AppUI ui;
    ui.setVerbose(true);
    SocketPool pool;
    Reader first(pool, budget, 2), second(pool, budget, 2), elsewhere(pool, budget, 3);
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return pool.connectionCount() == 3; }));

    // Two packets a connection are free; the rest draw on the address's
    // 1 MiB: three from the first connection, one from the second.
    first.queue(5);
    second.queue(3);
    elsewhere.queue(4);
    EXPECT_EQ(1024 * KiB, budget.heldFor(systemLoopback(2)));
    EXPECT_EQ(512 * KiB, budget.heldFor(systemLoopback(3)));
    EXPECT_EQ(5u, first.connection->queuedPackets());

    // One more from 127.0.0.2 closes its connection, which gives back what
    // it held at once; the others keep their queues.
    testing::internal::CaptureStdout();
    second.queue(1);
    const bool closed = pumpUntil({&pool}, [&] { return second.deleted(); });
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(closed);
    EXPECT_EQ("Closing connection to 127.0.0.2:" + std::to_string(boundPort(second.pair.peer)) +
                  ": packet of 262144 bytes: unsent packets of this address would hold more than 1048576 bytes\n",
              output);
    EXPECT_EQ(768 * KiB, budget.heldFor(systemLoopback(2)));
    EXPECT_FALSE(first.deleted() || elsewhere.deleted());

    // Once the peers read, every byte is sent and comes back.
    const int large = 1 << 20;
    for (const Reader* r : {&first, &elsewhere}) {
        ::setsockopt(r->pair.peer, SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
        ::setsockopt(r->pair.local->descriptor(), SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
    }
    char buffer[65536];
    ASSERT_TRUE(pumpUntil({&pool}, [&] {
        for (int fd : {first.pair.peer, elsewhere.pair.peer})
            while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
        return first.connection->queuedPackets() == 0 && elsewhere.connection->queuedPackets() == 0;
    }));
    EXPECT_EQ(0, budget.held());
    EXPECT_FALSE(first.deleted() || elsewhere.deleted());
}

TEST(SendBudget, TheDoorsShareLeavesRoomForTheConnectionsTheClientOpened)
{
    SendBudget budget(SendBudget::Limits{2 * 1024 * KiB, 512 * KiB, 1024 * KiB});
    AppUI ui;
    SocketPool pool;
    Reader a(pool, budget, 2), b(pool, budget, 3);
    a.queue(3);
    b.queue(3);
    EXPECT_EQ(512 * KiB, budget.heldAtDoors());

    // A connection the client opened still holds 1 MiB beyond its free part.
    uint16_t port = 0;
    const int listener = rawListener(1, &port);
    auto* own = new TCPConnection(kLoopbackIp, port, frame::kPeerProtocol);
    own->setSendBudget(&budget);
    ASSERT_TRUE(own->connect(&pool));
    const int peer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    for (int i = 0; i < 6; ++i) own->queuePacket(new TCPPacket(uint32_t(256 * KiB - 5), 0xE3));
    EXPECT_FALSE(own->closeRequested());
    EXPECT_EQ(1536 * KiB, budget.held());
    // The door's connections have no more room.
    a.queue(1);
    EXPECT_TRUE(a.connection->closeRequested());
    ::close(peer);
}

}  // namespace
