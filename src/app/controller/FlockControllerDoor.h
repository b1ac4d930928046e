#pragma once
// The admin door: the listening socket of the remote controller. Every
// accepted socket becomes a FlockController reporting to the door's UI, while
// fewer than kMaxPendingLogins controllers wait for their login (each waits
// at most GUIController::kLoginTimeoutMs); beyond, a socket is closed at once.
#include "net/TCPDoor.h"

class TcpipUI;

class FlockControllerDoor : public TCPDoor
{
public:
    // What TCPDoor::listen is handed; it matters only behind a proxy.
    static constexpr int32_t kListenWaitMs = 10000;

    // Connections not logged in that the door holds at most.
    static constexpr int kMaxPendingLogins = 4;

    FlockControllerDoor(uint32_t port, TcpipUI& ui);

    bool mayAccept() override;
    Connection* makeConnection(i4_socket* socket) override;

private:
    TcpipUI& ui_;
};
