#pragma once
// One remote controller's connection on the admin port. Its first frame must
// be a login (100) by the admin name and password, or by the local cookie;
// after it, each frame is one request of the controller protocol
// (ControllerProtocol.h). A malformed frame closes the connection, as does a
// refused login, and so is a connection that has not logged in within
// kLoginTimeoutMs (counted in the pool's clock ticks). Until it logs in the
// connection holds one of the door's places (AdminGate); it gives way to a
// newer connection when the door is full, and while the UI's gate makes its
// address (or the door) wait after wrong logins its login is not read: it is
// closed, and the wait stays with the gate. Controller traffic is never
// rate-limited and never counts against the peer limits. Runs on the task
// thread.
#include <atomic>
#include <cstdint>
#include <string>

#include "net/frame/TCPConnection.h"

class TcpipUI;

namespace ctl {
struct ControllerRequest;
}

class GUIController : public TCPConnection
{
public:
    // How long an accepted connection may take to log in.
    static constexpr int32_t kLoginTimeoutMs = 5000;

    // Takes the accepted socket.
    GUIController(i4_socket* socket, TcpipUI& ui);
    // Detaches from the UI before anything else goes.
    ~GUIController() override;

    void clockTick(int32_t elapsedMs) override;
    bool doTask() override;
    int receiveMessage(uint8_t opcode, i4_file* stream) override;
    bool processMessage(uint8_t opcode, i4_file* stream) override;

    // Queues one message body in a frame (any thread).
    void send(const std::string& body);

    bool downloadsSubscribed() const { return downloadsSubscribed_.load(); }
    bool uploadsSubscribed() const { return uploadsSubscribed_.load(); }
    bool loggedIn() const { return loggedIn_; }

    // Whether a login by that name and password is accepted now.
    static bool loginAccepted(const std::string& name, const std::string& password);
    // Whether the gate makes logins from the address wait now; if so, a
    // verbose line says that what (a connection, a login) from it is closed
    // unread, and why: for the first one a wait closes.
    static bool mustWait(TcpipUI& ui, uint32_t ip, const char* what);

    // Closes the connection at once, leaving its place to a newer one.
    void giveWay();

private:
    bool handle(ctl::ControllerRequest& request);
    // The login frame: whether it may be judged now, and whether it is right.
    int judgeLogin(uint8_t opcode, i4_file* stream);
    // The place among connections not logged in goes back to the door.
    void leavePlace();
    // Leaves the place and the pool; nothing is read from then on.
    void close();

    TcpipUI& ui_;
    uint32_t ip_ = 0;  // the peer's address (0 when not IPv4)
    bool loggedIn_ = false;
    bool holdsPlace_ = false;
    bool closed_ = false;
    int32_t waitingMs_ = 0;  // since accepted, until logged in
    std::atomic<bool> downloadsSubscribed_{false};
    std::atomic<bool> uploadsSubscribed_{false};
};

class FlockController : public GUIController
{
public:
    using GUIController::GUIController;
    ~FlockController() override;
};
