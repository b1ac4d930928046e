/*
 * Runs the opening handshake with a SOCKS4, SOCKS5 or HTTP proxy as a state machine, after which
 * the socket reads and writes like a plain one. i4_proxy_connect and i4_proxy_listen open a
 * connection to the proxy and wrap it in an i4_proxy_sock with the proxy type's first state.
 * wait(), waitForBind() and takeOver() then call drive(), which runs state after state through
 * runState(). Replies collect in reply_ with fill_ as their count, so a handshake can pause
 * between calls; fill_ has to be 0 again before the next reply begins.
 */
#include "i4min/net/i4_proxy_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "i4min/net/i4_address.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_proxy_wire.h"

namespace wire = i4_proxy_wire;

// The time limit of one call: unlimited, a number of milliseconds from the
// call's start, or none at all (take only the steps that are ready at once).
class i4_proxy_sock::deadline {
public:
    // One object serves all steps of a call, so time spent in one is missing for the next: of 1000
    // ms with 300 spent, left() gives 700.
    explicit deadline(int64_t timeoutMs)
        : timeoutMs_(timeoutMs), start_(std::chrono::steady_clock::now())
    {
    }
    bool pollOnly() const { return timeoutMs_ == 0; }
    // Milliseconds left: -1 without limit, else 0 or more.
    int64_t left() const
    {
        if (timeoutMs_ < 0)
            return -1;
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start_)
                               .count();
        // Clamped at 0, because a negative result would mean no limit.
        return spent >= timeoutMs_ ? 0 : timeoutMs_ - spent;
    }

private:
    int64_t timeoutMs_;
    std::chrono::steady_clock::time_point start_;
};

namespace {

// The descriptor of the plain socket, duplicated for the proxy socket to own.
int duplicate(const i4_tcpip_sock* plain)
{
    if (!plain || plain->descriptor() < 0)
        return -1;
    // The copy refers to the same connection, so closing the original descriptor leaves it open.
    // CLOEXEC keeps the copy out of programs started by exec.
    return ::fcntl(plain->descriptor(), F_DUPFD_CLOEXEC, 0);
}

// The destination's host name (empty for a plain address), dotted text and
// four octets.
struct target {
    i4_str name;
    i4_str dotted;
    uint8_t ip[4] = {0, 0, 0, 0};
    uint16_t port = 0;
};

target describe(const i4_address* destination)
{
    target t;
    t.dotted = "0.0.0.0";
    if (const auto* a = dynamic_cast<const i4_tcpip_address*>(destination)) {
        t.name = a->hostName();
        t.dotted = a->text();
        for (int i = 0; i < 4; i++)
            t.ip[i] = a->octet(i);
        t.port = a->port();
    }
    return t;
}

bool isEndState(int state)
{
    return state == i4_proxy_sock::BOUND || state == i4_proxy_sock::FAILED ||
           state == i4_proxy_sock::CONNECTED;
}

// In these states the proxy has granted the bind and its second reply, about the peer that
// connects, is still due.
bool isBindWait(int state)
{
    return state == i4_proxy_sock::SOCKS4_BIND_REPLY || state == i4_proxy_sock::SOCKS5_BIND_REPLY;
}

}  // namespace

i4_proxy_sock::i4_proxy_sock(i4_protocol* protocol, i4_tcpip_sock* plain, int initialState,
                             bool bind, const i4_address* destination)
    : i4_tcpip_sock(duplicate(plain), I4_SOCK_STREAM), bind_(bind)
{
    // The constructor owns plain; its descriptor was already duplicated in the base initialiser,
    // so it can go now.
    delete plain;
    destination_.reset(destination ? destination->clone() : new i4_tcpip_address());
    if (protocol) {
        // A copy taken under the protocol's lock, so a later setProxy does not affect a handshake
        // under way.
        const i4_proxy_record record = protocol->proxy();
        user_ = record.user;
        password_ = record.password;
    }
    state_ = creationFailed() ? FAILED : initialState;
    // Fields too long for their requests are refused before anything is sent.
    const bool usesCredentials = initialState == HTTP_SEND || initialState == SOCKS5_GREET;
    if (describe(destination_.get()).name.length() > int64_t(wire::MAX_FIELD) ||
        (usesCredentials && (user_.length() > int64_t(wire::MAX_FIELD) ||
                             password_.length() > int64_t(wire::MAX_FIELD))))
        state_ = FAILED;
}

