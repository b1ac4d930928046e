#include "i4min/net/i4_tcpip_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>

#include "i4min/error/i4_error.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/linux_socket_set.h"

// The record of a thread blocked in a socket call. It lives on that thread's
// stack for the duration of the call, and the socket points at it.
struct i4_socket_wait {
    int wakeFd = -1;  // written by cancel() to wake the blocked poll
};

namespace {

using Clock = std::chrono::steady_clock;

// poll over fds until one is ready, the time runs out or an error other than
// an interrupted call; timeoutMs < 0 waits without limit.
int pollFor(pollfd* fds, nfds_t n, int64_t timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int timeout = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        const int r = ::poll(fds, n, timeout);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// A wake channel for a blocking call; -1 when none could be made (the
// shutdown done by cancel() still ends most blocked calls).
int makeWakeFd()
{
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void closeWakeFd(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

bool isDatagram(int32_t type)
{
    return type != I4_SOCK_STREAM;
}

// Errors come back with their cause; a stream sends each write at once.
// Peers answer a request only when they have it, and the requests are
// small writes that often follow another small one: held back until the
// first is acknowledged (which the other side delays), each would cost a
// round of the peer's delayed acknowledgement.
void setOptions(int fd, int32_t type)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    if (!isDatagram(type))
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

i4_tcpip_sock::i4_tcpip_sock(int32_t type)
    : type_(type)
{
    fd_ = ::socket(AF_INET, (isDatagram(type) ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        creationFailed_ = true;
        return;
    }
    setOptions(fd_, type);
}

i4_tcpip_sock::i4_tcpip_sock(int descriptor, int32_t type)
    : fd_(descriptor), type_(type)
{
    if (fd_ < 0) {
        creationFailed_ = true;
        return;
    }
    setOptions(fd_, type);
    const int flags = ::fcntl(fd_, F_GETFL);
    blocking_.store(flags < 0 || !(flags & O_NONBLOCK));
}

i4_tcpip_sock::~i4_tcpip_sock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool i4_tcpip_sock::beginBlocking(i4_socket_wait& record)
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    if (closed_.load() || fd_ < 0)
        return false;
    waiter_ = &record;
    return true;
}

bool i4_tcpip_sock::endBlocking(i4_socket_wait& record)
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    if (waiter_ == &record)
        waiter_ = nullptr;
    return closed_.load();
}

bool i4_tcpip_sock::hasWaiter()
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    return waiter_ != nullptr;
}

bool i4_tcpip_sock::cancel()
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    if (fd_ < 0 || closed_.load())
        return false;
    closed_.store(true);
    // Ends the connection (the peer sees it closed) and makes every later
    // call fail; the descriptor number stays reserved until the destructor.
    ::shutdown(fd_, SHUT_RDWR);
    if (waiter_ && waiter_->wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(waiter_->wakeFd, &one, sizeof one);
    }
    return true;
}

int64_t i4_tcpip_sock::read(void* buffer, int64_t n)
{
    if (n <= 0 || !buffer)
        return 0;
    peerClosed_ = false;
    if (closed_.load() || fd_ < 0)
        return -1;
    const ssize_t r = ::recv(fd_, buffer, static_cast<size_t>(n), 0);
    if (r > 0)
        return r;
    if (r == 0) {
        peerClosed_ = true;
        return -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}

int64_t i4_tcpip_sock::write(const void* buffer, int64_t n)
{
    if (n <= 0 || !buffer)
        return 0;
    if (closed_.load() || fd_ < 0)
        return -1;
    const ssize_t r = ::send(fd_, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (r > 0)
        return r;
    if (r == 0)
        return -1;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}

bool i4_tcpip_sock::accept(i4_socket** out)
{
    if (!out)
        return false;
    *out = nullptr;
    i4_socket_wait record;
    const bool blocking = blocking_.load();
    record.wakeFd = blocking ? makeWakeFd() : -1;
    if (!beginBlocking(record)) {
        closeWakeFd(record.wakeFd);
        i4_printf("accept canceled\n");
        return false;
    }
    bool ready = true;
    if (blocking) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {record.wakeFd, POLLIN, 0}};
        const int r = pollFor(fds, record.wakeFd >= 0 ? 2 : 1, -1);
        ready = r > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP));
    }
    int fd = -1;
    if (ready && !closed_.load()) {
        do
            fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        while (fd < 0 && errno == EINTR && !closed_.load());
    }
    const bool cancelled = endBlocking(record);
    closeWakeFd(record.wakeFd);
    if (cancelled) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    if (fd < 0)
        return false;
    *out = new i4_tcpip_sock(fd, type_);
    return true;
}

