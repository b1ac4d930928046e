// The outgoing connect queue: duplicates, the limit on running connects and
// their order, the 8000 ms connect limit, and connections that reach the
// pool (also those dropped the moment they arrive).
#include "net/ConnectQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "NetTestKit.h"
#include "core/ui/AppUI.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/TCPConnection.h"
#include "net/pool/DescriptorReserve.h"

using namespace nettest;

namespace {

// Connects that block until the test lets them go, then fail.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> started;   // ids, in start order
    int running = 0;
    int mostRunning = 0;
    int released = 0;           // connects allowed to end
    int deleted = 0;
    int cantConnect = 0;

    void release(int n = 1)
    {
        std::lock_guard<std::mutex> hold(mutex);
        released += n;
        changed.notify_all();
    }
    bool waitStarted(size_t n)
    {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return started.size() >= n; });
    }
    bool waitDeleted(int n)
    {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return deleted >= n; });
    }
};

class GatedConnection : public TCPConnection {
public:
    GatedConnection(Gate& gate, int id, uint32_t ip, uint32_t port)
        : TCPConnection(ip, port, frame::kPeerProtocol), gate_(gate), id_(id)
    {
    }
    ~GatedConnection() override
    {
        std::lock_guard<std::mutex> hold(gate_.mutex);
        gate_.deleted++;
        gate_.changed.notify_all();
    }
    bool connect(SocketPool*) override
    {
        std::unique_lock<std::mutex> hold(gate_.mutex);
        gate_.started.push_back(id_);
        gate_.running++;
        if (gate_.running > gate_.mostRunning) gate_.mostRunning = gate_.running;
        gate_.changed.notify_all();
        int turn = int(gate_.started.size());
        gate_.changed.wait(hold, [&] { return gate_.released >= turn; });
        gate_.running--;
        gate_.cantConnect++;
        return false;
    }

private:
    Gate& gate_;
    int id_;
};

constexpr uint32_t kSomeIp = 0x0403020A;  // 10.2.3.4, never really dialled

// A real outgoing connection that reports how its connect ended.
struct Outcome {
    std::atomic<int> cantConnect{0};
    std::atomic<int> hellos{0};
    std::atomic<bool> deleted{false};
};

class DialingConnection : public TCPConnection {
public:
    DialingConnection(uint16_t port, Outcome& outcome, bool dropOnArrival = false)
        : TCPConnection(kLoopbackIp, port, frame::kPeerProtocol), outcome_(outcome),
          dropOnArrival_(dropOnArrival)
    {
    }
    ~DialingConnection() override { outcome_.deleted = true; }
    void cantConnect() override { outcome_.cantConnect++; }
    void startHello() override
    {
        outcome_.hellos++;
        if (dropOnArrival_) pool()->removeConnection(this);
    }

private:
    Outcome& outcome_;
    bool dropOnArrival_;
};

}  // namespace

TEST(ConnectQueue, RefusesASecondConnectionToTheSameAddressAndPort)
{
    Gate gate;
    {
        ConnectQueue queue(nullptr);
        auto* first = new GatedConnection(gate, 1, kSomeIp, 4662);
        EXPECT_TRUE(queue.queueConnect(first));
        ASSERT_TRUE(gate.waitStarted(1));

        EXPECT_FALSE(queue.queueConnect(new GatedConnection(gate, 2, kSomeIp, 4662)));
        EXPECT_EQ(1, gate.deleted);                 // the duplicate, at once
        EXPECT_FALSE(queue.queueConnect(first));    // the very object: refused, kept
        EXPECT_EQ(1, gate.deleted);
        EXPECT_TRUE(queue.queueConnect(new GatedConnection(gate, 3, kSomeIp, 4663)));
        EXPECT_TRUE(queue.queueConnect(nullptr));

        gate.release(2);
        ASSERT_TRUE(gate.waitDeleted(3));
        ASSERT_TRUE(waitFor([&] { return queue.activeCount() == 0; }));
        // Once the first has ended the address may be dialled again.
        EXPECT_TRUE(queue.queueConnect(new GatedConnection(gate, 4, kSomeIp, 4662)));
        gate.release();
    }
    EXPECT_EQ(4, gate.deleted);
    EXPECT_EQ(3, gate.cantConnect);
}

