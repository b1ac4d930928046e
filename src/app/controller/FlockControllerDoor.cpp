/*
 * Decides for each accepted socket whether it may become a controller connection. The tests run
 * from the address's share of places, through the wait after wrong logins, to a full door, so a
 * connection that is turned away never displaces one already waiting.
 */
#include "app/controller/FlockControllerDoor.h"

#include "app/controller/GUIController.h"
#include "app/controller/TcpipUI.h"
#include "core/ui/AppUI.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_socket.h"
#include "i4min/string/i4_str.h"
#include "net/IPv4.h"

#include <memory>

FlockControllerDoor::FlockControllerDoor(uint32_t port, TcpipUI& ui) : TCPDoor(port), ui_(ui) {}

void FlockControllerDoor::clockTick(int32_t elapsedMs)
{
    TCPDoor::clockTick(elapsedMs);
    ui_.gate().advance(elapsedMs);
}

Connection* FlockControllerDoor::makeConnection(i4_socket* socket)
{
    std::unique_ptr<i4_address> peer(socket->peerAddress());
    const uint32_t ip = socketPeerAddress(peer.get());
    AdminGate& gate = ui_.gate();
    if (!gate.hasShareFor(ip)) {
        i4_str text;
        uiPrintVerbose("Controller connection from %s closed: that address already holds %d connections waiting for "
                       "their login\n",
                       ipToText(ip, text), gate.placesOf(ip));
        return nullptr;
    }
    if (GUIController::mustWait(ui_, ip, "connection")) return nullptr;
    if (gate.full()) {
        GUIController* oldest = ui_.oldestWaitingLogin();
        if (!oldest) return nullptr;
        // giveWay returns the place before it comes back, so the place is free when the new
        // connection's constructor takes one.
        oldest->giveWay();
    }
    return new FlockController(socket, ui_);
}
