// Sockets, socket sets and cancellation over real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/WaitFor.h"
#include "i4min/file/i4_debug_file.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_tcpip_sock.h"
#include "i4min/net/linux_socket_set.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, first octet lowest

// Captures what i4_printf writes while it lives.
class ConsoleCapture {
public:
    ConsoleCapture() : previous_(i4_set_debug_file(&file_)) {}
    ~ConsoleCapture() { i4_set_debug_file(previous_); }
    std::string text()
    {
        const uint8_t* p = file_.memoryAt(0);
        return p ? std::string(reinterpret_cast<const char*>(p), size_t(file_.size())) : std::string();
    }

private:
    i4SelfCleaningRamFile file_{256, 256};
    i4_file* previous_;
};

uint16_t portOf(i4_socket* s)
{
    std::unique_ptr<i4_address> a(s->localAddress());
    return a->port();
}

struct Fixture : ::testing::Test {
    std::unique_ptr<i4_protocol> protocol{i4_new_tcpip_protocol()};

    std::unique_ptr<i4_socket> listenTcp()
    {
        std::unique_ptr<i4_socket> door(protocol->listen(0, 0, I4_SOCK_STREAM, nullptr));
        EXPECT_TRUE(door);
        return door;
    }

    // A connected pair: the client made by a blocking connect, the server
    // side accepted from a listening socket.
    void connectPair(std::unique_ptr<i4_socket>& client, std::unique_ptr<i4_socket>& server)
    {
        auto door = listenTcp();
        ASSERT_TRUE(door);
        i4_tcpip_address to(kLoopback, portOf(door.get()));
        client.reset(protocol->connect(&to, I4_SOCK_STREAM, true, 0, 0));
        ASSERT_TRUE(client);
        i4_socket* accepted = nullptr;
        ASSERT_TRUE(door->accept(&accepted));
        server.reset(accepted);
    }
};

using Sockets = Fixture;

