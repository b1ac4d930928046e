// The frame budget: its three limits on their own, then unfinished frames on
// real loopback connections from several addresses drawing on a small
// budget: the connection whose frame would pass its address's share is
// closed with its verbose line, one that would pass the door share or the
// total waits unread, a stalled frame loses its connection (on a stepped
// clock), the others go on, and every byte comes back.
#include "net/frame/FrameBudget.h"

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

// 127.0.0.n in host order (for binding) and in the system's convention.
constexpr uint32_t hostLoopback(uint32_t n) { return 0x7F000000u | n; }
constexpr uint32_t systemLoopback(uint32_t n) { return 0x7Fu | n << 24; }

TEST(FrameBudget, EachLimitRefusesOrHoldsBackWhatWouldPassItAndGivingBackMakesRoom)
{
    using Grant = FrameBudget::Grant;
    struct Step {
        const char* what;
        uint32_t ip;
        bool atDoor;
        int64_t bytes;  // taken; negative: given back
        Grant grant;
        std::string refusal;
    };
    const std::string over = "unfinished frames of ";
    const Step steps[] = {
        {"an own connection", 1, false, 300, Grant::kTaken, ""},
        {"the address share", 1, false, 101, Grant::kRefused, over + "this address would hold more than 400 bytes"},
        {"the address share exactly", 1, false, 100, Grant::kTaken, ""},
        {"at the door", 2, true, 350, Grant::kTaken, ""},
        {"the door share", 3, true, 51, Grant::kWait, over + "accepted connections would hold more than 400 bytes"},
        {"the door share exactly", 3, true, 50, Grant::kTaken, ""},
        {"an own connection past the door share", 4, false, 150, Grant::kTaken, ""},
        {"the total", 5, false, 51, Grant::kWait, over + "all connections would hold more than 1000 bytes"},
        {"the address share before the total", 1, false, 1, Grant::kRefused,
         over + "this address would hold more than 400 bytes"},
        {"the total exactly", 5, false, 50, Grant::kTaken, ""},
        {"given back", 1, false, -400, Grant::kTaken, ""},
        {"the room given back", 6, false, 400, Grant::kTaken, ""},
    };
    FrameBudget budget(FrameBudget::Limits{1000, 400, 400});
    int64_t held = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.bytes < 0) {
            budget.give(s.ip, s.atDoor, -s.bytes);
        } else {
            std::string why;
            EXPECT_EQ(s.grant, budget.take(s.ip, s.atDoor, s.bytes, &why));
            EXPECT_EQ(s.refusal, why);
        }
        if (s.grant == Grant::kTaken) held += s.bytes;
        EXPECT_EQ(held, budget.held());
    }
    EXPECT_EQ(0, budget.heldFrom(1));
    EXPECT_EQ(400, budget.heldAtDoors());
    EXPECT_EQ(400, budget.heldFrom(6));
}

// An address whose frame stalled is held to the small share for a while, on
// the budget's stepped clock; the records are bounded, the one nearest its
// end forgotten first.
TEST(FrameBudget, AnAddressWhoseFrameStalledHoldsOnlyTheSmallShareForAWhile)
{
    using Grant = FrameBudget::Grant;
    int64_t now = 0;
    FrameBudget budget(FrameBudget::Limits{64LL << 20, 48LL << 20, 32LL << 20}, [&now] { return now; });
    const int64_t small = FrameBudget::kStalledShare;
    budget.stalled(7);
    EXPECT_EQ(small, budget.shareOf(7));
    EXPECT_EQ(32LL << 20, budget.shareOf(8));
    std::string why;
    EXPECT_EQ(Grant::kTaken, budget.take(7, false, small, &why));
    EXPECT_EQ(Grant::kRefused, budget.take(7, false, 1, &why));
    EXPECT_EQ("unfinished frames of this address (a frame of it stalled) would hold more than 1048576 bytes", why);
    budget.give(7, false, small);
    now += FrameBudget::kStalledForMs - 1;
    EXPECT_EQ(small, budget.shareOf(7));
    now += 1;
    EXPECT_EQ(32LL << 20, budget.shareOf(7));

    for (uint32_t ip = 100; ip < 100 + FrameBudget::kMaxStalledAddresses + 1; ++ip) {
        budget.stalled(ip);
        now += 1;
    }
    EXPECT_EQ(32LL << 20, budget.shareOf(100)) << "the record nearest its end went first";
    EXPECT_EQ(small, budget.shareOf(101));
    EXPECT_EQ(small, budget.shareOf(100 + FrameBudget::kMaxStalledAddresses));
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

TEST(FrameBudget, AFrameTheDoorsShareCannotHoldWaitsUnreadWhileTheClientsOwnConnectionsGoOn)
{
    constexpr uint32_t kQuarter = kFrame / 4;  // read whole into a buffer of 256 KiB
    FrameBudget budget(FrameBudget::Limits{1024 * KiB, 512 * KiB, 1024 * KiB});
    SocketPool pool;
    Visitor a(pool, budget, 2), b(pool, budget, 3), c(pool, budget, 4);
    a.startFrame(kFrame, 200 * KiB);
    b.startFrame(kQuarter, 200 * KiB);
    ASSERT_TRUE(pumpUntil({&pool}, [&] {
        return a.packet()->bodyBytesRead() == 200 * KiB && b.packet()->bodyBytesRead() == 200 * KiB;
    }));
    EXPECT_EQ(512 * KiB, budget.heldAtDoors());
    // The third visitor's frame outgrows its first buffer: it waits, and
    // nothing more of it is read.
    c.startFrame(kQuarter, 100 * KiB);
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return c.packet()->waitingForBudget(); }));
    EXPECT_EQ(1, budget.waiting());
    EXPECT_EQ(frame::kInitialBodyBuffer, c.packet()->bodyBytesRead());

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

    // The second visitor's frame ends: the waiting one reads on and ends too.
    sendAll(b.pair.peer, std::string(size_t(kQuarter - 200 * KiB), 'b'));
    sendAll(c.pair.peer, std::string(size_t(kQuarter - 100 * KiB), 'b'));
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return b.connection->largest == kQuarter && c.connection->largest == kQuarter; }));
    EXPECT_EQ(0, budget.waiting());
    EXPECT_FALSE(a.deleted() || b.deleted() || c.deleted());
    EXPECT_EQ(256 * KiB, budget.held()) << "the first visitor's frame alone";
    ::close(peer);
}

