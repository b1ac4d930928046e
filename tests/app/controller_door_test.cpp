// The admin door against strangers, without a client: it holds at most a few
// connections that have not logged in, only two of them from one address;
// when all are held the oldest without a login gives way to a newcomer, and
// each goes once it has waited GUIController::kLoginTimeoutMs in the pool's
// clock ticks without a login; a controller that logged in stays however long
// it is quiet. After a wrong login, a login of that address is closed unread
// until the door's clock has run its wait down, and holds no place meanwhile.
#include "WaitFor.h"
#include "app/AdminOptions.h"
#include "app/controller/FlockControllerDoor.h"
#include "app/controller/GUIController.h"
#include "app/controller/TcpipUI.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_tcpip_sock.h"
#include "net/TheProtocol.h"
#include "net/pool/SocketPool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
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
        if (listener >= 0) ::close(listener);
        theAdminOptions().setLogin("", "");
    }
    // The accepted end of a loopback TCP connection whose far end is bound
    // to `from` (any of 127.0.0.0/8), the far end kept for the test.
    i4_socket* socketFrom(const char* from)
    {
        sockaddr_in at{};
        socklen_t length = sizeof at;
        if (listener < 0) {
            listener = ::socket(AF_INET, SOCK_STREAM, 0);
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
            EXPECT_EQ(::listen(listener, 64), 0);
        }
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
        const int far = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        EXPECT_EQ(::bind(far, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        EXPECT_EQ(::connect(far, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        farEnds.push_back(far);
        auto* socket = new i4_tcpip_sock(::accept(listener, nullptr, nullptr), I4_SOCK_STREAM);
        socket->setBlocking(false);
        return socket;
    }
    // A connection from the address at the door, attached to the pool; null
    // when the door closed it.
    GUIController* arrive(FlockControllerDoor& door, const char* from)
    {
        std::unique_ptr<i4_socket> socket(socketFrom(from));
        Connection* connection = door.makeConnection(socket.get());
        if (!connection) return nullptr;
        socket.release();  // the connection owns it
        pool->addConnection(connection);
        pool->processPending();
        return static_cast<GUIController*>(connection);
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
    int listener = -1;
};

uint32_t ipOf(const char* dotted)
{
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

}  // namespace

TEST(AdminDoor, HoldsAFewStrangersAndLetsEachGoWhenItHasNotLoggedInInTime)
{
    Fixture f;
    FlockControllerDoor door(0, f.ui);
    std::vector<GUIController*> strangers;
    while (!f.ui.gate().full() && strangers.size() < 100) strangers.push_back(f.connect());
    EXPECT_EQ(int(strangers.size()), AdminGate::kMaxPlaces);

    // One logs in half-way: it no longer counts, and never times out.
    f.tick(strangers, GUIController::kLoginTimeoutMs / 2);
    GUIController* controller = strangers.back();
    strangers.pop_back();
    ASSERT_TRUE(f.login(controller, "s3cret"));
    EXPECT_FALSE(f.ui.gate().full());
    strangers.push_back(f.connect());
    EXPECT_TRUE(f.ui.gate().full());

    // All but the newest go at the time-out, not a millisecond before.
    const std::vector<GUIController*> first(strangers.begin(), strangers.end() - 1);
    f.tick(first, GUIController::kLoginTimeoutMs / 2 - 1);
    for (GUIController* c : first) EXPECT_TRUE(f.pool->isLive(c));
    f.tick(first, 1);
    for (GUIController* c : first) EXPECT_FALSE(f.pool->isLive(c));
    EXPECT_TRUE(f.pool->isLive(strangers.back()));
    EXPECT_EQ(f.ui.pendingLogins(), 1);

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
    EXPECT_FALSE(f.ui.gate().full()) << "the door has places left for other addresses";
    f.pool->processPending();
    f.pool->removeConnection(held.front());
    f.pool->processPending();
    Connection* again = door.makeConnection(f.socket());
    ASSERT_NE(again, nullptr);
    f.pool->addConnection(again);
}

TEST(AdminDoor, WhenEveryPlaceIsHeldTheOldestWithoutALoginGivesWay)
{
    Fixture f;
    FlockControllerDoor door(0, f.ui);
    // The owner's address logged in before: its connection is the oldest,
    // and still the strangers' go first.
    f.ui.gate().loginAccepted(ipOf("127.0.0.1"));
    GUIController* owner = f.arrive(door, "127.0.0.1");
    ASSERT_NE(owner, nullptr);
    std::vector<GUIController*> strangers;
    for (int a = 2; !f.ui.gate().full(); ++a) {
        const std::string from = "127.0.0." + std::to_string(a);
        for (int i = 0; i < AdminGate::kPlacesPerAddress && !f.ui.gate().full(); ++i) {
            strangers.push_back(f.arrive(door, from.c_str()));
            ASSERT_NE(strangers.back(), nullptr);
        }
    }
    ASSERT_EQ(int(strangers.size()), AdminGate::kMaxPlaces - 1);

    // A newcomer takes the place of the oldest stranger.
    GUIController* newcomer = f.arrive(door, "127.0.0.100");
    ASSERT_NE(newcomer, nullptr);
    EXPECT_FALSE(f.pool->isLive(strangers[0]));
    for (size_t i = 1; i < strangers.size(); ++i) EXPECT_TRUE(f.pool->isLive(strangers[i])) << i;
    EXPECT_TRUE(f.pool->isLive(owner));
    EXPECT_EQ(f.ui.pendingLogins(), AdminGate::kMaxPlaces);

    // The address that lost a place comes back the same way; one that holds
    // its share is still closed, and then nobody gives way.
    ASSERT_NE(f.arrive(door, "127.0.0.2"), nullptr);
    EXPECT_FALSE(f.pool->isLive(strangers[1]));
    EXPECT_EQ(f.arrive(door, "127.0.0.3"), nullptr);
    EXPECT_TRUE(f.pool->isLive(strangers[2]));
    EXPECT_EQ(f.ui.pendingLogins(), AdminGate::kMaxPlaces);

    // The owner logs in through it all.
    EXPECT_TRUE(f.login(owner, "s3cret"));
    EXPECT_EQ(f.ui.pendingLogins(), AdminGate::kMaxPlaces - 1);
}

TEST(AdminDoor, ALoginThatMustWaitForItsAddressIsClosedUnreadAndHoldsNoPlace)
{
    Fixture f;
    FlockControllerDoor door(0, f.ui);
    const uint32_t stranger = ipOf("127.0.0.2");
    GUIController* wrong = f.arrive(door, "127.0.0.2");
    GUIController* second = f.arrive(door, "127.0.0.2");
    ASSERT_TRUE(wrong && second);
    EXPECT_FALSE(f.login(wrong, "guess"));
    f.pool->removeConnection(wrong);  // as the connection layer does then
    EXPECT_EQ(f.ui.pendingLogins(), 1);
    const int64_t wait = f.ui.gate().addressWaitBefore(stranger);
    ASSERT_EQ(wait, AdminGate::kFirstWaitMs);

    // A login read during the wait is refused unread: the right password
    // does not get in, and the wait does not grow.
    EXPECT_FALSE(f.login(second, "s3cret"));
    f.pool->removeConnection(second);
    EXPECT_EQ(f.ui.gate().addressWaitBefore(stranger), wait);
    EXPECT_EQ(f.ui.pendingLogins(), 0);
    // A new connection of that address is closed at the door; another
    // address comes in.
    EXPECT_EQ(f.arrive(door, "127.0.0.2"), nullptr);
    GUIController* other = f.arrive(door, "127.0.0.3");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(f.ui.pendingLogins(), 1);

    // Once the wait is over the address may try again. A connection that
    // came before its address's next wrong login leaves at its next tick.
    door.clockTick(int32_t(wait));
    GUIController* before = f.arrive(door, "127.0.0.2");
    GUIController* guess = f.arrive(door, "127.0.0.2");
    ASSERT_TRUE(before && guess);
    EXPECT_FALSE(f.login(guess, "guess"));
    f.pool->removeConnection(guess);
    f.tick({before, other}, 0);
    EXPECT_FALSE(f.pool->isLive(before));
    EXPECT_TRUE(f.pool->isLive(other));
    EXPECT_EQ(f.ui.pendingLogins(), 1);

    // After that wait, a login sent on the wire is read and accepted.
    door.clockTick(int32_t(f.ui.gate().addressWaitBefore(stranger)) - 1);
    EXPECT_EQ(f.arrive(door, "127.0.0.2"), nullptr);
    door.clockTick(1);
    GUIController* owner = f.arrive(door, "127.0.0.2");
    ASSERT_NE(owner, nullptr);
    f.sendLogin("s3cret");
    EXPECT_TRUE(waitFor(
        [&] {
            f.pool->doTask(0);
            return f.pool->isLive(owner) && owner->loggedIn();
        },
        std::chrono::seconds(5)));
}

TEST(AdminDoor, ManyWrongLoginsHoldTheDoorForNewAddressesButNotForOneThatLoggedInBefore)
{
    Fixture f;
    FlockControllerDoor door(0, f.ui);
    GUIController* owner = f.arrive(door, "127.0.0.1");
    ASSERT_TRUE(owner && f.login(owner, "s3cret"));
    for (int i = 0; i < AdminGate::kDoorBurst; ++i) {
        GUIController* guess = f.arrive(door, ("127.0.1." + std::to_string(i + 1)).c_str());
        ASSERT_NE(guess, nullptr) << i;
        EXPECT_FALSE(f.login(guess, "guess"));
        f.pool->removeConnection(guess);
    }
    // A new address waits for the door's pace, at the door and at its login.
    EXPECT_EQ(f.arrive(door, "127.0.2.1"), nullptr);
    GUIController* again = f.arrive(door, "127.0.0.1");
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(f.login(again, "s3cret")) << "another controller is attached";
    f.pool->removeConnection(owner);
    f.pool->processPending();
    GUIController* back = f.arrive(door, "127.0.0.1");
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(f.login(back, "s3cret"));

    door.clockTick(int32_t(AdminGate::kDoorPaceMs));
    GUIController* newcomer = f.arrive(door, "127.0.2.1");
    ASSERT_NE(newcomer, nullptr);
    EXPECT_FALSE(f.login(newcomer, "guess"));
    f.pool->removeConnection(newcomer);
    EXPECT_EQ(f.arrive(door, "127.0.2.2"), nullptr) << "one wrong login a pace";
}