TEST_F(Sockets, BytesCrossAConnectedPairAndTheAddressesMatch)
{
    std::unique_ptr<i4_socket> client, server;
    connectPair(client, server);
    ASSERT_TRUE(server);

    EXPECT_EQ(client->write("hello", 5), 5);
    char buf[16] = {};
    EXPECT_EQ(server->read(buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");

    std::unique_ptr<i4_address> peer(server->peerAddress());
    std::unique_ptr<i4_address> local(client->localAddress());
    ASSERT_TRUE(peer);
    EXPECT_EQ(static_cast<i4_tcpip_address*>(peer.get())->ip(), kLoopback);
    EXPECT_EQ(peer->port(), local->port());
    EXPECT_TRUE(peer->equals(local.get()));
}

// A small request written right after another small write goes out at
// once, not after the other side's delayed acknowledgement of the first:
// both ends of a stream, connected or accepted, send without delay.
TEST_F(Sockets, BothEndsOfAStreamSendEachWriteAtOnce)
{
    std::unique_ptr<i4_socket> client, server;
    connectPair(client, server);
    ASSERT_TRUE(server);
    for (i4_socket* end : {client.get(), server.get()}) {
        int on = 0;
        socklen_t length = sizeof on;
        ASSERT_EQ(::getsockopt(static_cast<i4_tcpip_sock*>(end)->descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, &length),
                  0);
        EXPECT_NE(on, 0);
    }
}

TEST_F(Sockets, NonBlockingReadGivesZeroWhenEmptyAndMinusOneOncePeerClosed)
{
    std::unique_ptr<i4_socket> client, server;
    connectPair(client, server);
    ASSERT_TRUE(server);
    server->setBlocking(false);
    char buf[8];
    EXPECT_EQ(server->read(buf, sizeof buf), 0);

    client.reset();  // closes the client side
    EXPECT_EQ(server->wait(I4_SOCK_READABLE, 5000) & I4_SOCK_READABLE, I4_SOCK_READABLE);
    EXPECT_EQ(server->read(buf, sizeof buf), -1);
}

TEST_F(Sockets, WriteToAFullPeerGivesZeroThenFailsOnceThePeerIsGone)
{
    std::unique_ptr<i4_socket> client, server;
    connectPair(client, server);
    ASSERT_TRUE(server);
    client->setBlocking(false);
    std::vector<char> chunk(1 << 16, 'x');
    int64_t r;
    int64_t total = 0;
    while ((r = client->write(chunk.data(), int64_t(chunk.size()))) > 0)
        total += r;
    EXPECT_EQ(r, 0) << "a full send buffer reports would-block, not an error";
    EXPECT_GT(total, 0);

    server.reset();
    // The reset of the unread peer makes a later write fail (no signal ends
    // the process on the way).
    EXPECT_TRUE(waitFor([&] { return client->write(chunk.data(), 1) == -1; }, 5s));
}

TEST_F(Sockets, NonBlockingConnectCompletesAsWritable)
{
    auto door = listenTcp();
    ASSERT_TRUE(door);
    i4_tcpip_address to(kLoopback, portOf(door.get()));
    std::unique_ptr<i4_socket> s(protocol->connect(&to, I4_SOCK_STREAM, false, 0, 0));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->wait(I4_SOCK_WRITABLE | I4_SOCK_ERROR, 5000), uint32_t(I4_SOCK_WRITABLE));
}

TEST_F(Sockets, ConnectToAClosedPortFails)
{
    // A port that was just free: bind, read it, close.
    uint16_t port;
    {
        auto door = listenTcp();
        ASSERT_TRUE(door);
        port = portOf(door.get());
    }
    i4_tcpip_address to(kLoopback, port);
    EXPECT_EQ(protocol->connect(&to, I4_SOCK_STREAM, true, 0, 0), nullptr);

    std::unique_ptr<i4_socket> s(protocol->connect(&to, I4_SOCK_STREAM, false, 0, 0));
    if (s) {  // the refusal comes back as the error bit
        EXPECT_TRUE(s->wait(I4_SOCK_WRITABLE | I4_SOCK_ERROR, 5000) & I4_SOCK_ERROR);
    }
}

TEST_F(Sockets, ConnectWithOptionAndLocalPortBindsThatPort)
{
    auto door = listenTcp();
    ASSERT_TRUE(door);
    uint16_t freePort;
    {
        auto spare = listenTcp();
        ASSERT_TRUE(spare);
        freePort = portOf(spare.get());
    }
    i4_tcpip_address to(kLoopback, portOf(door.get()));
    std::unique_ptr<i4_socket> s(protocol->connect(&to, I4_SOCK_STREAM, true, SO_REUSEADDR, freePort));
    ASSERT_TRUE(s);
    EXPECT_EQ(portOf(s.get()), freePort);
}

TEST_F(Sockets, TcpPortsCanBeReboundAtOnceButAHeldUdpPortIsRefused)
{
    uint16_t tcpPort;
    {
        std::unique_ptr<i4_socket> client, server;
        auto door = listenTcp();
        ASSERT_TRUE(door);
        tcpPort = portOf(door.get());
        i4_tcpip_address to(kLoopback, tcpPort);
        client.reset(protocol->connect(&to, I4_SOCK_STREAM, true, 0, 0));
        i4_socket* accepted = nullptr;
        ASSERT_TRUE(door->accept(&accepted));
        delete accepted;  // the server side closes first: TIME_WAIT on the port
    }
    std::unique_ptr<i4_socket> again(protocol->listen(tcpPort, 0, I4_SOCK_STREAM, nullptr));
    EXPECT_TRUE(again) << "a listening TCP socket reuses its address";

    std::unique_ptr<i4_socket> udp(protocol->listen(0, 0, I4_SOCK_DATAGRAM, nullptr));
    ASSERT_TRUE(udp);
    std::unique_ptr<i4_socket> second(protocol->listen(portOf(udp.get()), 0, I4_SOCK_DATAGRAM, nullptr));
    EXPECT_FALSE(second) << "a second UDP socket must not share the port";
}

TEST_F(Sockets, DatagramsCarryTheirSenderAndAreCutToTheBuffer)
{
    std::unique_ptr<i4_socket> a(protocol->listen(0, 0, I4_SOCK_DATAGRAM, nullptr));
    std::unique_ptr<i4_socket> b(protocol->listen(0, 0, I4_SOCK_DATAGRAM, nullptr));
    ASSERT_TRUE(a && b);
    b->setBlocking(false);
    char buf[3072];
    i4_address* sender = reinterpret_cast<i4_address*>(1);
    EXPECT_LT(b->recvFrom(buf, sizeof buf, &sender), 0) << "nothing queued";
    EXPECT_EQ(sender, nullptr);

    i4_tcpip_address toB(kLoopback, portOf(b.get()));
    std::vector<char> big(4000, 'd');
    EXPECT_EQ(a->sendTo(big.data(), int64_t(big.size()), &toB), 4000);
    ASSERT_TRUE(b->wait(I4_SOCK_READABLE, 5000) & I4_SOCK_READABLE);
    EXPECT_EQ(b->recvFrom(buf, sizeof buf, &sender), 3072);
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(sender->port(), portOf(a.get()));
    EXPECT_EQ(static_cast<i4_tcpip_address*>(sender)->ip(), kLoopback);
    delete sender;
}

TEST_F(Sockets, AnIcmpErrorIsDrainedAndDoesNotCostTheNextDatagram)
{
    std::unique_ptr<i4_socket> a(protocol->listen(0, 0, I4_SOCK_DATAGRAM, nullptr));
    std::unique_ptr<i4_socket> b(protocol->listen(0, 0, I4_SOCK_DATAGRAM, nullptr));
    ASSERT_TRUE(a && b);
    a->setBlocking(false);
    uint16_t closedPort;
    {
        std::unique_ptr<i4_socket> gone(protocol->listen(0, 0, I4_SOCK_DATAGRAM, nullptr));
        closedPort = portOf(gone.get());
    }
    i4_tcpip_address toClosed(kLoopback, closedPort);
    i4_tcpip_address toB(kLoopback, portOf(b.get()));

    // The port-unreachable answer comes back as a pending error.
    ASSERT_EQ(a->sendTo("x", 1, &toClosed), 1);
    ASSERT_TRUE(a->wait(I4_SOCK_READABLE, 5000) & I4_SOCK_ERROR);

    // The send after it still goes out, and arrives.
    EXPECT_EQ(a->sendTo("yz", 2, &toB), 2);
    char buf[8];
    ASSERT_TRUE(b->wait(I4_SOCK_READABLE, 5000) & I4_SOCK_READABLE);
    EXPECT_EQ(b->recvFrom(buf, sizeof buf, nullptr), 2);

    // A second error is drained by the set's readyEvents, which still reports
    // it; the next wait finds the socket quiet.
    ASSERT_EQ(a->sendTo("x", 1, &toClosed), 1);
    linux_socket_set set;
    a->addToSet(&set, I4_SOCK_READABLE | I4_SOCK_ERROR);
    ASSERT_TRUE(waitFor([&] { return set.wait(100) > 0; }, 5s));
    EXPECT_EQ(a->readyEvents(&set, I4_SOCK_ALL), uint32_t(I4_SOCK_ERROR));
    EXPECT_EQ(set.wait(0), 0);
    EXPECT_EQ(static_cast<i4_tcpip_sock*>(a.get())->drainErrorQueue(), 0);
}

TEST_F(Sockets, ASetReportsOnlyTheSocketsThatWereReady)
{
    std::unique_ptr<i4_socket> c1, s1, c2, s2;
    connectPair(c1, s1);
    connectPair(c2, s2);
    ASSERT_TRUE(s1 && s2);
    std::unique_ptr<i4_socket_set> set(protocol->newSocketSet());
    EXPECT_EQ(set->wait(0), 0) << "an empty set";
    s1->addToSet(set.get(), I4_SOCK_READABLE | I4_SOCK_ERROR);
    s2->addToSet(set.get(), I4_SOCK_READABLE | I4_SOCK_ERROR);
    EXPECT_EQ(set->wait(0), 0);

    ASSERT_EQ(c2->write("!", 1), 1);
    EXPECT_EQ(set->wait(5000), 1);
    EXPECT_EQ(s1->readyEvents(set.get(), I4_SOCK_ALL), 0u);
    EXPECT_EQ(s2->readyEvents(set.get(), I4_SOCK_ALL), uint32_t(I4_SOCK_READABLE));
    EXPECT_EQ(s2->readyEvents(set.get(), I4_SOCK_WRITABLE), 0u) << "masked";
    EXPECT_EQ(c1->readyEvents(set.get(), I4_SOCK_ALL), 0u) << "not in the set";

    // Removing the first keeps the second's entry and result.
    s1->removeFromSet(set.get());
    EXPECT_EQ(s2->readyEvents(set.get(), I4_SOCK_ALL), uint32_t(I4_SOCK_READABLE));
    EXPECT_EQ(static_cast<linux_socket_set*>(set.get())->count(), 1);

    // Writable is reported when asked for.
    c1->addToSet(set.get(), I4_SOCK_WRITABLE);
    EXPECT_GE(set->wait(5000), 1);
    EXPECT_EQ(c1->readyEvents(set.get(), I4_SOCK_ALL), uint32_t(I4_SOCK_WRITABLE));
}

TEST_F(Sockets, AWakeEndsOneWaitFromAnyThreadWithoutCountingAsASocket)
{
    std::unique_ptr<i4_socket> client, server;
    connectPair(client, server);
    ASSERT_TRUE(server);
    std::unique_ptr<i4_socket_set> set(protocol->newSocketSet());
    server->addToSet(set.get(), I4_SOCK_READABLE | I4_SOCK_ERROR);

    // Woken before the wait: the next wait ends at once with nothing ready,
    // and the one after it finds the wake used up.
    set->wake();
    set->wake();
    const auto before = Clock::now();
    EXPECT_EQ(set->wait(30000), 0);
    EXPECT_LT(Clock::now() - before, 20s);
    EXPECT_EQ(set->wait(0), 0);
    EXPECT_EQ(server->readyEvents(set.get(), I4_SOCK_ALL), 0u);

    // Woken by another thread while it waits (or just before: a wake that
    // comes first ends the next wait too).
    std::atomic<bool> waiting{false};
    std::thread waker([&] {
        waitFor([&] { return waiting.load(); }, 20s, 1ms);
        set->wake();
    });
    const auto started = Clock::now();
    waiting = true;
    EXPECT_EQ(set->wait(30000), 0);
    EXPECT_LT(Clock::now() - started, 20s);
    waker.join();

    // A ready socket still counts, woken or not.
    ASSERT_EQ(client->write("!", 1), 1);
    set->wake();
    EXPECT_EQ(set->wait(5000), 1);
    EXPECT_EQ(server->readyEvents(set.get(), I4_SOCK_ALL), uint32_t(I4_SOCK_READABLE));
}

TEST_F(Sockets, CancelWithoutWaiterClosesAndLaterWaitsSaySo)
{
    std::unique_ptr<i4_socket> client, server;
    connectPair(client, server);
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->cancel());
    EXPECT_FALSE(server->cancel()) << "already closed";

    char buf[4];
    EXPECT_EQ(server->read(buf, 4), -1);
    EXPECT_EQ(server->write("x", 1), -1);
    {
        ConsoleCapture console;
        EXPECT_EQ(server->wait(I4_SOCK_READABLE, 1000), 0u);
        EXPECT_EQ(console.text(), "select canceled\n");
    }
    // The peer sees the connection end.
    EXPECT_TRUE(client->wait(I4_SOCK_READABLE, 5000) & I4_SOCK_READABLE);
    EXPECT_EQ(client->read(buf, 4), -1);

    auto door = listenTcp();
    ASSERT_TRUE(door);
    EXPECT_TRUE(door->cancel());
    ConsoleCapture console;
    i4_socket* none = nullptr;
    EXPECT_FALSE(door->accept(&none));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(console.text(), "accept canceled\n");
}

