#pragma once
// The admin door: the listening socket of the remote controller. Every
// accepted socket becomes a FlockController reporting to the door's UI.
#include "net/TCPDoor.h"

class TcpipUI;

class FlockControllerDoor : public TCPDoor
{
public:
    // What TCPDoor::listen is handed; it matters only behind a proxy.
    static constexpr int32_t kListenWaitMs = 10000;

    FlockControllerDoor(uint32_t port, TcpipUI& ui);

    Connection* makeConnection(i4_socket* socket) override;

private:
    TcpipUI& ui_;
};
