// The live pool pass: budgets from the limits over the pending milliseconds,
// rotation, totals that outlive removed connections, peak rates, and what a
// failed or interrupted poll does. The poll is scripted and time is stepped
// through doTask's elapsed milliseconds.
#include "net/pool/STSocketPool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "NetTestKit.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "net/ByteBudgets.h"
#include "net/Connection.h"
#include "net/ConnectionOptions.h"
#include "net/frame/TCPConnection.h"
#include "net/frame/TCPPacket.h"

namespace {

struct Poll {
    int result;
    int error;  // errno set with a negative result
};

// A pool whose poll answers from a script (1: a socket is ready).
class ScriptedPool : public STSocketPool {
public:
    explicit ScriptedPool(ConnectionOptions* options) : STSocketPool(options) {}
    std::deque<Poll> script;
    std::vector<int32_t> downloads, uploads;

protected:
    int pollSockets() override
    {
        Poll next{1, 0};
        if (!script.empty()) {
            next = script.front();
            script.pop_front();
        }
        errno = next.error;
        return next.result;
    }
    void refillBudgets(int32_t pendingMs) override
    {
        STSocketPool::refillBudgets(pendingMs);
        downloads.push_back(downloadBudget);
        uploads.push_back(uploadBudget);
    }
};

// A connection without socket that records its steps and moves the bytes
// the test tells it to.
class FakeConnection : public ClockedConnection {
public:
    FakeConnection(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
    bool doTask() override
    {
        log_.push_back(name_);
        addSent(sendPerStep);
        addReceived(receivePerStep);
        spendBudget(downloadBudget, spendPerStep);
        if (throwOnStep) I4_RAISE("test", "step failed");
        return busy;
    }
    void clockTick(int32_t ms) override
    {
        ticks++;
        ClockedConnection::clockTick(ms);
    }
    int64_t sendPerStep = 0;
    int64_t receivePerStep = 0;
    int64_t spendPerStep = 0;  // of the download budget
    bool busy = false;
    bool throwOnStep = false;
    int ticks = 0;

private:
    std::string name_;
    std::vector<std::string>& log_;
};

struct PoolFixture {
    ConnectionOptions options;
    ScriptedPool pool{&options};
    std::vector<std::string> log;

    FakeConnection* add(const char* name)
    {
        auto* c = new FakeConnection(name, log);
        pool.addConnection(c);
        pool.processPending();
        return c;
    }
};

}  // namespace

TEST(STSocketPool, BudgetIsTheLimitTimesTheMillisecondsSinceTheLastBusyPass)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        double limit;
        std::vector<int> polls;  // per pass of 50 ms
        int32_t expected;         // budget of the last (busy) pass
    } cases[] = {
        {"idle 50 + 50, busy 50", 10, {0, 0, 1}, 1500},
        {"busy after busy: the first pass's unspent 500 are added", 10, {1, 1}, 1000},
        {"unspent bytes add up to one second of the limit", 10, std::vector<int>(30, 1), 10 * 1000},
        {"2.9 counts as 2", 2.9, {0, 0, 1}, 300},
        {"below 1 counts as 0", 0.5, {1}, 0},
        {"no limit", 0, {0, 1}, kUnlimitedBudget},
        {"capped at 0x7FFFFFFF", 1e12, {1}, kUnlimitedBudget},
        {"not finite: no limit", inf, {1}, kUnlimitedBudget},
        {"negative: no limit", -5, {1}, kUnlimitedBudget},
        {"pending capped at 1000 ms", 10, std::vector<int>(40, 0), 0},
    };
    for (const Case& c : cases) {
        PoolFixture f;
        f.add("a");
        std::vector<int> polls = c.polls;
        int32_t expected = c.expected;
        if (polls.size() == 40) {  // 40 idle passes of 50 ms, then a busy one
            polls.push_back(1);
            expected = 10 * 1000;
        }
        for (int p : polls) f.pool.script.push_back({p, 0});
        // Limits set directly: the record's caps are tested on their own.
        ConnectionOptions& o = f.options;
        o.setMaxUp(0);
        o.setMaxDown(c.limit);
        for (size_t i = 0; i < polls.size(); i++) f.pool.doTask(50);
        ASSERT_FALSE(f.pool.downloads.empty()) << c.what;
        EXPECT_EQ(expected, f.pool.downloads.back()) << c.what;
        EXPECT_EQ(kUnlimitedBudget, f.pool.uploads.back()) << c.what;
    }
}

