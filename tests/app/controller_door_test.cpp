// The admin door against strangers, without a client: it holds at most a few
// connections that have not logged in, only two of them from one address,
// and each goes once it has waited GUIController::kLoginTimeoutMs in the
// pool's clock ticks without a login; a controller that logged in stays
// however long it is quiet. After a wrong login, the next login of that
// address is read only once the door's clock has run its wait down.
#include "app/AdminOptions.h"
#include "app/controller/FlockControllerDoor.h"
#include "app/controller/GUIController.h"
#include "app/controller/TcpipUI.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_tcpip_sock.h"
#include "net/SocketPool.h"
#include "net/TheProtocol.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::string str(const std::string& s) { return std::string{char(s.size() & 0xFF), char(s.size() >> 8)} + s; }

// The process's protocol object for the pool, and one end of a socket pair
// per controller (the other end is closed with the fixture).
struct Fixture {
    Fixture()
    {
        if (!theProtocol) theProtocol = i4_new_tcpip_protocol(nullptr);
        pool = std::make_unique<SocketPool>();
        theAdminOptions().setLogin("alice", "s3cret");
    }
    ~Fixture()
    {
        pool.reset();
        for (int fd : farEnds) ::close(fd);
        theAdminOptions().setLogin("", "");
    }
    // A socket pair's near end as a non-blocking socket, the far end kept for
    // the test.
    i4_socket* socket()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        farEnds.push_back(fds[1]);
        auto* socket = new i4_tcpip_sock(fds[0], I4_SOCK_STREAM);
        socket->setBlocking(false);
        return socket;
    }
    // A controller on a live socket, attached to the pool.
    GUIController* connect()
    {
        auto* controller = new FlockController(socket(), ui);
        pool->addConnection(controller);
        pool->processPending();
        return controller;
    }
    // A login frame sent by the far end of the newest controller.
    void sendLogin(const std::string& password)
    {
        const std::string payload = str("alice") + str(password);
        const uint32_t n = uint32_t(payload.size() + 1);
        const std::string frame = std::string("\xe3") + char(n) + char(n >> 8) + char(n >> 16) + char(n >> 24) + '\x64' + payload;
        ASSERT_EQ(::write(farEnds.back(), frame.data(), frame.size()), ssize_t(frame.size()));
    }
    bool login(GUIController* controller, const std::string& password)
    {
        std::string payload = str("alice") + str(password);
        i4_ram_file_class stream(payload.data(), int64_t(payload.size()), 0);
        return controller->receiveMessage(100, &stream) == 1;
    }
    // Every controller's clock moves on by ms; the pool then applies its
    // queues.
    void tick(const std::vector<GUIController*>& controllers, int32_t ms)
    {
        for (GUIController* c : controllers)
            if (pool->isLive(c)) c->clockTick(ms);
        pool->processPending();
    }

    TcpipUI ui{nullptr};
    std::unique_ptr<SocketPool> pool;
    std::vector<int> farEnds;
};

}  // namespace

TEST(AdminDoor, HoldsAFewStrangersAndLetsEachGoWhenItHasNotLoggedInInTime)
{
    Fixture f;
    FlockControllerDoor door(0, f.ui);
    std::vector<GUIController*> strangers;
    while (door.mayAccept() && strangers.size() < 100) strangers.push_back(f.connect());
    EXPECT_EQ(int(strangers.size()), FlockControllerDoor::kMaxPendingLogins);

    // One logs in half-way: it no longer counts, and never times out.
    f.tick(strangers, GUIController::kLoginTimeoutMs / 2);
    GUIController* controller = strangers.back();
    strangers.pop_back();
    ASSERT_TRUE(f.login(controller, "s3cret"));
    EXPECT_TRUE(door.mayAccept());
    strangers.push_back(f.connect());
    EXPECT_FALSE(door.mayAccept());

    // All but the newest go at the time-out, not a millisecond before.
    const std::vector<GUIController*> first(strangers.begin(), strangers.end() - 1);
    f.tick(first, GUIController::kLoginTimeoutMs / 2 - 1);
    for (GUIController* c : first) EXPECT_TRUE(f.pool->isLive(c));
    f.tick(first, 1);
    for (GUIController* c : first) EXPECT_FALSE(f.pool->isLive(c));
    EXPECT_TRUE(f.pool->isLive(strangers.back()));
    EXPECT_EQ(f.ui.pendingLogins(), 1);
    EXPECT_TRUE(door.mayAccept());

    // A refused login leaves at once and frees its place.
    GUIController* wrong = f.connect();
    EXPECT_FALSE(f.login(wrong, "guess"));
    f.pool->removeConnection(wrong);  // as the connection layer does then
    f.tick({}, 0);
    EXPECT_EQ(f.ui.pendingLogins(), 1);

    f.tick({controller}, 10 * GUIController::kLoginTimeoutMs);
    EXPECT_TRUE(f.pool->isLive(controller));
}

TEST(AdminDoor, OneAddressGetsOnlyItsShareOfThePlaces)
{
    // Every socket pair has the same (no IPv4) address.
    Fixture f;
    FlockControllerDoor door(0, f.ui);
    std::vector<Connection*> held;
    for (int i = 0; i < AdminGate::kPlacesPerAddress; ++i) {
        Connection* c = door.makeConnection(f.socket());
        ASSERT_NE(c, nullptr);
        f.pool->addConnection(c);
        held.push_back(c);
    }
    std::unique_ptr<i4_socket> extra(f.socket());
    EXPECT_EQ(door.makeConnection(extra.get()), nullptr);
    EXPECT_TRUE(door.mayAccept()) << "the door has places left for other addresses";
    f.pool->processPending();
    f.pool->removeConnection(held.front());
    f.pool->processPending();
    Connection* again = door.makeConnection(f.socket());
    ASSERT_NE(again, nullptr);
    f.pool->addConnection(again);
}

TEST(AdminDoor, AfterAWrongLoginTheNextLoginOfThatAddressWaitsForTheDoorsClock)
{
    Fixture f;
    FlockControllerDoor door(0, f.ui);
    GUIController* wrong = f.connect();
    EXPECT_FALSE(f.login(wrong, "guess"));
    f.pool->removeConnection(wrong);

    GUIController* owner = f.connect();
    f.sendLogin("s3cret");
    const auto pass = [&] {
        f.pool->doTask(0);
        return f.pool->isLive(owner) && owner->loggedIn();
    };
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(pass()) << "read before the wait is over";
    door.clockTick(int32_t(AdminGate::kFirstWaitMs) - 1);
    EXPECT_FALSE(pass());
    ASSERT_TRUE(f.pool->isLive(owner));
    door.clockTick(1);
    EXPECT_TRUE(waitFor(pass, std::chrono::seconds(5)));
}