i4_proxy_sock::~i4_proxy_sock() = default;

// Until the handshake is over this returns 0 without touching the connection, because the bytes
// arriving then are proxy replies meant for receive().
int64_t i4_proxy_sock::read(void* buffer, int64_t n)
{
    return state_ == CONNECTED ? i4_tcpip_sock::read(buffer, n) : 0;
}

// Data sent early would land among the handshake messages, so nothing is written before CONNECTED.
int64_t i4_proxy_sock::write(const void* buffer, int64_t n)
{
    return state_ == CONNECTED ? i4_tcpip_sock::write(buffer, n) : 0;
}

uint32_t i4_proxy_sock::wait(uint32_t events, int64_t timeoutMs)
{
    const deadline limit(timeoutMs);
    // Tells a handshake completed by this call from one completed earlier; the first reports
    // writable at once, without another poll.
    const int before = state_;
    drive(limit, false);
    switch (state_) {
    case FAILED:
        return I4_SOCK_ERROR;
    case BOUND:
        // A peer waiting to be taken over shows as readable, the way a listening socket reports a
        // pending connection.
        return events & I4_SOCK_READABLE;
    case CONNECTED:
        if (before != CONNECTED && (events & I4_SOCK_WRITABLE))
            return I4_SOCK_WRITABLE;
        // Gets only the time the handshake left over, so the whole call keeps to timeoutMs.
        return i4_tcpip_sock::wait(events, limit.left());
    default:
        // Reached only when a poll (timeout 0) found the handshake still under way; a timed call
        // that runs out ends in FAILED.
        return 0;
    }
}

bool i4_proxy_sock::cancel()
{
    return givenAway_ ? false : i4_tcpip_sock::cancel();
}

bool i4_proxy_sock::waitForBind(int64_t timeoutMs)
{
    if (!bind_)
        return false;
    // Zero means no limit here, unlike in wait(), where it means a poll.
    drive(deadline(timeoutMs > 0 ? timeoutMs : -1), true);
    return isBindWait(state_) || state_ == BOUND;
}

bool i4_proxy_sock::takeOver(i4_socket** out, i4_address** address)
{
    // Both outputs are cleared first, so each failing return leaves them null.
    if (out)
        *out = nullptr;
    if (address)
        *address = nullptr;
    if (!out || !bind_)
        return false;
    // Waits without limit until the second reply arrives or the handshake fails.
    drive(deadline(-1), false);
    if (state_ != BOUND)
        return false;
    const int fd = ::fcntl(descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        state_ = FAILED;
        return false;
    }
    // This socket's descriptor no longer reaches the connection: a later
    // cancel or poll on it cannot disturb the new owner.
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // dup3 closes the old descriptor and reuses its number in one step, so this object still has a
    // descriptor of its own to close.
    if (nothing >= 0) {
        ::dup3(nothing, descriptor(), O_CLOEXEC);
        ::close(nothing);
    }
    givenAway_ = true;
    auto* sock = new i4_tcpip_sock(fd, I4_SOCK_STREAM);
    // i4_proxy_listen opened the connection without waiting; the new owner gets a blocking socket.
    sock->setBlocking(true);
    *out = sock;
    // By now granted() has stored the address from the second reply in destination_.
    if (address)
        *address = destination();
    // Ends the use of this object: read and write return 0, wait reports an error and a second
    // takeOver returns false.
    state_ = FAILED;
    return true;
}

i4_address* i4_proxy_sock::destination() const
{
    return destination_ ? destination_->clone() : nullptr;
}

void i4_proxy_sock::drive(const deadline& limit, bool stopWhenBound)
{
    // A step that is DONE has set the next state itself, so the loop only looks at state_. With
    // stopWhenBound it halts after the first grant and leaves the second reply to a later call.
    while (!isEndState(state_) && !(stopWhenBound && isBindWait(state_))) {
        const step s = runState(limit);
        if (s == step::FAILED) {
            state_ = FAILED;
            fill_ = 0;
        }
        if (s == step::NOT_READY)
            return;
    }
}