// A pass whose connections stop short of the download budget (at a frame's
// end, or with an empty socket) leaves the rest to the next pass, so the
// limit's bytes go through; a pass without a limit leaves nothing.
TEST(STSocketPool, UnspentDownloadBudgetGoesToTheNextBusyPass)
{
    PoolFixture f;
    FakeConnection* a = f.add("a");
    a->spendPerStep = 300;
    f.options.setMaxUp(0);
    f.options.setMaxDown(10);
    for (int i = 0; i < 3; i++) f.pool.doTask(50);
    EXPECT_EQ((std::vector<int32_t>{500, 700, 900}), f.pool.downloads);
    f.options.setMaxDown(0);
    f.pool.doTask(50);
    f.options.setMaxDown(10);
    f.pool.doTask(50);
    EXPECT_EQ((std::vector<int32_t>{500, 700, 900, kUnlimitedBudget, 500}), f.pool.downloads);
    EXPECT_EQ((std::vector<int32_t>(5, kUnlimitedBudget)), f.pool.uploads) << "upload budgets are not carried";
}

TEST(STSocketPool, UploadBudgetFollowsTheUploadLimit)
{
    PoolFixture f;
    f.add("a");
    f.options.setMaxUp(25);
    f.pool.script = {{0, 0}, {1, 0}};
    f.pool.doTask(30);
    f.pool.doTask(30);
    EXPECT_EQ(std::vector<int32_t>{25 * 60}, f.pool.uploads);
    EXPECT_EQ(std::vector<int32_t>{kUnlimitedBudget}, f.pool.downloads);
}

TEST(STSocketPool, IdlePassOnlyTicksAndBusyPassesRotateTheOrder)
{
    PoolFixture f;
    FakeConnection* a = f.add("a");
    f.add("b");
    f.add("c");
    f.pool.script = {{0, 0}, {1, 0}, {1, 0}, {1, 0}};
    EXPECT_FALSE(f.pool.doTask(10));
    EXPECT_TRUE(f.log.empty());
    EXPECT_EQ(1, a->ticks);
    a->busy = true;
    EXPECT_TRUE(f.pool.doTask(10));
    f.pool.doTask(10);
    f.pool.doTask(10);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "b", "c", "a", "c", "a", "b"}), f.log);
    EXPECT_EQ(4, a->ticks);
}

TEST(STSocketPool, RemovedConnectionsStayInTheTotals)
{
    PoolFixture f;
    FakeConnection* gone = f.add("gone");
    FakeConnection* stays = f.add("stays");
    gone->sendPerStep = 1000;
    gone->receivePerStep = 300;
    stays->sendPerStep = 1;
    f.pool.doTask(10);
    EXPECT_EQ(1001u, f.pool.totalSent());
    EXPECT_EQ(300u, f.pool.totalReceived());

    f.pool.removeConnection(gone);
    f.pool.doTask(10);  // steps both, then detaches "gone" with 2000 sent
    f.pool.doTask(10);
    EXPECT_EQ(2000u, f.pool.removedSent());
    EXPECT_EQ(600u, f.pool.removedReceived());
    EXPECT_EQ(2003u, f.pool.totalSent());
    EXPECT_EQ(600u, f.pool.totalReceived());
}

TEST(STSocketPool, RatesAreSummedOverTheConnections)
{
    PoolFixture f;
    FakeConnection* a = f.add("a");
    FakeConnection* b = f.add("b");
    a->sendPerStep = 8008;
    b->receivePerStep = 1001;
    f.pool.script = {{1, 0}, {1, 0}};
    f.pool.doTask(0);     // moves the bytes, no sample yet
    f.pool.doTask(1001);  // ticks (a sample over 1001 ms) before stepping
    EXPECT_DOUBLE_EQ(8008.0 / 1001 / 8, f.pool.sentRate());
    EXPECT_DOUBLE_EQ(1001.0 / 1001 / 8, f.pool.receivedRate());
}

