// The socket pool: its add and remove queues, idle and busy passes, the
// budgets of a busy pass, and teardown.
#include "net/pool/SocketPool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetTestKit.h"
#include "core/app/Application.h"
#include "core/msg/MessageQ.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "net/ByteBudgets.h"
#include "net/Connection.h"
#include "net/TCPDoor.h"
#include "net/TheProtocol.h"
#include "net/frame/TCPConnection.h"
#include "net/peer/BWConnectionService.h"
#include "net/pool/STSocketPool.h"

using namespace nettest;

namespace {

// Plain tallies kept outside the connections, because the pool deletes those and the tests read
// the counts afterwards. Each test declares its Counters before the pool, so the destructor of a
// connection still has a valid place to write when the pool goes down.
struct Counters {
    int attaches = 0;
    int ticks = 0;
    int steps = 0;
    int deletes = 0;
    std::vector<int32_t> tickMs;
};

// A connection without socket that counts what the pool does to it.
class CountingConnection : public ClockedConnection {
public:
    explicit CountingConnection(Counters& c) : c_(c) {}
    ~CountingConnection() override { c_.deletes++; }
    bool attach(SocketPool* pool) override
    {
        c_.attaches++;
        // Kept for doTask, which needs the pool to ask for its own removal. It is set before the
        // base class refuses, and the refusal does not keep the connection out of the live list.
        owner = pool;
        return Connection::attach(pool);  // refused: there is no socket
    }
    void clockTick(int32_t ms) override
    {
        c_.ticks++;
        c_.tickMs.push_back(ms);
        ClockedConnection::clockTick(ms);
    }
    bool doTask() override
    {
        c_.steps++;
        // The removal is only queued here, so the object still exists when this step returns; the
        // pool deletes it when it applies its queues.
        if (removeOnStep) owner->removeConnection(this);
        return false;
    }
    bool removeOnStep = false;
    SocketPool* owner = nullptr;

private:
    Counters& c_;
};

// A connection over a connected socket that always watches for writable:
// the pool finds it writable, so every pass with it is busy.
class BusyConnection : public TCPConnection {
public:
    explicit BusyConnection(i4_socket* socket) : TCPConnection(socket, 0xE3) {}
    uint32_t wantedEvents() const override { return I4_SOCK_ALL; }
};

// Counts its steps so a test can tell whether a pass got as far as stepping. It makes no
// connections, and no test here connects to it.
class QuietDoor : public TCPDoor {
public:
    QuietDoor() : TCPDoor(0) {}
    Connection* makeConnection(i4_socket*) override { return nullptr; }
    bool doTask() override
    {
        steps++;
        return TCPDoor::doTask();
    }
    int steps = 0;
};

// Puts a listening door (never ready while nobody connects) and a counting
// connection into the pool and attaches both; null when the door cannot
// listen.
QuietDoor* addDoorAndCounter(SocketPool& pool, Counters& c)
{
    auto* door = new QuietDoor;
    if (!door->listen(0)) {
        // The pool has not taken the door yet, so it has to be deleted here. Once added, the pool
        // deletes it.
        delete door;
        return nullptr;
    }
    // The door goes in first, and the dump test relies on that order for its numbering.
    pool.addConnection(door);
    pool.addConnection(new CountingConnection(c));
    pool.processPending();
    return door;
}

// Notes the milliseconds handed to each refill, then lets the base class set the budgets as usual.
// An empty list means no pass was busy.
class RecordingPool : public SocketPool {
public:
    std::vector<int32_t> refills;

protected:
    void refillBudgets(int32_t pendingMs) override
    {
        refills.push_back(pendingMs);
        SocketPool::refillBudgets(pendingMs);
    }
};

}  // namespace

TEST(SocketPoolQueues, DoubleAddAttachesOnceAndCountsOnce)
{
    Counters c;
    SocketPool pool;
    auto* connection = new CountingConnection(c);
    pool.addConnection(connection);
    pool.addConnection(connection);
    EXPECT_EQ(1, pool.connectionCount());
    pool.processPending();
    EXPECT_EQ(1, c.attaches);
    EXPECT_EQ(1u, pool.liveCount());
    EXPECT_EQ(1, pool.connectionCount());

    // Queued again while live: not attached again, and the count comes back.
    pool.addConnection(connection);
    // The count covers queued additions as well as live connections, so this one counts twice, 1
    // live + 1 queued, until the queue is applied and the duplicate dropped.
    EXPECT_EQ(2, pool.connectionCount());
    pool.processPending();
    EXPECT_EQ(1, c.attaches);
    EXPECT_EQ(1, pool.connectionCount());
}