// Performs the one exchange that belongs to state_. NOT_READY generally leaves state_ and fill_ as
// they were, so the next call enters the same case again: a request is built anew, a reply
// continues at fill_.
i4_proxy_sock::step i4_proxy_sock::runState(const deadline& limit)
{
    const target to = describe(destination_.get());
    // Points into to, which lives until the function returns; null means the destination has no
    // host name.
    const char* name = to.name.isEmpty() ? nullptr : to.name.c_str();
    std::string message;
    step s = step::FAILED;

    switch (state_) {
    case HTTP_SEND:
        if (bind_ || !wire::httpConnect(name ? name : to.dotted.c_str(), to.port, user_.c_str(),
                                        password_.c_str(), message))
            return step::FAILED;
        s = sendThen(message, limit, HTTP_REPLY);
        // The request was built from the user name and password, so its bytes are overwritten
        // after the send, whatever the result.
        std::fill(message.begin(), message.end(), '\0');
        return s;

    case HTTP_REPLY:
        s = receiveHttpReply(limit);
        if (s != step::DONE)
            return s;
        // Other statuses count as a refusal, 2xx ones such as 204 included.
        if (wire::httpReplyStatus(reinterpret_cast<const char*>(reply_), fill_) != 200)
            return step::FAILED;
        state_ = CONNECTED;
        return step::DONE;

    case SOCKS4_SEND:
        if (!wire::socks4Request(bind_, bind_ ? localPort_ : to.port, to.ip, name, message))
            return step::FAILED;
        return sendThen(message, limit, SOCKS4_REPLY);

    case SOCKS4_REPLY:
    case SOCKS4_BIND_REPLY:
        // Both replies of a bind have the same 8-byte form; granted() tells them apart by state_.
        return receiveGrant(8, limit, wire::socks4Reply, SOCKS4_BIND_REPLY);

    case SOCKS5_GREET:
        return sendThen(wire::socks5Greeting(), limit, SOCKS5_METHOD);

    case SOCKS5_METHOD: {
        s = receive(2, limit);
        if (s != step::DONE)
            return s;
        const int method = wire::socks5Method(reply_);
        // These two bytes are used up; the next reply has to start at the front of reply_.
        fill_ = 0;
        // Method 0 needs no authentication, so the credentials exchange is skipped.
        if (method == 0) {
            state_ = SOCKS5_SEND;
            return step::DONE;
        }
        // Method 2 is user name and password; other answers end the handshake.
        if (method != 2 || !wire::socks5Credentials(user_.c_str(), password_.c_str(), message))
            return step::FAILED;
        s = sendThen(message, limit, SOCKS5_AUTH_REPLY);
        std::fill(message.begin(), message.end(), '\0');
        if (s == step::NOT_READY)
            return step::FAILED;  // the method answer cannot be read again
        return s;
    }

    case SOCKS5_AUTH_REPLY:
        s = receive(2, limit);
        if (s != step::DONE)
            return s;
        if (!wire::socks5AuthGranted(reply_))
            return step::FAILED;
        fill_ = 0;
        state_ = SOCKS5_SEND;
        return step::DONE;

    case SOCKS5_SEND:
        if (!wire::socks5Request(bind_, name, to.ip, to.port, message))
            return step::FAILED;
        return sendThen(message, limit, SOCKS5_REPLY);

    case SOCKS5_REPLY:
    case SOCKS5_BIND_REPLY:
        // wire::SOCKS5_REPLY is the number of bytes to read, not the state of the same name.
        return receiveGrant(wire::SOCKS5_REPLY, limit, wire::socks5Reply, SOCKS5_BIND_REPLY);

    default:
        return step::FAILED;  // there is no state 1, nor any above 14
    }
}