// The progress rule on the connections' stepped clocks: a frame that holds
// budget and gets no byte loses its connection after kStallMs, or after
// kContendedStallMs while another frame waits; its bytes come back at once
// and the waiting frame reads on. A frame that waits kMaxWaitMs goes too.
TEST(FrameBudget, AFrameThatMakesNoProgressLosesItsConnectionAndAWaitingFrameReadsOn)
{
    constexpr int32_t kStall = TCPReadPacket::kStallMs;
    constexpr int32_t kContended = TCPReadPacket::kContendedStallMs;
    FrameBudget budget(FrameBudget::Limits{1024 * KiB, 1024 * KiB, 1024 * KiB});
    AppUI ui;
    ui.setVerbose(true);
    SocketPool pool;
    Visitor stalled(pool, budget, 2), waiting(pool, budget, 3), patient(pool, budget, 4);
    stalled.startFrame(kFrame, 600 * KiB);
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return stalled.packet()->bodyBytesRead() == 600 * KiB; }));
    EXPECT_EQ(1024 * KiB, budget.held());

    // (Each pass of the pool adds a millisecond: the steps stay 100 ms short.)
    // Alone, it may stall for almost kStallMs; a byte starts the count anew.
    stalled.connection->clockTick(kStall - 100);
    sendAll(stalled.pair.peer, std::string(10 * 1024, 'b'));
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return stalled.packet()->bodyBytesRead() == 610 * KiB; }));
    stalled.connection->clockTick(kContended - 100);
    EXPECT_FALSE(stalled.connection->closeRequested() || stalled.deleted());
    EXPECT_EQ(1024 * KiB, stalled.packet()->budgetHeld());

    // Another frame waits: the stalled one goes after kContendedStallMs. The
    // waiting one's clock does not count it as stalled.
    waiting.startFrame(kFrame, 100 * KiB);
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return waiting.packet()->waitingForBudget(); }));
    waiting.connection->clockTick(kContended * 2);
    EXPECT_FALSE(stalled.connection->closeRequested() || stalled.deleted());
    testing::internal::CaptureStdout();
    stalled.connection->clockTick(100);
    const std::string output = testing::internal::GetCapturedStdout();
    const std::string line = "Closing connection to 127.0.0.2:" + std::to_string(boundPort(stalled.pair.peer)) +
                             ": frame of 1048576 bytes made no progress for ";
    EXPECT_EQ(line, output.substr(0, line.size())) << output;
    EXPECT_LT(std::stoi(output.substr(line.size())), kStall) << output;
    EXPECT_EQ(0, budget.held()) << "given back at once";
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return stalled.deleted(); }));

    // The waiting frame reads on and completes.
    sendAll(waiting.pair.peer, std::string(size_t(kFrame - 100 * KiB), 'b'));
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return waiting.connection->largest == kFrame; }));
    EXPECT_FALSE(waiting.deleted());

    // A frame that waits kMaxWaitMs for budget gives up its connection.
    waiting.startFrame(kFrame, 600 * KiB);
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return waiting.packet()->bodyBytesRead() == 600 * KiB; }));
    patient.startFrame(kFrame, 100 * KiB);
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return patient.packet()->waitingForBudget(); }));
    patient.connection->clockTick(TCPReadPacket::kMaxWaitMs - 100);
    EXPECT_FALSE(patient.connection->closeRequested() || patient.deleted());
    testing::internal::CaptureStdout();
    patient.connection->clockTick(100);
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find("frame of 1048576 bytes waited "))
        << "for memory";
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return patient.deleted(); }));
    EXPECT_EQ(0, budget.waiting());
    EXPECT_EQ(1024 * KiB, budget.held());
}

// A frame that holds budget while it waits keeps it from the others: it
// goes after kContendedStallMs, so that frames waiting for one another do
// not wait for ever.
TEST(FrameBudget, AFrameThatWaitsHoldingBudgetGivesWaySoon)
{
    FrameBudget budget(FrameBudget::Limits{640 * KiB, 640 * KiB, 640 * KiB});
    AppUI ui;
    ui.setVerbose(true);
    SocketPool pool;
    Visitor first(pool, budget, 2), holding(pool, budget, 3);
    first.startFrame(kFrame, 300 * KiB);
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return first.packet()->bodyBytesRead() == 300 * KiB; }));
    holding.startFrame(kFrame, 200 * KiB);
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return holding.packet()->waitingForBudget(); }));
    EXPECT_EQ(128 * KiB, holding.packet()->budgetHeld());
    holding.connection->clockTick(TCPReadPacket::kContendedStallMs - 100);
    EXPECT_FALSE(holding.connection->closeRequested() || holding.deleted());
    testing::internal::CaptureStdout();
    holding.connection->clockTick(100);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("ms for memory, holding 131072 bytes\n"));
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return holding.deleted(); }));
    EXPECT_EQ(512 * KiB, budget.held());
    EXPECT_EQ(0, budget.waiting());
}

}  // namespace
