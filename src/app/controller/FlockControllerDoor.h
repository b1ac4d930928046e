#pragma once
// The admin door: the listening socket of the remote controller. Every
// accepted socket becomes a FlockController reporting to the door's UI, and
// holds one of the places of the UI's gate (AdminGate) until it logs in
// (each waits at most GUIController::kLoginTimeoutMs). A socket is closed at
// once, with a verbose line, when its address holds its share of the places
// already, or when logins from it must wait after wrong ones; when every
// place is held, the oldest connection without a login gives way to the new
// one. The door's clock ticks are the gate's clock.
#include "net/TCPDoor.h"

class TcpipUI;

class FlockControllerDoor : public TCPDoor
{
public:
    // What TCPDoor::listen is handed; it matters only behind a proxy.
    static constexpr int32_t kListenWaitMs = 10000;

    FlockControllerDoor(uint32_t port, TcpipUI& ui);

    void clockTick(int32_t elapsedMs) override;
    // Null, so that the socket is closed, when the gate has no place for
    // its address.
    Connection* makeConnection(i4_socket* socket) override;

private:
    TcpipUI& ui_;
};
