// The connection model: IPv4 values and texts, rate sampling, attaching,
// and the arithmetic of the byte budgets.
#include "net/Connection.h"

#include <gtest/gtest.h>

#include <memory>

#include "NetTestKit.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/linux_socket_set.h"
#include "i4min/string/i4_str.h"
#include "net/ByteBudgets.h"
#include "net/IPv4.h"

using namespace nettest;

namespace {

constexpr uint32_t ip(int a, int b, int c, int d)
{
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

// A clocked connection whose traffic the test invents.
class Metered : public ClockedConnection {
public:
    Metered() = default;
    explicit Metered(i4_socket* socket) { setSocket(socket); }
    bool doTask() override { return false; }
    void moved(int64_t sent, int64_t received)
    {
        addSent(sent);
        addReceived(received);
    }
};

}  // namespace

TEST(IPv4, ParseIpReadsFourNumbersAndWrapsEachToAByte)
{
    struct Case {
        const char* text;
        uint32_t expected;
    };
    // 300 wraps to 300 - 256 = 44. Incomplete or non-numeric text gives 0, and a port after the
    // address is ignored.
    const Case cases[] = {
        {"1.2.3.4", ip(1, 2, 3, 4)},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"300.1.1.1", ip(44, 1, 1, 1)},
        {"1.2.3", 0},
        {"", 0},
        {"a.b.c.d", 0},
        {"10.0.0.1:4662", ip(10, 0, 0, 1)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, parseIp(c.text)) << c.text;
    EXPECT_EQ(0u, parseIp(nullptr));
}

TEST(IPv4, RoutableExceptPrivateRangesAndLowIDs)
{
    struct Case {
        uint32_t ip;
        bool routable;
    };
    // Each private range is tested on both sides of its edges, such as 172.15 and 172.32 around
    // 172.16 to 172.31. Values up to 0xFFFFFF are LowIDs; in this byte order they are the
    // addresses whose last octet is 0.
    const Case cases[] = {
        {ip(172, 15, 0, 1), true},    {ip(172, 32, 0, 1), true},
        {ip(172, 16, 0, 1), false},   {ip(172, 31, 255, 255), false},
        {ip(10, 1, 2, 3), false},     {ip(11, 0, 0, 1), true},
        {ip(192, 168, 7, 1), false},  {ip(192, 169, 0, 1), true},
        {ip(169, 254, 1, 1), false},  {ip(169, 253, 1, 1), true},
        {0xFFFFFF, false},            {0x1000000, true},
        {ip(8, 8, 8, 8), true},
    };
    for (const Case& c : cases) {
        i4_str text;
        EXPECT_EQ(c.routable, isRoutableIp(c.ip)) << ipToText(c.ip, text);
    }
    EXPECT_TRUE(isLowID(0xFFFFFF));
    EXPECT_FALSE(isLowID(0x1000000));
}

TEST(IPv4, TextsPutTheFirstOctetFirst)
{
    i4_str text;
    EXPECT_STREQ("1.2.3.4", ipToText(ip(1, 2, 3, 4), text));
    EXPECT_STREQ("192.168.0.9:4662", ipPortToText(ip(192, 168, 0, 9), 4662, text));
    EXPECT_EQ("10.20.30.40", ipToString(ip(10, 20, 30, 40)));

    i4_tcpip_address address(1, 2, 3, 4, 80);
    EXPECT_EQ(ip(1, 2, 3, 4), socketPeerAddress(&address));
    EXPECT_STREQ("1.2.3.4", socketPeerAddressText(&address, text));
    EXPECT_EQ(0u, socketPeerAddress(nullptr));
    EXPECT_FALSE(isRoutablePeer(nullptr));
}

TEST(ClockedConnection, SamplesOnlyOnceMoreThan1000MsHaveGathered)
{
    struct Case {
        std::vector<int32_t> ticks;
        bool sampled;
    };
    const Case cases[] = {
        {{1000}, false},
        {{1001}, true},
        {{500, 500}, false},
        {{500, 501}, true},
        {{999, 1}, false},
    };
    for (const Case& c : cases) {
        Metered connection;
        // The bytes are counted before any tick, but the total stays 0 until a sample is taken,
        // which is how the checks below tell whether one was.
        connection.moved(8000, 4000);
        for (int32_t ms : c.ticks) connection.clockTick(ms);
        EXPECT_EQ(c.sampled, connection.totalSent() == 8000) << c.ticks.size() << " ticks";
        EXPECT_EQ(c.sampled, connection.bytesSentSinceSample() == 0);
    }
}

TEST(ClockedConnection, AveragesDivideByEightSoTheyRampUp)
{
    Metered connection;
    connection.moved(8000, 1001);
    connection.clockTick(1001);
    // One sample fills one of eight slots and the empty ones count as zero: 8000 / 1001 is about
    // 7.99 bytes per millisecond, so the average starts near 1.
    EXPECT_DOUBLE_EQ(8000.0 / 1001.0 * 0.125, connection.averageSentRate());
    EXPECT_DOUBLE_EQ(1001.0 / 1001.0 * 0.125, connection.averageReceivedRate());
    EXPECT_EQ(0, connection.accumulatedMs());

    // Eight equal samples give the full rate; a ninth replaces the first.
    for (int i = 0; i < 7; i++) {
        connection.moved(8000, 0);
        connection.clockTick(1001);
    }
    EXPECT_DOUBLE_EQ(8000.0 / 1001.0, connection.averageSentRate());
    // A tick without traffic adds a zero sample that pushes out the oldest, leaving seven full
    // ones of eight. The total stays at 8 x 8000 = 64000.
    connection.clockTick(1001);
    EXPECT_DOUBLE_EQ(8000.0 / 1001.0 * 7 / 8, connection.averageSentRate());
    EXPECT_EQ(64000u, connection.totalSent());
}

TEST(Connection, AttachesOnceAndOnlyWithSocketAndPool)
{
    SocketPool pool;
    auto* set = dynamic_cast<linux_socket_set*>(pool.socketSet());
    ASSERT_NE(nullptr, set);

    Metered bare;
    EXPECT_FALSE(bare.attach(&pool));  // no socket

    TcpPair pair = makeTcpPair();
    // Allocated with new because detach deletes the connection; it must not be touched after that
    // call. The bare one above never attaches and can live on the stack.
    auto* connection = new Metered(pair.local);
    EXPECT_FALSE(connection->attach(nullptr));
    EXPECT_TRUE(connection->attach(&pool));
    EXPECT_EQ(1, set->count());
    // A second attach is refused and must not add the socket to the set again, so the count stays
    // at 1.
    EXPECT_FALSE(connection->attach(&pool));
    EXPECT_EQ(1, set->count());
    EXPECT_TRUE(connection->isAttached());

    connection->detach();  // out of the set, and deleted
    EXPECT_EQ(0, set->count());
    ::close(pair.peer);
}

TEST(ByteBudgets, NeverGoBelowZeroAndAllowOnlyWholeBytes)
{
    int32_t budget = 10;
    spendBudget(budget, 4);
    EXPECT_EQ(6, budget);
    spendBudget(budget, 100);
    EXPECT_EQ(0, budget);
    budget = kUnlimitedBudget;
    // 2^40 does not fit in 32 bits and would be cut to 0, leaving the budget unspent, so the
    // amount has to be compared at its full width.
    spendBudget(budget, int64_t(1) << 40);
    EXPECT_EQ(0, budget);

    // The result is the smaller of the budget and the bytes wanted, so either being 0 allows
    // nothing.
    EXPECT_EQ(5, budgetAllows(10, 5));
    EXPECT_EQ(10, budgetAllows(10, 50));
    EXPECT_EQ(0, budgetAllows(0, 50));
    EXPECT_EQ(0, budgetAllows(10, 0));
}