TEST(SocketPoolQueues, DoubleRemoveDeletesOnce)
{
    Counters c;
    SocketPool pool;
    auto* connection = new CountingConnection(c);
    pool.addConnection(connection);
    pool.processPending();
    pool.removeConnection(connection);
    pool.removeConnection(connection);
    pool.processPending();
    EXPECT_EQ(1, c.deletes);
    EXPECT_EQ(0u, pool.liveCount());
    EXPECT_EQ(0, pool.connectionCount());
    // A second round finds nothing left over from the duplicate removal; a leftover entry would
    // delete a freed connection again.
    pool.processPending();
    EXPECT_EQ(1, c.deletes);
}

// Additions are applied before removals. The other way round, the removal would meet a connection
// that is not yet live.
TEST(SocketPoolQueues, AddThenRemoveBeforeAPassAttachesThenDeletes)
{
    Counters c;
    SocketPool pool;
    auto* connection = new CountingConnection(c);
    pool.addConnection(connection);
    pool.removeConnection(connection);
    pool.processPending();
    EXPECT_EQ(1, c.attaches);
    EXPECT_EQ(1, c.deletes);
    EXPECT_EQ(0, pool.connectionCount());
}

TEST(SocketPoolQueues, TeardownAttachesQueuedAdditionsThenDeletesEverything)
{
    Counters live, queued;
    {
        SocketPool pool;
        pool.addConnection(new CountingConnection(live));
        pool.processPending();
        // Left in the add queue on purpose: no processPending follows, so only the pool's
        // destructor can attach and delete it.
        pool.addConnection(new CountingConnection(queued));
    }
    EXPECT_EQ(1, live.deletes);
    EXPECT_EQ(1, queued.attaches);
    EXPECT_EQ(1, queued.deletes);
}

TEST(SocketPoolPass, AnIdlePassOnlyTicksClocksAndLeavesTheBudgets)
{
    Counters c;
    SocketPool pool;
    QuietDoor* door = addDoorAndCounter(pool, c);
    ASSERT_NE(nullptr, door);

    // Arbitrary values that a refill would overwrite, so finding them unchanged shows that none
    // took place.
    downloadBudget = 111;
    uploadBudget = 222;
    EXPECT_FALSE(pool.doTask(40));  // a listening door reports nothing
    EXPECT_EQ(1, c.ticks);
    EXPECT_EQ(0, c.steps);
    EXPECT_EQ(0, door->steps);
    EXPECT_EQ(111, downloadBudget);
    EXPECT_EQ(222, uploadBudget);
    // The idle time is not lost: it stays pending and counts towards the next busy pass.
    EXPECT_EQ(40, pool.pendingMs());
}

namespace {
struct Nothing : MessageQMessage {
    void execute() override {}
};
}  // namespace

// The client's pool does not hold due messages in its wait for sockets.
TEST(SocketPoolPass, TheClientsPoolDoesNotWaitWhileMessagesAreDue)
{
    Application app;
    BWConnectionService service(0xE3, 4662);
    SocketPool& pool = *service.pool();
    EXPECT_EQ(SocketPool::kWaitMs, pool.waitMs());
    app.messageQ().post(new Nothing(), 5000);
    EXPECT_EQ(SocketPool::kWaitMs, pool.waitMs());  // not due yet
    app.messageQ().post(new Nothing());
    EXPECT_EQ(0, pool.waitMs());
    // Runs the message that is due. The one posted with 5000 stays queued but does not shorten the
    // wait.
    app.messageQ().doTask(1);
    EXPECT_EQ(SocketPool::kWaitMs, pool.waitMs());

    bool waiting = true;
    SocketPool plain;
    // The pool asks this function whenever the wait is worked out, so flipping the captured flag
    // is enough to change the answer.
    plain.setWorkWaiting([&] { return waiting; });
    EXPECT_EQ(0, plain.waitMs());
    waiting = false;
    EXPECT_EQ(SocketPool::kWaitMs, plain.waitMs());
}