// Moves to next only once the message is out. NOT_READY comes from the wait before the send, so
// nothing has gone out then and the message can be sent afresh.
i4_proxy_sock::step i4_proxy_sock::sendThen(const std::string& message, const deadline& limit,
                                             int next)
{
    const step s = sendMessage(message, limit);
    if (s == step::DONE) {
        fill_ = 0;
        state_ = next;
    }
    return s;
}

// Shared by both SOCKS versions: count and parse carry what differs between their replies.
i4_proxy_sock::step i4_proxy_sock::receiveGrant(size_t count, const deadline& limit,
                                                socksReplyParser parse, int bindState)
{
    const step s = receive(count, limit);
    if (s != step::DONE)
        return s;
    uint16_t port = 0;
    uint8_t ip[4];
    if (!parse(reply_, port, ip))
        return step::FAILED;
    return granted(port, ip, bindState);
}

i4_proxy_sock::step i4_proxy_sock::granted(uint16_t port, const uint8_t ip[4], int bindState)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // The octets are already in network order and are copied as they stand; only the port needs
    // htons.
    std::memcpy(&sa.sin_addr.s_addr, ip, 4);
    const target old = describe(destination_.get());
    // The address from the reply replaces the destination but the host name is kept. During a
    // bind, destination() therefore gives the first grant's address, then the second's.
    destination_.reset(new i4_tcpip_address(sa, old.name.isEmpty() ? nullptr : old.name.c_str()));
    fill_ = 0;
    // One grant completes a connect. A bind takes two: the first leads from SOCKS4_REPLY to
    // SOCKS4_BIND_REPLY, the second, read in that state, to BOUND.
    if (!bind_)
        state_ = CONNECTED;
    else if (state_ == bindState)
        state_ = BOUND;
    else
        state_ = bindState;
    return step::DONE;
}

i4_proxy_sock::step i4_proxy_sock::ready(uint32_t events, const deadline& limit)
{
    const uint32_t got = i4_tcpip_sock::wait(events | I4_SOCK_ERROR, limit.left());
    // Tested before the wanted events, so an error wins when both are reported.
    if (got & I4_SOCK_ERROR)
        return step::FAILED;
    if (got & events)
        return step::DONE;
    // A poll may be repeated later, but a timed call that runs out fails the handshake for good.
    return limit.pollOnly() ? step::NOT_READY : step::FAILED;
}

