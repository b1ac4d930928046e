#pragma once

#include <cstdint>
#include <string>

#include "net/Connection.h"

// A listening TCP socket in the pool. Each pass in which it is readable it
// accepts one peer; a peer that mayAccept() allows and the blacklist does not
// list is wrapped by makeConnection() and added to the pool, any other is
// closed at once. So is every peer while the process's descriptors come
// within its reserve (DescriptorReserve.h): they stay for its files.
class TCPDoor : public ClockedConnection {
public:
    explicit TCPDoor(uint32_t port);

    // Opens the listening socket on the port through theProtocol (only when
    // the door has no socket yet); waitMs matters only behind a proxy. On
    // failure logs "TCPDoor: can't listen on port %d: %s" and answers false.
    bool listen(int32_t waitMs);

    bool doTask() override;
    // A listening socket is only ever waited on for peers (readable).
    uint32_t wantedEvents() const override;
    const char* describe(i4_str& scratch) override;

    virtual bool mayAccept();
    // Wraps an accepted (non-blocking) socket in a connection of the door's
    // kind; the connection owns the socket.
    virtual Connection* makeConnection(i4_socket* socket) = 0;

    // The port asked for.
    uint32_t port() const { return port_; }
    // The port the socket listens on (the system's choice for port 0); 0
    // without socket.
    uint32_t listeningPort() const;

private:
    // Whether an accepted socket may stay; a line (verbose) when the door
    // starts refusing.
    bool descriptorsToSpare();
    std::string describeText();

    uint32_t port_;
    bool refusing_ = false;
};