// A pool that follows a queue lets go of it when destroyed: a later post
// reaches no dead pool (the sanitizer build reports a late call).
TEST(SocketPoolPass, AFollowedQueueIsLetGoWhenThePoolGoes)
{
    // Declared outside the pool's scope so that it outlives the pool and can take another post
    // afterwards.
    MessageQ queue;
    {
        SocketPool pool;
        pool.followQueue(&queue);
        queue.post(new Nothing());
        EXPECT_EQ(0, pool.waitMs());
        queue.doTask(1);
        EXPECT_EQ(SocketPool::kWaitMs, pool.waitMs());
    }
    queue.post(new Nothing());
    EXPECT_EQ(1u, queue.pending());
}

TEST(SocketPoolPass, ABusyPassRefillsWithTheTimeSinceTheLastBusyPass)
{
    Counters c;
    RecordingPool pool;
    QuietDoor* door = addDoorAndCounter(pool, c);
    ASSERT_NE(nullptr, door);

    pool.doTask(50);
    pool.doTask(50);
    EXPECT_TRUE(pool.refills.empty());

    // Added only after two idle passes, so the third is the first busy one and its refill covers
    // 50 + 50 + 50 = 150 ms. The pool owns the local end through the connection, while the test
    // closes the peer itself.
    TcpPair pair = makeTcpPair();
    pool.addConnection(new BusyConnection(pair.local));
    pool.processPending();
    // Zeroed so that the unlimited values below can only come from the refill.
    downloadBudget = uploadBudget = 0;
    pool.doTask(50);
    ASSERT_EQ(1u, pool.refills.size());
    EXPECT_EQ(150, pool.refills[0]);
    EXPECT_EQ(0, pool.pendingMs());
    EXPECT_EQ(kUnlimitedBudget, downloadBudget);
    EXPECT_EQ(kUnlimitedBudget, uploadBudget);
    // One busy socket makes the pass step the others too, even the door that is not ready and the
    // connection without a socket.
    EXPECT_EQ(1, c.steps);
    EXPECT_EQ(1, door->steps);
    // Clocks get the time of each pass, idle or busy, and not the 150 ms gathered for the refill.
    EXPECT_EQ((std::vector<int32_t>{50, 50, 50}), c.tickMs);
    ::close(pair.peer);
}

TEST(SocketPoolPass, RateSamplesFollowTheElapsedTimeOfThePasses)
{
    Counters c;
    SocketPool pool;
    auto* connection = new CountingConnection(c);
    pool.addConnection(connection);
    pool.processPending();

    // The only connection has no socket, so both passes are idle; clocks and rate samples run all
    // the same.
    pool.doTask(1000);
    EXPECT_EQ(1000, connection->accumulatedMs());  // exactly 1000: no sample yet
    pool.doTask(1);
    EXPECT_EQ(0, connection->accumulatedMs());     // 1001: sampled
}

TEST(SocketPoolPass, AConnectionMayRemoveItselfFromItsStep)
{
    Counters c;
    SocketPool pool;
    auto* connection = new CountingConnection(c);
    connection->removeOnStep = true;
    TcpPair pair = makeTcpPair();
    // The counting connection has no socket to make a pass busy, so without this one its step
    // would not be reached.
    pool.addConnection(new BusyConnection(pair.local));
    pool.addConnection(connection);
    pool.processPending();
    pool.doTask(1);
    EXPECT_EQ(1, c.steps);
    // The removal asked for during the step is carried out before the same doTask returns, leaving
    // just the busy connection live.
    EXPECT_EQ(1, c.deletes);
    EXPECT_EQ(1u, pool.liveCount());
    ::close(pair.peer);
}

TEST(SocketPool, DumpListsTheLiveConnectionsNumbered)
{
    Counters c;
    AppUI ui;
    SocketPool pool;
    QuietDoor* door = addDoorAndCounter(pool, c);
    ASSERT_NE(nullptr, door);
    testing::internal::CaptureStdout();
    pool.dump();
    EXPECT_EQ("(1) TCPDoor\n(2) ????\n", testing::internal::GetCapturedStdout());
}

TEST(SocketPool, RefusesToStartWithoutTheProtocol)
{
    // The protocol pointer is global to the test process, so it is put back at the end for later
    // tests that build pools.
    i4_protocol* saved = theProtocol;
    theProtocol = nullptr;
    try {
        SocketPool pool;
        ADD_FAILURE() << "no error raised";
    } catch (const i4_err& e) {
        EXPECT_STREQ("SocketPool :prot null", e.message());
    }
    theProtocol = saved;
}
