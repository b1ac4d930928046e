#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "i4min/net/i4_tcpip_sock.h"
#include "i4min/string/i4_str.h"

class i4_address;
class i4_protocol;
struct i4_proxy_record;

// A stream socket connected to a proxy, which performs the proxy's handshake
// toward the real destination inside wait() and behaves as a plain socket
// once the tunnel stands.
//
// The handshake is a chain of states; each sends one message or reads one
// reply, waiting for the readiness it needs. A wait that runs out, a short
// send, a closed connection or a reply that fails its check ends in FAILED.
// With the bind flag the proxy is asked to listen (SOCKS BIND): its first
// reply gives the address it listens on (destination()), its second the peer
// that connected, after which takeOver() hands the connection on.
class i4_proxy_sock : public i4_tcpip_sock {
public:
    enum state : int {
        HTTP_SEND = 0,           // HTTP: send the CONNECT request
        HTTP_REPLY = 2,          // HTTP: read the reply header
        SOCKS4_SEND = 3,         // SOCKS4: send the request
        SOCKS4_REPLY = 4,        // SOCKS4: read the reply
        SOCKS4_BIND_REPLY = 5,   // SOCKS4: read the second reply of a BIND
        SOCKS5_GREET = 6,        // SOCKS5: send the greeting
        SOCKS5_METHOD = 7,       // SOCKS5: read the chosen method
        SOCKS5_AUTH_REPLY = 8,   // SOCKS5: read the user/password reply
        SOCKS5_SEND = 9,         // SOCKS5: send the request
        SOCKS5_REPLY = 10,       // SOCKS5: read the reply
        SOCKS5_BIND_REPLY = 11,  // SOCKS5: read the second reply of a BIND
        BOUND = 12,              // a BIND was answered: take the socket over
        FAILED = 13,
        CONNECTED = 14,          // the tunnel stands
    };

    // Takes over the plain socket (which is deleted) connected or connecting
    // to the proxy. The protocol's proxy record gives the user name and
    // password; destination (may be null: 0.0.0.0 port 0) is cloned. A host
    // name, user name or password of more than 255 bytes fails the handshake
    // before anything is sent.
    i4_proxy_sock(i4_protocol* protocol, i4_tcpip_sock* plain, int initialState, bool bind,
                  const i4_address* destination);
    ~i4_proxy_sock() override;

    // Plain reads and writes once CONNECTED; 0 in every other state.
    int64_t read(void* buffer, int64_t n) override;
    int64_t write(const void* buffer, int64_t n) override;

    // Drives the handshake, then waits like a plain socket with the time
    // left. The time-out covers the whole call: negative waits without limit;
    // 0 takes only the steps that are ready at once and returns 0 when the
    // proxy has not answered yet, without failing. Returns the writable bit
    // (when asked) on the call that completes a CONNECT, the error bit once
    // FAILED, the readable bit (when asked) once BOUND, and 0 when the time
    // ran out in a state that may still go on.
    uint32_t wait(uint32_t events, int64_t timeoutMs) override;
    // A socket given away by takeOver is not closed by a later cancel().
    bool cancel() override;

    // Drives a BIND's handshake without time limit until BOUND or FAILED.
    // When BOUND, *out is a new blocking stream socket over the connection
    // and *address a clone of the peer's address as the proxy gave it; this
    // socket ends FAILED. False when the BIND failed (or this is not one).
    bool takeOver(i4_socket** out, i4_address** address);
    // Drives the handshake up to the proxy's first answer to a BIND, within
    // timeoutMs (not positive: no limit); true when the proxy now listens.
    bool waitForBind(int64_t timeoutMs);

    // A clone of the destination (as filled from the proxy's replies), or
    // null.
    i4_address* destination() const;
    int handshakeState() const { return state_; }

private:
    enum class step { DONE, NOT_READY, FAILED };
    class deadline;

    // Runs the handshake until it ends (stopWhenBound: also when a BIND waits
    // for its peer) or, for lack of time or readiness, cannot go on.
    void drive(const deadline& limit, bool stopWhenBound);
    step runState(const deadline& limit);
    step sendMessage(const std::string& message, const deadline& limit);
    // Sends the message; once it is sent, empties the reply buffer and moves
    // to state next.
    step sendThen(const std::string& message, const deadline& limit, int next);
    // Fills the reply buffer up to count bytes.
    step receive(size_t count, const deadline& limit);
    step receiveHttpReply(const deadline& limit);
    // Waits for the events; DONE when they hold.
    step ready(uint32_t events, const deadline& limit);
    // After a recv that brought nothing (got 0 or -1): FAILED when the
    // connection closed or broke, else waits until there is more to read.
    step awaitReadable(int64_t got, const deadline& limit);
    // Reads a SOCKS reply of count bytes, the proxy's port and IPv4 address
    // taken from it; a reply that grants nothing fails.
    using socksReplyParser = bool (*)(const uint8_t* reply, uint16_t& port, uint8_t ip[4]);
    step receiveGrant(size_t count, const deadline& limit, socksReplyParser parse, int bindState);
    // The next state after a granted SOCKS reply.
    step granted(uint16_t port, const uint8_t ip[4], int bindState);

    uint8_t reply_[1024] = {};
    size_t fill_ = 0;
    bool bind_ = false;
    std::unique_ptr<i4_address> destination_;
    i4_str user_;
    i4_secureStr password_;
    uint16_t localPort_ = 0;
    int state_ = FAILED;
    bool givenAway_ = false;
};

// The protocol's connect and listen through the proxy of its record (type 1
// SOCKS4, 2 SOCKS5, 3 HTTP CONNECT); the protocol calls them under its lock,
// passing its own record, whose proxy address is resolved once and cached
// there. Null on any failure.
//
// i4_proxy_connect: a stream socket connected to the proxy (blocking with
// waitFlag, else only started) and wrapped in an i4_proxy_sock toward `to`;
// with waitFlag the handshake is driven to its end within 15000 ms.
i4_socket* i4_proxy_connect(i4_protocol* protocol, i4_proxy_record& record, const i4_address* to,
                            int32_t type, bool waitFlag, int32_t socketOption, uint16_t localPort);
// i4_proxy_listen: asks a SOCKS proxy to listen for a connection from
// expectedPeer (null: any), waiting up to waitMs (not positive: no limit) for
// its answer; the socket's destination() then tells where the proxy listens,
// and takeOver() gives the connection when the peer has come. HTTP proxies
// cannot listen.
i4_socket* i4_proxy_listen(i4_protocol* protocol, i4_proxy_record& record, uint16_t port,
                           int64_t waitMs, int32_t type, const i4_address* expectedPeer);

// How long the protocol's blocking connect waits for a proxy's handshake.
constexpr int64_t I4_PROXY_HANDSHAKE_MS = 15000;
