/*
 * Listens on a port and turns the peers that connect into pooled connections. listen must succeed
 * before the pool runs doTask, since a door without a socket queues its own removal. Each pass
 * takes one peer at most, checks spare descriptors, mayAccept and the blacklist in that order, and
 * either hands the socket to makeConnection or closes it.
 */
#include "net/TCPDoor.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_socket.h"
#include "i4min/string/i4_str.h"
#include "net/PersistedBlacklist.h"
#include "net/TheProtocol.h"
#include "net/pool/DescriptorReserve.h"
#include "net/pool/SocketPool.h"

TCPDoor::TCPDoor(uint32_t port) : port_(port) {}

bool TCPDoor::listen(int32_t waitMs)
{
    if (socket_) return true;
    if (!theProtocol) return false;
    i4_socket* socket =
        theProtocol->listen(static_cast<uint16_t>(port_), waitMs, I4_SOCK_STREAM, nullptr);
    if (!socket) {
        // Saved at once, before another call can overwrite errno.
        int error = errno;
        char text[256];
        // This form of strerror_r returns the message, which need not lie in text, so the returned
        // pointer is the one to print.
        const char* reason = strerror_r(error, text, sizeof text);
        uiLog("TCPDoor: can't listen on port %d: %s", int(port_), reason);
        return false;
    }
    // Keeps accept from stalling the pass when the waiting peer has already gone.
    socket->setBlocking(false);
    setSocket(socket);
    return true;
}

uint32_t TCPDoor::listeningPort() const
{
    if (!socket_) return 0;
    std::unique_ptr<i4_address> local(socket_->localAddress());
    return local ? local->port() : 0;
}

const char* TCPDoor::describe(i4_str& scratch)
{
    scratch = "TCPDoor";
    return scratch.c_str();
}

bool TCPDoor::mayAccept()
{
    return true;
}

uint32_t TCPDoor::wantedEvents() const
{
    return I4_SOCK_READABLE | I4_SOCK_ERROR;
}

bool TCPDoor::descriptorsToSpare()
{
    // Asks for 0 more because the accepted socket already counts among the open descriptors.
    const bool room = descriptors::roomForConnections(0);
    // refusing_ holds the previous answer, so a run of refusals prints one line and a new run
    // prints again.
    if (!room && !refusing_)
        uiPrintVerbose("%s: connections refused, the descriptors left are kept for files", describeText().c_str());
    refusing_ = !room;
    return room;
}

std::string TCPDoor::describeText()
{
    i4_str scratch;
    return describe(scratch);
}

bool TCPDoor::doTask()
{
    if (!socket_) {
        uiLog("TCPDoor: socket NULL");
        queueRemoval();
        return false;
    }
    int events = readyEvents(I4_SOCK_READABLE | I4_SOCK_ERROR);
    if (events & I4_SOCK_ERROR) {
        queueRemoval();
        return false;
    }
    if (!(events & I4_SOCK_READABLE)) return false;

    try {
        i4_socket* accepted = nullptr;
        if (!socket_->accept(&accepted) || !accepted) return false;
        // Owned from here on, so an exception or an early exit still frees the socket.
        std::unique_ptr<i4_socket> socket(accepted);
        std::unique_ptr<i4_address> peer(socket->peerAddress());
        // The peer is accepted even when there is no room; left in the queue, it would keep the
        // door readable on every pass.
        if (!descriptorsToSpare()) {
            // The descriptor the peer took goes back at once.
        } else if (mayAccept() && peer && theBlacklist.isAllowed(peer.get())) {
            socket->setBlocking(false);
            Connection* connection = makeConnection(socket.get());
            // On null the socket was not taken over and is closed below.
            if (connection) {
                socket.release();  // the connection owns it now
                if (pool_) pool_->addConnection(connection);
            }
        }
        // Empty after release, so this reaches refused peers alone.
        if (socket) socket->cancel();  // refused: closed at once
        return true;
    } catch (const i4_err&) {
        return false;
    }
}