TEST(ConnectQueue, ALimitOfTwoRunsTwoAtATimeInArrivalOrder)
{
    Gate gate;
    {
        ConnectQueue queue(nullptr);
        queue.setMaxActive(2);
        for (int id = 1; id <= 5; id++)
            EXPECT_TRUE(queue.queueConnect(new GatedConnection(gate, id, kSomeIp, 5000 + id)));
        ASSERT_TRUE(gate.waitStarted(2));
        EXPECT_EQ(2u, queue.activeCount());
        EXPECT_EQ(3u, queue.waitingCount());

        for (size_t done = 1; done <= 3; done++) {
            gate.release();
            ASSERT_TRUE(gate.waitStarted(2 + done));
        }
        gate.release(2);
        ASSERT_TRUE(gate.waitDeleted(5));
    }
    // The first two threads run at once, so either may report first; the
    // waiting ones start one by one in arrival order.
    ASSERT_EQ(5u, gate.started.size());
    EXPECT_EQ(3, gate.started[0] + gate.started[1]);
    EXPECT_EQ((std::vector<int>{3, 4, 5}), std::vector<int>(gate.started.begin() + 2, gate.started.end()));
    EXPECT_EQ(2, gate.mostRunning);
}

TEST(ConnectQueue, WithoutALimitEveryConnectStartsAtOnce)
{
    Gate gate;
    {
        ConnectQueue queue(nullptr);
        for (int id = 1; id <= 5; id++)
            queue.queueConnect(new GatedConnection(gate, id, kSomeIp, 6000 + id));
        ASSERT_TRUE(gate.waitStarted(5));
        EXPECT_EQ(5, gate.mostRunning);
        EXPECT_EQ(0u, queue.waitingCount());
        gate.release(5);
    }
    EXPECT_EQ(5, gate.deleted);
}

TEST(ConnectQueue, AVeryLongWaitingListIsReportedOnEveryQueue)
{
    AppUI ui;
    Gate gate;
    testing::internal::CaptureStdout();
    {
        ConnectQueue queue(nullptr);
        queue.setMaxActive(1);
        for (int id = 0; id <= 702; id++)
            queue.queueConnect(new GatedConnection(gate, id, kSomeIp, 10000 + id));
        gate.release(1000);  // whatever starts ends; the destructor deletes the rest
    }
    EXPECT_EQ("Really big Connecting list: 701\nReally big Connecting list: 702\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(703, gate.deleted);
}

TEST(ConnectQueue, AConnectionThatConnectsReachesThePoolAndStartsItsHello)
{
    uint16_t port = 0;
    int listener = rawListener(8, &port);
    Outcome outcome;
    SocketPool pool;
    {
        ConnectQueue queue(&pool);
        EXPECT_TRUE(queue.queueConnect(new DialingConnection(port, outcome)));
        ASSERT_TRUE(pumpUntil({&pool}, [&] { return outcome.hellos == 1; }));
        EXPECT_EQ(0u, queue.activeCount());
    }
    EXPECT_EQ(1u, pool.liveCount());
    EXPECT_EQ(0, outcome.cantConnect);
    ::close(listener);
}

TEST(ConnectQueue, ConnectionsDroppedTheMomentTheyArriveLeaveNoTrace)
{
    // Several connects at once, each connection removed by its own hello as
    // the pool attaches it: the connect threads and the task thread meet on
    // the same objects.
    constexpr int kListeners = 4;
    constexpr int kRounds = 5;
    uint16_t ports[kListeners];
    int listeners[kListeners];
    for (int i = 0; i < kListeners; i++) listeners[i] = rawListener(16, &ports[i]);

    std::vector<Outcome> outcomes(kListeners * kRounds);
    SocketPool pool;
    {
        ConnectQueue queue(&pool);
        queue.setMaxActive(3);
        for (int round = 0; round < kRounds; round++) {
            for (int i = 0; i < kListeners; i++) {
                Outcome& o = outcomes[round * kListeners + i];
                EXPECT_TRUE(queue.queueConnect(new DialingConnection(ports[i], o, true)));
            }
            ASSERT_TRUE(pumpUntil({&pool}, [&] {
                for (int i = 0; i < kListeners; i++)
                    if (!outcomes[round * kListeners + i].deleted) return false;
                return true;
            }));
        }
    }
    for (const Outcome& o : outcomes) {
        EXPECT_EQ(1, o.hellos);
        EXPECT_EQ(0, o.cantConnect);
    }
    EXPECT_EQ(0u, pool.liveCount());
    EXPECT_EQ(0, pool.connectionCount());
    for (int fd : listeners) ::close(fd);
}

TEST(ConnectQueue, APeerThatNeverAnswersFailsTheConnectAt8000Ms)
{
    uint16_t port = 0;
    int listener = rawListener(0, &port);
    // Fill the backlog of 0 with one connection nobody accepts; the next
    // handshake then goes unanswered.
    int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = loopback(port);
    ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof to));

    Outcome outcome;
    SocketPool pool;
    auto start = std::chrono::steady_clock::now();
    {
        ConnectQueue queue(&pool);
        queue.queueConnect(new DialingConnection(port, outcome));
        ASSERT_TRUE(waitFor([&] { return outcome.deleted.load(); }, std::chrono::seconds(15)));
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(1, outcome.cantConnect);
    EXPECT_EQ(0, outcome.hellos);
    EXPECT_GE(elapsed, 7900);
    EXPECT_LT(elapsed, 9500);
    EXPECT_EQ(0, pool.connectionCount());
    ::close(filler);
    ::close(listener);
}

