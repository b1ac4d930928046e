#include "app/controller/FlockControllerDoor.h"

#include "app/controller/GUIController.h"
#include "app/controller/TcpipUI.h"

FlockControllerDoor::FlockControllerDoor(uint32_t port, TcpipUI& ui) : TCPDoor(port), ui_(ui) {}

bool FlockControllerDoor::mayAccept()
{
    return ui_.pendingLogins() < kMaxPendingLogins;
}

Connection* FlockControllerDoor::makeConnection(i4_socket* socket)
{
    return new FlockController(socket, ui_);
}