i4_proxy_sock::step i4_proxy_sock::sendMessage(const std::string& message, const deadline& limit)
{
    const step s = ready(I4_SOCK_WRITABLE, limit);
    if (s != step::DONE)
        return s;
    // The message has to go out in one piece: a short count is a failure, since no position within
    // it is kept. MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE.
    const ssize_t sent = ::send(descriptor(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent == static_cast<ssize_t>(message.size()) ? step::DONE : step::FAILED;
}

// got is the result of a recv that brought nothing: 0 means the proxy closed the connection,
// otherwise errno tells whether waiting can help. Call it directly after recv, before something
// else changes errno.
i4_proxy_sock::step i4_proxy_sock::awaitReadable(int64_t got, const deadline& limit)
{
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return step::FAILED;
    return ready(I4_SOCK_READABLE, limit);
}

// Fills reply_ up to count bytes and never asks for more, so what follows stays in the socket.
// fill_ outlasts NOT_READY: with 3 of 8 bytes here, the next call asks for 5.
i4_proxy_sock::step i4_proxy_sock::receive(size_t count, const deadline& limit)
{
    while (fill_ < count) {
        const ssize_t got = ::recv(descriptor(), reply_ + fill_, count - fill_, MSG_DONTWAIT);
        if (got > 0) {
            fill_ += static_cast<size_t>(got);
            continue;
        }
        const step s = awaitReadable(got, limit);
        if (s != step::DONE)
            return s;
    }
    return step::DONE;
}

i4_proxy_sock::step i4_proxy_sock::receiveHttpReply(const deadline& limit)
{
    // One byte at a time: what follows the header belongs to the tunnel.
    for (;;) {
        // Ends a reply whose header does not finish within the limit. It also bounds the
        // terminating zero below, which lands at index MAX_HTTP_REPLY at most.
        if (fill_ >= wire::MAX_HTTP_REPLY)
            return step::FAILED;
        const ssize_t got = ::recv(descriptor(), reply_ + fill_, 1, MSG_DONTWAIT);
        if (got == 1) {
            fill_++;
            reply_[fill_] = 0;
            if (wire::httpReplyEnd(reinterpret_cast<const char*>(reply_), fill_) > 0)
                return step::DONE;
            continue;
        }
        const step s = awaitReadable(got, limit);
        if (s != step::DONE)
            return s;
    }
}

// ---- the protocol's connect and listen through a proxy ---------------------

namespace {

// The proxy's address, resolved once and kept in the record.
const i4_address* proxyAddress(i4_proxy_record& record)
{
    if (!record.resolved) {
        // Checked before the cast to 16 bits, which would turn 65536 into 0 and 65616 into 80.
        if (record.port == 0 || record.port > 65535)
            return nullptr;
        std::unique_ptr<i4_address> address(i4_resolve_name(record.host.c_str()));
        if (!address)
            return nullptr;
        address->setPort(static_cast<uint16_t>(record.port));
        record.resolved = std::move(address);
    }
    // The record keeps ownership; the pointer is valid until the record is replaced, which the
    // protocol's lock prevents during connect and listen.
    return record.resolved.get();
}

int firstState(uint32_t proxyType)
{
    switch (proxyType) {
    case I4_PROXY_SOCKS4:
        return i4_proxy_sock::SOCKS4_SEND;
    case I4_PROXY_SOCKS5:
        return i4_proxy_sock::SOCKS5_GREET;
    case I4_PROXY_HTTP:
        return i4_proxy_sock::HTTP_SEND;
    default:
        // Stands for no proxy or an unknown type; both callers refuse a negative state.
        return -1;
    }
}

}  // namespace

i4_socket* i4_proxy_connect(i4_protocol* protocol, i4_proxy_record& record, const i4_address* to,
                            int32_t type, bool waitFlag, int32_t socketOption, uint16_t localPort)
{
    // A tunnel carries a byte stream only.
    const int state = firstState(record.type);
    if (!to || state < 0 || type != I4_SOCK_STREAM)
        return nullptr;
    const i4_address* proxy = proxyAddress(record);
    if (!proxy)
        return nullptr;
    i4_tcpip_sock* plain = i4_tcpip_connect(proxy, I4_SOCK_STREAM, waitFlag, socketOption, localPort);
    if (!plain)
        return nullptr;
    // The new socket takes ownership of plain, so it is not deleted here.
    auto* sock = new i4_proxy_sock(protocol, plain, state, false, to);
    // Without waitFlag the handshake has not begun when the socket is returned; the caller's later
    // wait() calls carry it on.
    if (waitFlag) {
        sock->wait(I4_SOCK_WRITABLE, I4_PROXY_HANDSHAKE_MS);
        if (sock->handshakeState() != i4_proxy_sock::CONNECTED) {
            delete sock;
            return nullptr;
        }
    }
    return sock;
}

i4_socket* i4_proxy_listen(i4_protocol* protocol, i4_proxy_record& record, uint16_t /*port*/,
                           int64_t waitMs, int32_t type, const i4_address* expectedPeer)
{
    // The proxy chooses the port it listens on; HTTP proxies cannot listen.
    const int state = firstState(record.type);
    if (state < 0 || record.type == I4_PROXY_HTTP || type != I4_SOCK_STREAM)
        return nullptr;
    const i4_address* proxy = proxyAddress(record);
    if (!proxy)
        return nullptr;
    // Opened without waiting, so that waitMs covers reaching the proxy as well as its first grant.
    i4_tcpip_sock* plain = i4_tcpip_connect(proxy, I4_SOCK_STREAM, false, 0, 0);
    if (!plain)
        return nullptr;
    auto* sock = new i4_proxy_sock(protocol, plain, state, true, expectedPeer);
    // Success means the proxy has granted the bind, not that a peer has connected; takeOver()
    // waits for that.
    if (!sock->waitForBind(waitMs)) {
        delete sock;
        return nullptr;
    }
    return sock;
}
