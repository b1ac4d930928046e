#pragma once

#include <atomic>
#include <cstdint>

#include "i4min/net/i4_socket.h"
#include "i4min/threads/i4_threads.h"

struct i4_socket_wait;

// An IPv4 socket (TCP for type 1, UDP otherwise).
//
// Blocking calls (wait, a blocking accept, the blocking connect of the
// protocol) can be cancelled from another thread: cancel() marks the socket
// closed, shuts it down and wakes the blocked thread, whose call then fails.
// The descriptor itself is released by the destructor, so its number is never
// reused while the object still exists.
//
// Every socket has IP_RECVERR set, so a UDP socket queues ICMP errors; a
// readyEvents that reports the error bit on a UDP socket drains that queue
// first (drainErrorQueue).
class i4_tcpip_sock : public i4_socket {
public:
    // A new socket of the type; creationFailed() tells whether the system
    // refused it.
    explicit i4_tcpip_sock(int32_t type);
    // Takes over an open descriptor.
    i4_tcpip_sock(int descriptor, int32_t type);
    ~i4_tcpip_sock() override;

    i4_tcpip_sock(const i4_tcpip_sock&) = delete;
    i4_tcpip_sock& operator=(const i4_tcpip_sock&) = delete;

    int64_t read(void* buffer, int64_t n) override;
    int64_t write(const void* buffer, int64_t n) override;

    bool accept(i4_socket** out) override;
    int64_t recvFrom(void* buffer, int64_t n, i4_address** sender) override;
    // A send refused by an error left over from an earlier datagram
    // (connection refused, host unreachable) is tried once more.
    int64_t sendTo(const void* buffer, int64_t n, const i4_address* to) override;
    uint32_t wait(uint32_t events, int64_t timeoutMs) override;
    void addToSet(i4_socket_set* set, uint32_t events) override;
    void removeFromSet(i4_socket_set* set) override;
    uint32_t readyEvents(i4_socket_set* set, uint32_t mask) override;
    bool cancel() override;
    void setBlocking(bool blocking) override;
    bool peerClosed() const override { return peerClosed_; }
    i4_address* localAddress() override;
    i4_address* peerAddress() override;

    // Starts (non-blocking) or completes (blocking, cancellable) a connect to
    // the address; false when it failed. Used by the protocol.
    bool connectTo(const i4_address* to, bool waitForIt);
    // Sets the socket-level option (such as SO_REUSEADDR) to 1; false when
    // the system refuses.
    bool enableOption(int option);
    // Binds the socket to the port on all interfaces; false when it fails.
    bool bindToPort(uint16_t port);

    // Reads the socket's error queue: at most 64 records a call, stopping as
    // soon as it is empty; a failing read other than "empty" is reported on
    // the standard error stream and tried once more. Returns the number of
    // records read.
    int drainErrorQueue();

    // True while a thread is blocked in this socket.
    bool hasWaiter();

    int descriptor() const { return fd_; }
    int32_t type() const { return type_; }
    bool creationFailed() const { return creationFailed_; }
    bool isClosed() const { return closed_.load(); }
    bool isBlocking() const { return blocking_.load(); }

private:
    // Registers the calling thread as blocked in this socket; false (nothing
    // registered) when the socket is closed already.
    bool beginBlocking(i4_socket_wait& record);
    // Unregisters; true when the socket was cancelled meanwhile.
    bool endBlocking(i4_socket_wait& record);

    i4_recursive_lock lock_;
    int fd_ = -1;
    std::atomic<bool> closed_{false};
    bool peerClosed_ = false;  // the last failed read met the end of the stream
    i4_socket_wait* waiter_ = nullptr;
    int32_t type_ = I4_SOCK_STREAM;
    bool creationFailed_ = false;
    std::atomic<bool> blocking_{true};
};

// A new socket of the type that connects to the address (waitForIt: the
// connect completes first, else it is only started), after setting the
// socket-level option socketOption to 1 when it is non-zero and binding to
// localPort when that is non-zero. Null on any failure.
i4_tcpip_sock* i4_tcpip_connect(const i4_address* to, int32_t type, bool waitForIt,
                                int32_t socketOption, uint16_t localPort);