TEST(STSocketPool, PeakFollowsARiseAtOnceAndDecaysSlowly)
{
    struct Case {
        double peak;
        double current;
        double expectedPeak;
    } cases[] = {
        {100, 20, (7 * 100 + 80) / 8.0},  // sample (20 + 3 x 100) / 4 = 80
        {100, 120, 120},                  // sample 120; the ring's mean 102.5 is below it
        {100, 100, 100},
        {100, 0, 100},                    // no rate: untouched
    };
    for (const Case& c : cases) {
        ConnectionOptions options;
        options.setPeakDownRate(c.peak);
        options.setPeakUpRate(c.peak);
        options.setCurrentDownRate(c.current);
        options.setCurrentUpRate(c.current);
        STSocketPool pool(&options);
        pool.updatePeaks();
        EXPECT_DOUBLE_EQ(c.expectedPeak, options.peakDownRate()) << c.current;
        EXPECT_DOUBLE_EQ(c.expectedPeak, options.peakUpRate()) << c.current;
    }
    // Eight updates at 20 bring a peak of 100 well down.
    ConnectionOptions options;
    options.setPeakDownRate(100);
    options.setCurrentDownRate(20);
    STSocketPool pool(&options);
    double last = 100;
    for (int i = 0; i < 8; i++) {
        pool.updatePeaks();
        EXPECT_LT(options.peakDownRate(), last);
        last = options.peakDownRate();
    }
    EXPECT_GT(last, 20);
    EXPECT_DOUBLE_EQ(0, options.peakUpRate());
}

TEST(STSocketPool, PeaksUpdateAfterMoreThan4000MsOfBusyTime)
{
    PoolFixture f;
    f.add("a");
    f.options.setCurrentDownRate(50);
    for (int i = 0; i < 4; i++) f.pool.doTask(1000);  // exactly 4000: not yet
    EXPECT_DOUBLE_EQ(0, f.options.peakDownRate());
    EXPECT_EQ(4000, f.pool.peakTimerMs());
    f.pool.script = {{0, 0}};
    f.pool.doTask(1000);  // idle time does not count until a busy pass
    EXPECT_DOUBLE_EQ(0, f.options.peakDownRate());
    f.pool.doTask(1);     // 1001 pending: over 4000
    EXPECT_DOUBLE_EQ(50, f.options.peakDownRate());
    EXPECT_EQ(0, f.pool.peakTimerMs());
}

TEST(STSocketPool, FailedPollReportsAndStepsNothingInterruptedPollIsIdle)
{
    AppUI ui;
    PoolFixture f;
    FakeConnection* a = f.add("a");
    FakeConnection* queued = new FakeConnection("queued", f.log);
    f.pool.addConnection(queued);

    f.pool.script = {{-1, EBADF}};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.pool.doTask(10));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("ERROR(" + std::to_string(EBADF) + ") problem with socket set. Try reducing max connections")) << out;
    EXPECT_EQ(0, a->ticks);
    EXPECT_TRUE(f.log.empty());
    EXPECT_TRUE(f.pool.isLive(queued)) << "the queues are still applied";

    f.pool.script = {{-1, EINTR}};
    testing::internal::CaptureStdout();
    f.pool.doTask(10);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(1, a->ticks);
    EXPECT_TRUE(f.log.empty());
}

TEST(STSocketPool, AnErrorInAStepEndsThePassAndTheNextRunsNormally)
{
    AppUI ui;
    ui.setVerbose(true);
    PoolFixture f;
    FakeConnection* a = f.add("a");
    f.add("b");
    a->throwOnStep = true;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.pool.doTask(10));
    EXPECT_EQ("*** Exception in stsocketpool::run()\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(std::vector<std::string>{"a"}, f.log);
    a->throwOnStep = false;
    f.pool.doTask(10);
    EXPECT_EQ((std::vector<std::string>{"a", "a", "b"}), f.log) << "no rotation after the failed pass";
}

TEST(STSocketPool, RealSocketsPassUnderTheBudget)
{
    // A connected loopback socket is writable: the pass is busy and the
    // upload budget of 4 bytes/ms over 100 ms lets 400 bytes out.
    using namespace nettest;
    ConnectionOptions options;
    options.setMaxUp(25);
    options.setMaxDown(0);
    STSocketPool pool(&options);
    TcpPair pair = makeTcpPair();
    auto* connection = new TCPConnection(pair.local, 0xE3);
    pool.addConnection(connection);
    pool.processPending();
    auto* packet = new TCPPacket(4000, 0xE3);
    packet->stream().write_8(0x46);
    connection->queuePacket(packet);
    pool.doTask(100);  // first busy pass: 25 x 100 = 2500 bytes
    EXPECT_EQ(2500, pendingBytes(pair.peer));
    EXPECT_GE(pool.totalSent(), 2500u);
    ::close(pair.peer);
}