// Each blocked call is started on a thread, cancelled from the test's thread
// and must return failure well before its own time limit.
struct BlockedCall {
    std::atomic<bool> done{false};
    std::atomic<bool> result{true};
    std::thread thread;

    template <class F>
    explicit BlockedCall(F f)
        : thread([this, f] {
              result = f();
              done = true;
          })
    {
    }
    ~BlockedCall() { thread.join(); }
};

TEST_F(Sockets, CancelWakesAThreadBlockedInWaitAcceptOrConnect)
{
    std::unique_ptr<i4_socket> client, server;
    connectPair(client, server);
    ASSERT_TRUE(server);
    auto door = listenTcp();
    ASSERT_TRUE(door);

    // A connect that blocks: the listener's queue (backlog 0) is full, so the
    // handshake is never answered.
    int full = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    ASSERT_EQ(::getsockname(full, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    i4_tcpip_address stuck(kLoopback, ntohs(sa.sin_port));
    std::unique_ptr<i4_socket> filler(protocol->connect(&stuck, I4_SOCK_STREAM, true, 0, 0));
    ASSERT_TRUE(filler);
    i4_tcpip_sock connecting(I4_SOCK_STREAM);

    ConsoleCapture console;
    const auto start = Clock::now();
    BlockedCall inWait([&] { return server->wait(I4_SOCK_READABLE, 60000) != 0; });
    BlockedCall inAccept([&] {
        i4_socket* s = nullptr;
        bool ok = door->accept(&s);
        delete s;
        return ok;
    });
    BlockedCall inConnect([&] { return connecting.connectTo(&stuck, true); });

    // Cancel once each thread is blocked (a socket closed before the call
    // began is the case above).
    auto blocked = [](i4_socket* s) { return static_cast<i4_tcpip_sock*>(s)->hasWaiter(); };
    ASSERT_TRUE(waitFor([&] {
        return blocked(server.get()) && blocked(door.get()) && blocked(&connecting);
    }, 10s));
    EXPECT_TRUE(server->cancel());
    EXPECT_TRUE(door->cancel());
    EXPECT_TRUE(connecting.cancel());
    ASSERT_TRUE(waitFor([&] { return inWait.done && inAccept.done && inConnect.done; }, 10s));
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_FALSE(inWait.result);
    EXPECT_FALSE(inAccept.result);
    EXPECT_FALSE(inConnect.result);
    EXPECT_EQ(console.text(), "") << "a call cancelled while blocked prints nothing";
    ::close(full);
}

}  // namespace
