// The admin door against strangers, without a client: it holds at most a few
// connections that have not logged in, and each goes once it has waited
// GUIController::kLoginTimeoutMs in the pool's clock ticks without a login;
// a controller that logged in stays however long it is quiet.
#include "app/AdminOptions.h"
#include "app/controller/FlockControllerDoor.h"
#include "app/controller/GUIController.h"
#include "app/controller/TcpipUI.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_tcpip_sock.h"
#include "net/SocketPool.h"
#include "net/TheProtocol.h"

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
    // A controller on a live socket, attached to the pool.
    GUIController* connect()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        farEnds.push_back(fds[1]);
        auto* controller = new FlockController(new i4_tcpip_sock(fds[0], I4_SOCK_STREAM), ui);
        pool->addConnection(controller);
        pool->processPending();
        return controller;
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

    // The first three go at the time-out, not a millisecond before.
    const std::vector<GUIController*> first(strangers.begin(), strangers.begin() + 3);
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
