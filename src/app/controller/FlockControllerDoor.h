#pragma once
// The admin door: the listening socket of the remote controller. Every
// accepted socket becomes a FlockController reporting to the door's UI, while
// the UI's gate (AdminGate) has a place for one more connection that has not
// logged in, both in all and for the socket's address (each waits at most
// GUIController::kLoginTimeoutMs); beyond, a socket is closed at once, with a
// verbose line when its own address holds its share. The door's clock ticks
// are the gate's clock.
#include "app/controller/AdminGate.h"
#include "net/TCPDoor.h"

class TcpipUI;

class FlockControllerDoor : public TCPDoor
{
public:
    // What TCPDoor::listen is handed; it matters only behind a proxy.
    static constexpr int32_t kListenWaitMs = 10000;

    // Connections not logged in that the door holds at most.
    static constexpr int kMaxPendingLogins = AdminGate::kMaxPlaces;

    FlockControllerDoor(uint32_t port, TcpipUI& ui);

    void clockTick(int32_t elapsedMs) override;
    bool mayAccept() override;
    // Null, so that the socket is closed, when its address holds its share
    // of the places already.
    Connection* makeConnection(i4_socket* socket) override;

private:
    TcpipUI& ui_;
};
