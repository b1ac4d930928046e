#pragma once

#include <cstdint>

#include "i4min/file/i4_file.h"

class i4_address;
class i4_socket_set;

// Socket event bits, used by every wait and set operation.
enum : uint32_t {
    I4_SOCK_READABLE = 1,
    I4_SOCK_WRITABLE = 2,
    I4_SOCK_ERROR = 4,
    I4_SOCK_ALL = 7,
};

// Socket types: 1 is a stream (TCP) socket, any other value a datagram (UDP)
// socket.
enum : int32_t {
    I4_SOCK_STREAM = 1,
    I4_SOCK_DATAGRAM = 2,
};

// A set of sockets waited on together (one poll over all of them).
class i4_socket_set {
public:
    virtual ~i4_socket_set() = default;
    // Waits up to timeoutMs (negative: no limit) for any socket of the set;
    // returns the number of ready sockets, 0 on time-out or for an empty set,
    // negative on error.
    virtual int wait(int64_t timeoutMs) = 0;
    // Ends a wait in progress, or else the next one, at once (it answers 0
    // unless a socket is ready too); any thread. None by default.
    virtual void wake() {}
};

// A socket is a stream: read and write move bytes without blocking once the
// socket is non-blocking. seek, size and tell answer 0.
//
// read/write results: the byte count; 0 when the call would block; -1 on an
// error and when the peer has closed (a read of 0 bytes).
class i4_socket : public i4_file {
public:
    ~i4_socket() override = default;

    int64_t seek(int64_t) override { return 0; }
    int64_t size() override { return 0; }
    int64_t tell() override { return 0; }

    // Accepts one pending connection (a blocking socket waits for one, and
    // the wait can be cancelled); on success *out is a new blocking socket of
    // the listening socket's type.
    virtual bool accept(i4_socket** out) = 0;
    // One datagram of at most n bytes (a longer one is cut). With sender
    // given and bytes received, *sender is a new address of the sender
    // (the caller deletes it). Returns the byte count, or the system's
    // negative result.
    virtual int64_t recvFrom(void* buffer, int64_t n, i4_address** sender) = 0;
    // One datagram to the address; returns the system's result (bytes sent or
    // negative).
    virtual int64_t sendTo(const void* buffer, int64_t n, const i4_address* to) = 0;
    // Waits up to timeoutMs (negative: no limit) for the events on this
    // socket; returns the event bits that hold (the error bit even when not
    // asked for), 0 on time-out or when the wait was cancelled. A cancelled
    // socket prints "select canceled\n" and returns 0 at once.
    virtual uint32_t wait(uint32_t events, int64_t timeoutMs) = 0;
    virtual void addToSet(i4_socket_set* set, uint32_t events) = 0;
    virtual void removeFromSet(i4_socket_set* set) = 0;
    // The events this socket reported in the set's last wait, masked; 0 when
    // it was not in that wait.
    virtual uint32_t readyEvents(i4_socket_set* set, uint32_t mask) = 0;
    // Closes the socket, from any thread; a thread blocked in it is woken and
    // its call fails. True when this call closed it, false when it was closed
    // already or has no descriptor.
    virtual bool cancel() = 0;
    virtual void setBlocking(bool blocking) = 0;
    // Whether the last read that answered -1 met the peer's orderly close
    // (the end of the stream) rather than an error.
    virtual bool peerClosed() const { return false; }
    // New address objects (the caller deletes them). localAddress gives
    // 0.0.0.0:0 when the socket's name is not known; peerAddress gives null
    // for an unconnected socket.
    virtual i4_address* localAddress() = 0;
    virtual i4_address* peerAddress() = 0;
};
