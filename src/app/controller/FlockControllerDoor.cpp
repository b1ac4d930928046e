#include "app/controller/FlockControllerDoor.h"

#include "app/controller/GUIController.h"

FlockControllerDoor::FlockControllerDoor(uint32_t port, TcpipUI& ui) : TCPDoor(port), ui_(ui) {}

Connection* FlockControllerDoor::makeConnection(i4_socket* socket)
{
    return new FlockController(socket, ui_);
}