int64_t i4_tcpip_sock::recvFrom(void* buffer, int64_t n, i4_address** sender)
{
    if (sender)
        *sender = nullptr;
    if (!buffer || n < 0)
        return -1;
    if (closed_.load() || fd_ < 0)
        return -1;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t r = ::recvfrom(fd_, buffer, static_cast<size_t>(n), 0,
                                 sender ? reinterpret_cast<sockaddr*>(&sa) : nullptr,
                                 sender ? &len : nullptr);
    if (r > 0 && sender && sa.sin_family == AF_INET)
        *sender = new i4_tcpip_address(sa);
    return r;
}

int64_t i4_tcpip_sock::sendTo(const void* buffer, int64_t n, const i4_address* to)
{
    const auto* dest = dynamic_cast<const i4_tcpip_address*>(to);
    if (!dest || dynamic_cast<const i4_proxy_address*>(to) || !buffer || n < 0)
        return -1;
    if (closed_.load() || fd_ < 0)
        return -1;
    sockaddr_in sa;
    dest->toSockaddr(sa);
    auto once = [&] {
        return ::sendto(fd_, buffer, static_cast<size_t>(n), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    };
    ssize_t r = once();
    // An ICMP error of an earlier datagram is reported by the next send; that
    // report clears it, so the datagram at hand goes out on the second try.
    if (r < 0 && (errno == ECONNREFUSED || errno == EHOSTUNREACH))
        r = once();
    return r;
}

uint32_t i4_tcpip_sock::wait(uint32_t events, int64_t timeoutMs)
{
    i4_socket_wait record;
    record.wakeFd = timeoutMs != 0 ? makeWakeFd() : -1;
    if (!beginBlocking(record)) {
        closeWakeFd(record.wakeFd);
        i4_printf("select canceled\n");
        return 0;
    }
    pollfd fds[2] = {{fd_, i4_events_to_poll(events), 0}, {record.wakeFd, POLLIN, 0}};
    const int r = pollFor(fds, record.wakeFd >= 0 ? 2 : 1, timeoutMs);
    const bool cancelled = endBlocking(record);
    closeWakeFd(record.wakeFd);
    if (cancelled || r <= 0)
        return 0;
    return i4_poll_to_events(fds[0].revents);
}

bool i4_tcpip_sock::connectTo(const i4_address* to, bool waitForIt)
{
    const auto* dest = dynamic_cast<const i4_tcpip_address*>(to);
    if (!dest || dynamic_cast<const i4_proxy_address*>(to) || fd_ < 0 || closed_.load())
        return false;
    sockaddr_in sa;
    dest->toSockaddr(sa);
    const auto* addr = reinterpret_cast<const sockaddr*>(&sa);

    if (!waitForIt) {
        setBlocking(false);
        return ::connect(fd_, addr, sizeof sa) == 0 || errno == EINPROGRESS;
    }

    // A blocking connect that cancel() can end: started without blocking,
    // then waited for together with the wake channel.
    i4_socket_wait record;
    record.wakeFd = makeWakeFd();
    if (!beginBlocking(record)) {
        closeWakeFd(record.wakeFd);
        return false;
    }
    const bool wasBlocking = blocking_.load();
    int nonBlocking = 1;
    ::ioctl(fd_, FIONBIO, &nonBlocking);
    bool ok = ::connect(fd_, addr, sizeof sa) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {record.wakeFd, POLLIN, 0}};
        const int r = pollFor(fds, record.wakeFd >= 0 ? 2 : 1, -1);
        if (r > 0 && fds[0].revents) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    if (wasBlocking) {
        nonBlocking = 0;
        ::ioctl(fd_, FIONBIO, &nonBlocking);
    }
    const bool cancelled = endBlocking(record);
    closeWakeFd(record.wakeFd);
    return ok && !cancelled;
}

