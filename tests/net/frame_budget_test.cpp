// The frame budget: its three limits on their own, then unfinished frames on
// real loopback connections from several addresses drawing on a small
// budget: the connection whose frame would pass a limit is closed with its
// verbose line, the others go on, and every byte comes back.
#include "net/FrameBudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "NetTestKit.h"
#include "core/ui/AppUI.h"
#include "net/FrameFormat.h"
#include "net/TCPConnection.h"
#include "net/TCPPacket.h"

using namespace nettest;

namespace {

constexpr int64_t KiB = 1024;

// 127.0.0.n in host order (for binding) and in the system's convention.
constexpr uint32_t hostLoopback(uint32_t n) { return 0x7F000000u | n; }
constexpr uint32_t systemLoopback(uint32_t n) { return 0x7Fu | n << 24; }

TEST(FrameBudget, EachLimitRefusesWhatWouldPassItAndGivingBackMakesRoom)
{
    struct Step {
        const char* what;
        uint32_t ip;
        bool atDoor;
        int64_t bytes;  // taken; negative: given back
        std::string refusal;
    };
    const std::string over = "unfinished frames of ";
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
    FrameBudget budget(FrameBudget::Limits{1000, 400, 400});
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
    EXPECT_EQ(0, budget.heldFrom(1));
    EXPECT_EQ(400, budget.heldAtDoors());
    EXPECT_EQ(400, budget.heldFrom(6));
}

// Tells the size of the largest frame it was given, and when it is gone (the
// flag outlives it, whichever of pool and test lets go last).
class FrameLogger : public TCPConnection {
public:
    using Flag = std::shared_ptr<bool>;
    FrameLogger(i4_socket* socket, Flag deleted)
        : TCPConnection(socket, frame::kPeerProtocol), deleted_(std::move(deleted))
    {
    }
    FrameLogger(uint32_t ip, uint32_t port, Flag deleted)
        : TCPConnection(ip, port, frame::kPeerProtocol), deleted_(std::move(deleted))
    {
    }
    ~FrameLogger() override { *deleted_ = true; }
    bool processMessage(uint8_t, i4_file* stream) override
    {
        if (stream->size() > largest) largest = stream->size();
        return true;
    }
    int64_t largest = 0;  // body bytes of the largest frame delivered

private:
    Flag deleted_;
};

// An accepted connection from 127.0.0.n on a small budget, its first frame
// already accepted.
struct Visitor {
    TcpPair pair;
    FrameLogger::Flag gone = std::make_shared<bool>(false);
    FrameLogger* connection;
    Visitor(SocketPool& pool, FrameBudget& budget, uint32_t n)
        : pair(makeTcpPair(hostLoopback(n))), connection(new FrameLogger(pair.local, gone))
    {
        connection->setFrameBudget(&budget);
        pool.addConnection(connection);
        sendAll(pair.peer, frameBytes(1, "hello"));
    }
    ~Visitor() { ::close(pair.peer); }
    // Sends the header of a frame of the body length and the first bytes of
    // the body.
    void startFrame(uint32_t length, int64_t bytes)
    {
        sendAll(pair.peer, header(frame::kPeerProtocol, length) + std::string(size_t(bytes), 'b'));
    }
    TCPReadPacket* packet() const { return connection->readPacket(); }
    bool deleted() const { return *gone; }
};

constexpr uint32_t kFrame = 1024 * 1024;

TEST(FrameBudget, AConnectionWhoseFrameWouldPassItsAddressShareIsClosedAndTheOthersGoOn)
{
    FrameBudget budget(FrameBudget::Limits{4 * 1024 * KiB, 3 * 1024 * KiB, 1024 * KiB});
    AppUI ui;
    ui.setVerbose(true);
    SocketPool pool;
    Visitor first(pool, budget, 2), second(pool, budget, 2), elsewhere(pool, budget, 3), small(pool, budget, 2);
    // 600 KiB fill a buffer of 1 MiB: the whole share of 127.0.0.2.
    first.startFrame(kFrame, 600 * KiB);
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return first.packet()->bodyBytesRead() == 600 * KiB; }));
    EXPECT_EQ(1024 * KiB, first.packet()->budgetHeld());
    EXPECT_EQ(1024 * KiB, budget.heldFrom(systemLoopback(2)));

    // A frame that fits the first buffer takes nothing, from the same address
    // too.
    small.startFrame(uint32_t(frame::kInitialBodyBuffer), 1000);
    // Another address has its own share.
    elsewhere.startFrame(kFrame, 100 * KiB);
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return elsewhere.packet()->bodyBytesRead() == 100 * KiB; }));
    EXPECT_EQ(0, small.packet()->budgetHeld());
    EXPECT_EQ(128 * KiB, budget.heldFrom(systemLoopback(3)));

    // The second connection of 127.0.0.2 outgrows its first buffer: closed.
    testing::internal::CaptureStdout();
    second.startFrame(kFrame, 100 * KiB);
    const bool closed = pumpUntil({&pool}, [&] { return second.deleted(); });
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(closed);
    EXPECT_EQ("Closing connection to 127.0.0.2:" + std::to_string(boundPort(second.pair.peer)) +
                  ": frame of 1048576 bytes: unfinished frames of this address would hold more than 1048576 bytes\n",
              output);
    EXPECT_EQ(1024 * KiB + 128 * KiB, budget.held());

    // The others complete their frames and give every byte back.
    sendAll(first.pair.peer, std::string(size_t(kFrame - 600 * KiB), 'b'));
    sendAll(elsewhere.pair.peer, std::string(size_t(kFrame - 100 * KiB), 'b'));
    sendAll(small.pair.peer, std::string(size_t(frame::kInitialBodyBuffer - 1000), 'b'));
    ASSERT_TRUE(pumpUntil({&pool}, [&] {
        return first.connection->largest == kFrame && elsewhere.connection->largest == kFrame &&
               small.connection->largest == frame::kInitialBodyBuffer;
    }));
    EXPECT_EQ(0, budget.held());
    EXPECT_FALSE(first.deleted() || elsewhere.deleted() || small.deleted());
}

TEST(FrameBudget, TheDoorsShareLeavesRoomForTheConnectionsTheClientOpened)
{
    FrameBudget budget(FrameBudget::Limits{1024 * KiB, 512 * KiB, 1024 * KiB});
    SocketPool pool;
    Visitor a(pool, budget, 2), b(pool, budget, 3), c(pool, budget, 4);
    a.startFrame(kFrame, 200 * KiB);
    b.startFrame(kFrame, 200 * KiB);
    ASSERT_TRUE(pumpUntil({&pool}, [&] {
        return a.packet()->bodyBytesRead() == 200 * KiB && b.packet()->bodyBytesRead() == 200 * KiB;
    }));
    EXPECT_EQ(512 * KiB, budget.heldAtDoors());
    c.startFrame(kFrame, 100 * KiB);
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return c.deleted(); }));

    // A connection the client opened still takes a frame of 512 KiB.
    uint16_t port = 0;
    const int listener = rawListener(1, &port);
    FrameLogger::Flag deleted = std::make_shared<bool>(false);
    auto* own = new FrameLogger(kLoopbackIp, port, deleted);
    own->setFrameBudget(&budget);
    ASSERT_TRUE(own->connect(&pool));
    const int peer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const uint32_t length = 512 * 1024;
    sendAll(peer, frameBytes(1, "hello") + frameBytes(2, std::string(length - 1, 'o')));
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return own->largest == length || *deleted; }));
    EXPECT_FALSE(*deleted);
    EXPECT_EQ(512 * KiB, budget.held());
    ::close(peer);
}

}  // namespace