TEST(ConnectQueue, ARefusedConnectFailsWithoutReachingThePool)
{
    uint16_t port = 0;
    int listener = rawListener(1, &port);
    ::close(listener);  // nothing listens there now
    Outcome outcome;
    SocketPool pool;
    {
        ConnectQueue queue(&pool);
        queue.queueConnect(new DialingConnection(port, outcome));
        ASSERT_TRUE(waitFor([&] { return outcome.deleted.load(); }));
    }
    EXPECT_EQ(1, outcome.cantConnect);
    EXPECT_EQ(0, pool.connectionCount());
}

// While the descriptors are down to their reserve, an outgoing connect fails
// before it takes a socket; with one more to spare it goes through.
TEST(ConnectQueue, ConnectsFailWhileTheDescriptorsAreDownToTheReserve)
{
    struct ProbeReset {
        ~ProbeReset() { descriptors::setProbe(nullptr); }
    } probeReset;
    uint16_t port = 0;
    int listener = rawListener(4, &port);
    for (const bool spare : {false, true}) {
        SCOPED_TRACE(spare ? "one to spare" : "none to spare");
        descriptors::setProbe([spare] {
            const uint64_t limit = 1024;
            return descriptors::Usage{limit, limit - descriptors::reserveFor(limit) - (spare ? 1 : 0)};
        });
        Outcome outcome;
        SocketPool pool;
        {
            ConnectQueue queue(&pool);
            queue.queueConnect(new DialingConnection(port, outcome));
            ASSERT_TRUE(waitFor([&] { return outcome.deleted || pool.connectionCount() == 1; }, std::chrono::seconds(10)));
        }
        EXPECT_EQ(spare ? 0 : 1, outcome.cantConnect.load());
        EXPECT_EQ(spare ? 1 : 0, pool.connectionCount());
    }
    ::close(listener);
}

TEST(DescriptorReserve, KeepsAnEighthOfTheLimitWithinBounds)
{
    struct Case {
        uint64_t limit, inUse, more;
        bool room;
    };
    const Case cases[] = {
        {256, 224, 0, true},     // reserve 32: an accepted socket that leaves 32
        {256, 225, 0, false},
        {256, 223, 1, true},     // an outgoing connect needs one more
        {256, 224, 1, false},
        {1024, 896, 0, true},    // reserve 128
        {1024, 897, 0, false},
        {100, 68, 0, true},      // at least 32
        {1'048'576, 1'048'064, 0, true},  // at most 512
        {1'048'576, 1'048'065, 0, false},
        {20, 0, 0, false},       // a limit within the reserve: nothing
        {0, 5000, 1, true},      // no limit known
    };
    struct ProbeReset {
        ~ProbeReset() { descriptors::setProbe(nullptr); }
    } probeReset;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.inUse) + " +" + std::to_string(c.more));
        descriptors::setProbe([&c] { return descriptors::Usage{c.limit, c.inUse}; });
        EXPECT_EQ(descriptors::roomForConnections(c.more), c.room);
    }
    // The real count sees a descriptor opened and closed.
    descriptors::setProbe(nullptr);
    const descriptors::Usage before = descriptors::processUsage();
    const int fd = ::dup(0);
    EXPECT_EQ(descriptors::processUsage().inUse, before.inUse + 1);
    ::close(fd);
    EXPECT_EQ(descriptors::processUsage().inUse, before.inUse);
    EXPECT_GT(before.limit, 0u);
}
