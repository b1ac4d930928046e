#pragma once
// Shared pieces of the connection-core tests: the process's protocol object,
// loopback socket pairs made with plain system calls (the "peer" end stays a
// raw descriptor the test drives by hand), and a pump that runs pools until a
// condition holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "WaitFor.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_tcpip_sock.h"
#include "net/ByteBudgets.h"
#include "net/TheProtocol.h"
#include "net/pool/SocketPool.h"

namespace nettest {

// Installs theProtocol for the whole test program.
class ProtocolEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!theProtocol) theProtocol = i4_new_tcpip_protocol(nullptr);
    }
    void TearDown() override
    {
        delete theProtocol;
        theProtocol = nullptr;
    }
};

inline const bool kEnvironmentInstalled =
    (::testing::AddGlobalTestEnvironment(new ProtocolEnvironment), true);

// 127.0.0.1 in the system's convention (first octet in the lowest byte).
constexpr uint32_t kLoopbackIp = 0x0100007F;

inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

inline uint16_t boundPort(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A listening TCP socket on 127.0.0.1 with the given backlog.
inline int rawListener(int backlog, uint16_t* port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(0);
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    EXPECT_EQ(0, ::listen(fd, backlog));
    *port = boundPort(fd);
    return fd;
}

// A connected loopback TCP pair: `peer` is a blocking raw descriptor for the
// test to drive, `local` a non-blocking socket object for a connection.
struct TcpPair {
    int peer = -1;
    i4_tcpip_sock* local = nullptr;
};

// The peer end connects from 127.0.0.1, or from the given address of
// 127.0.0.0/8 (host byte order) when it is not 0.
inline TcpPair makeTcpPair(uint32_t peerAddress = 0)
{
    uint16_t port = 0;
    int listener = rawListener(1, &port);
    TcpPair pair;
    pair.peer = ::socket(AF_INET, SOCK_STREAM, 0);
    if (peerAddress != 0) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(peerAddress);
        EXPECT_EQ(0, ::bind(pair.peer, reinterpret_cast<sockaddr*>(&from), sizeof from));
    }
    sockaddr_in sa = loopback(port);
    EXPECT_EQ(0, ::connect(pair.peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    int accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    pair.local = new i4_tcpip_sock(accepted, I4_SOCK_STREAM);
    pair.local->setBlocking(false);
    return pair;
}

// Two connected socket objects for connections on both ends.
inline void makeSocketObjects(i4_tcpip_sock** a, i4_tcpip_sock** b)
{
    TcpPair pair = makeTcpPair();
    *a = new i4_tcpip_sock(pair.peer, I4_SOCK_STREAM);
    (*a)->setBlocking(false);
    *b = pair.local;
}

inline void sendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

// Bytes waiting to be read on a descriptor.
inline int pendingBytes(int fd)
{
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// Reads until the peer closes or the deadline passes.
inline std::string readUntilClosed(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    timeval tv{};
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// A frame header: protocol byte, u32 LE body length.
inline std::string header(uint8_t protocol, uint32_t length)
{
    std::string out;
    out.push_back(static_cast<char>(protocol));
    for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    return out;
}

// A frame: the header, then the body (opcode first).
inline std::string frameBytes(uint8_t opcode, const std::string& payload, uint8_t protocol = 0xE3)
{
    return header(protocol, static_cast<uint32_t>(payload.size() + 1)) + static_cast<char>(opcode) + payload;
}

// A payload whose bytes tell their position, so misordering shows.
inline std::string patterned(size_t n, unsigned seed = 0)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return s;
}

// A pool whose budgets the test sets for every busy pass.
class BudgetedPool : public SocketPool {
public:
    int32_t download = kUnlimitedBudget;
    int32_t upload = kUnlimitedBudget;
    int busyPasses = 0;

protected:
    void refillBudgets(int32_t) override
    {
        downloadBudget = download;
        uploadBudget = upload;
        busyPasses++;
    }
};

// Runs each pool's pass in turn until the condition holds; false after the
// deadline.
inline bool pumpUntil(std::initializer_list<SocketPool*> pools, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        for (SocketPool* pool : pools) pool->doTask(1);
    }
    return true;
}

}  // namespace nettest