bool i4_tcpip_sock::enableOption(int option)
{
    const int on = 1;
    return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, option, &on, sizeof on) == 0;
}

bool i4_tcpip_sock::bindToPort(uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    return fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

i4_tcpip_sock* i4_tcpip_connect(const i4_address* to, int32_t type, bool waitForIt,
                                int32_t socketOption, uint16_t localPort)
{
    auto* sock = new i4_tcpip_sock(type);
    const bool ok = !sock->creationFailed() && (socketOption == 0 || sock->enableOption(socketOption)) &&
                    (localPort == 0 || sock->bindToPort(localPort)) && sock->connectTo(to, waitForIt);
    if (!ok) {
        delete sock;
        return nullptr;
    }
    return sock;
}

void i4_tcpip_sock::addToSet(i4_socket_set* set, uint32_t events)
{
    if (auto* s = dynamic_cast<linux_socket_set*>(set); s && fd_ >= 0)
        s->add(fd_, events);
}

void i4_tcpip_sock::removeFromSet(i4_socket_set* set)
{
    if (auto* s = dynamic_cast<linux_socket_set*>(set); s && fd_ >= 0)
        s->remove(fd_);
}

uint32_t i4_tcpip_sock::readyEvents(i4_socket_set* set, uint32_t mask)
{
    auto* s = dynamic_cast<linux_socket_set*>(set);
    if (!s || fd_ < 0)
        return 0;
    const uint32_t events = s->returned(fd_);
    // A pending error on a datagram socket stays reported until its queue is
    // read, whatever the caller asked for.
    if (isDatagram(type_) && (events & I4_SOCK_ERROR) && !closed_.load())
        drainErrorQueue();
    return events & mask;
}

int i4_tcpip_sock::drainErrorQueue()
{
    if (fd_ < 0)
        return 0;
    constexpr int kMaxRecords = 64;
    int records = 0;
    int failures = 0;
    for (int attempt = 0; attempt < kMaxRecords; attempt++) {
        uint8_t data[64];
        iovec iov{data, sizeof data};
        alignas(cmsghdr) char control[4096];
        sockaddr_in from{};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;  // the queue is empty
            std::perror("recvmsg");
            if (++failures > 1)
                break;  // tried once more; do not spin on a lasting failure
            continue;
        }
        records++;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) {
                const auto* ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
                if (ee->ee_origin == SO_EE_ORIGIN_ICMP) {
                    // The offending address is SO_EE_OFFENDER(ee); the error
                    // itself is all the drain has to take away.
                } else if (ee->ee_origin == SO_EE_ORIGIN_LOCAL) {
                    std::fputs("}}} local error\n", stderr);
                } else {
                    std::fputs("}}} strange error\n", stderr);
                }
            } else {
                std::fputs("}}} unknown message on error queue\n", stderr);
            }
        }
    }
    return records;
}

void i4_tcpip_sock::setBlocking(bool blocking)
{
    if (fd_ < 0)
        return;
    int nonBlocking = blocking ? 0 : 1;
    if (::ioctl(fd_, FIONBIO, &nonBlocking) == 0)
        blocking_.store(blocking);
}

i4_address* i4_tcpip_sock::localAddress()
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        sa.sin_family != AF_INET)
        return new i4_tcpip_address();
    return new i4_tcpip_address(sa);
}

i4_address* i4_tcpip_sock::peerAddress()
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        sa.sin_family != AF_INET)
        return nullptr;
    return new i4_tcpip_address(sa);
}
