// Proxy handshakes against scripted proxies on loopback: the exact bytes of
// every request, the replies that connect and those that fail, the limits on
// field lengths, non-blocking driving, time-outs and BIND with takeOver.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "WaitFor.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_proxy_sock.h"
#include "net_script_server.h"

namespace {

// Plays the proxy's side of each handshake from a script and compares what the client sent with
// the exact bytes expected. Most tests describe the proxy as a list of Exchange steps, which
// proxyScript turns into a function for ScriptServer; ProxyFixture holds the record and protocol
// for the client's side. After a granted request the script sends "TUNNEL", which readFrom must
// find as the first bytes of the connected socket. What the proxy received is compared only after
// its script has finished, so the client's socket is usually closed first.
std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

// The expected request is built as CONNECT line, this text, Host line, kHttpTail, an optional
// authorization line and a blank line. It is compared as a whole, so a changed order or spelling
// of the headers fails the test.
const std::string kHttpFixed =
    "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)\r\n";
const std::string kHttpTail = "Content-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n";

// One step of a scripted proxy: read a number of bytes (or up to a marker),
// then answer with the pieces.
struct Exchange {
    // Ignored when marker is not empty; such steps set it to 0.
    size_t count;
    std::string marker;
    std::vector<std::string> reply;
};

// Runs the exchanges; when all of them went through, the tunnel sends
// "TUNNEL" and then echoes what comes until the client closes.
ScriptServer::Script proxyScript(std::vector<Exchange> steps, bool thenClose = false)
{
    // Both values are captured by copy because the script runs after this call has returned. A
    // read that comes up short means the client has gone, and returning ends the connection
    // without the remaining replies.
    return [steps, thenClose](ScriptConnection& c) {
        for (const auto& step : steps) {
            if (!step.marker.empty() ? !c.readUntil(step.marker)
                                     : c.readExactly(step.count).size() != step.count)
                return;
            c.sendPieces(step.reply);
        }
        if (thenClose)
            return;
        c.send("TUNNEL");
        c.holdOpen();
    };
}

struct ProxyFixture {
    explicit ProxyFixture(uint32_t type, uint16_t port, std::string user = "", std::string password = "")
    {
        record.type = type;
        record.host = "127.0.0.1";
        record.port = port;
        record.user = user.c_str();
        record.password = password.c_str();
        // The record has to be filled in before this call, which builds the protocol from it.
        protocol.reset(i4_new_tcpip_protocol(&record));
    }
    // The caller owns the result. With waitFlag the call returns when the handshake is over, and
    // null if it failed; without it the socket comes back with the handshake still to be driven by
    // wait().
    i4_socket* connect(const i4_address& to, bool waitFlag = true)
    {
        return i4_proxy_connect(protocol.get(), record, &to, I4_SOCK_STREAM, waitFlag, 0, 0);
    }
    i4_proxy_record record;
    std::unique_ptr<i4_protocol> protocol;
};

// Reads exactly n bytes from a connected socket within two seconds.
std::string readFrom(i4_socket* sock, size_t n)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // read() gives 0 when nothing has come yet and a negative value when no more will come. The
    // waits are cut into 100 ms so that the deadline is looked at in between. On a time-out the
    // result is shorter than n, which the caller's comparison shows.
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        char buffer[256];
        // Asks for no more than is still missing, so bytes after the first n stay in the socket
        // for the next call.
        const int64_t r = sock->read(buffer, static_cast<int64_t>(std::min(n - got.size(), sizeof buffer)));
        if (r > 0)
            got.append(buffer, static_cast<size_t>(r));
        else if (r < 0)
            break;
        else
            sock->wait(I4_SOCK_READABLE, 100);
    }
    return got;
}

}  // namespace

TEST(ProxySock, EachHandshakeSendsItsBytesAndConnectsOnlyWhenGranted)
{
    // Port 0x1236 is 4662 (18 * 256 + 54), and its two bytes differ, so a swapped byte order would
    // show in the request.
    const i4_tcpip_address ip(10, 1, 2, 3, 0x1236);
    const i4_proxy_address name("files.example.org", 8080);
    // SOCKS5 stores the length of a name or password in one byte, which ends at 255; 256 is the
    // first length that does not fit. The cases hold the other protocols to the same limit.
    const std::string longName(256, 'n');
    const i4_proxy_address tooLong(longName.c_str(), 80);
    // Version, command 1 for connect, port, address and the zero that ends an empty user id: 9
    // bytes, the count the SOCKS4 steps read. By name it is 9 + 17 + 1 = 27, because the name
    // follows with a zero of its own.
    const std::string socks4Ip = bytes({4, 1, 0x12, 0x36, 10, 1, 2, 3, 0});
    // Ten bytes with an address. With a name the length byte and its 17 characters replace the
    // four address bytes, which gives 4 + 1 + 17 + 2 = 24.
    const std::string socks5Ip = bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x12, 0x36});
    // Code 90 in the second byte grants the request. The reply is 8 bytes long, and the client has
    // to read all of them before the tunnel's data begins.
    const std::string granted4 = bytes({0, 90, 0, 0, 0, 0, 0, 0});
    const std::string granted5 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39});
    // Two methods are offered, 0 for none and 2 for user name and password, even when the client
    // has no credentials. A proxy that then picks 2 makes the handshake fail.
    const std::string greeting = bytes({5, 2, 0, 2});

    struct Case {
        const char* name;
        uint32_t type;
        std::string user, password;
        const i4_address* to;
        std::vector<Exchange> steps;
        bool connects;
        // Empty for the fields that are too long: the client has to give up before it writes a
        // single byte.
        std::string sent;  // what the proxy received
    } cases[] = {
        {"HTTP CONNECT to an address", I4_PROXY_HTTP, "", "", &ip,
         {{0, "\r\n\r\n", {"HTTP/1.0 200 Connection established\r\nProxy-agent: t\r\n\r\n"}}}, true,
         "CONNECT 10.1.2.3:4662 HTTP/1.0\r\n" + kHttpFixed + "Host: 10.1.2.3\r\n" + kHttpTail + "\r\n"},
        {"HTTP CONNECT by name with a password, reply in pieces", I4_PROXY_HTTP, "user", "pass", &name,
         {{0, "\r\n\r\n", {"HTTP/1.1 2", "00 OK\r", "\n", "\r\n"}}}, true,
         "CONNECT files.example.org:8080 HTTP/1.0\r\n" + kHttpFixed + "Host: files.example.org\r\n" +
             kHttpTail + "Proxy-authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
        {"HTTP 407", I4_PROXY_HTTP, "", "", &ip,
         {{0, "\r\n\r\n", {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"}}}, false,
         "CONNECT 10.1.2.3:4662 HTTP/1.0\r\n" + kHttpFixed + "Host: 10.1.2.3\r\n" + kHttpTail + "\r\n"},
        {"HTTP reply that is not a header", I4_PROXY_HTTP, "", "", &ip,
         {{0, "\r\n\r\n", {std::string(1100, 'x')}}}, false,
         "CONNECT 10.1.2.3:4662 HTTP/1.0\r\n" + kHttpFixed + "Host: 10.1.2.3\r\n" + kHttpTail + "\r\n"},
        {"SOCKS4 to an address", I4_PROXY_SOCKS4, "", "", &ip, {{9, "", {granted4}}}, true, socks4Ip},
        {"SOCKS4 reply version 4 is accepted", I4_PROXY_SOCKS4, "", "", &ip,
         {{9, "", {bytes({4, 90, 0, 0, 0, 0, 0, 0})}}}, true, socks4Ip},
        {"SOCKS4a by name", I4_PROXY_SOCKS4, "", "", &name, {{27, "", {granted4}}}, true,
         bytes({4, 1, 0x1F, 0x90, 0, 0, 0, 1, 0}) + "files.example.org" + bytes({0})},
        {"SOCKS4 refused 0/91", I4_PROXY_SOCKS4, "", "", &ip, {{9, "", {bytes({0, 91, 0, 0, 0, 0, 0, 0})}}},
         false, socks4Ip},
        {"SOCKS4 reply cut short", I4_PROXY_SOCKS4, "", "", &ip, {{9, "", {bytes({0, 90, 0})}}}, false,
         socks4Ip},
        {"SOCKS5 without authentication", I4_PROXY_SOCKS5, "", "", &ip,
         {{4, "", {bytes({5, 0})}}, {10, "", {granted5}}}, true, greeting + socks5Ip},
        {"SOCKS5 by name", I4_PROXY_SOCKS5, "", "", &name,
         {{4, "", {bytes({5, 0})}}, {24, "", {bytes({5, 0}), bytes({0, 1, 0, 0, 0, 0, 0, 0})}}}, true,
         greeting + bytes({5, 1, 0, 3, 17}) + "files.example.org" + bytes({0x1F, 0x90})},
        {"SOCKS5 with user name and password", I4_PROXY_SOCKS5, "user", "secret", &ip,
         {{4, "", {bytes({5, 2})}}, {13, "", {bytes({1, 0})}}, {10, "", {granted5}}}, true,
         greeting + bytes({1, 4}) + "user" + bytes({6}) + "secret" + socks5Ip},
        {"SOCKS5 wrong password", I4_PROXY_SOCKS5, "user", "wrong", &ip,
         {{4, "", {bytes({5, 2})}}, {12, "", {bytes({1, 1})}}}, false,
         greeting + bytes({1, 4}) + "user" + bytes({5}) + "wrong"},
        {"SOCKS5 asks for credentials there are none of", I4_PROXY_SOCKS5, "user", "", &ip,
         {{4, "", {bytes({5, 2})}}}, false, greeting},
        {"SOCKS5 accepts no method", I4_PROXY_SOCKS5, "", "", &ip, {{4, "", {bytes({5, 0xFF})}}}, false,
         greeting},
        {"SOCKS5 reply stops after 2 bytes", I4_PROXY_SOCKS5, "", "", &ip,
         {{4, "", {bytes({5, 0})}}, {10, "", {bytes({5, 0})}}}, false, greeting + socks5Ip},
        {"SOCKS5 reply code 1", I4_PROXY_SOCKS5, "", "", &ip,
         {{4, "", {bytes({5, 0})}}, {10, "", {bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})}}}, false,
         greeting + socks5Ip},
        {"SOCKS5 reply with a host-name address", I4_PROXY_SOCKS5, "", "", &ip,
         {{4, "", {bytes({5, 0})}}, {10, "", {bytes({5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80})}}}, false,
         greeting + socks5Ip},
        {"SOCKS5 user name of 256 bytes", I4_PROXY_SOCKS5, std::string(256, 'u'), "pw", &ip,
         {{4, "", {bytes({5, 2})}}}, false, ""},
        {"HTTP password of 256 bytes", I4_PROXY_HTTP, "user", std::string(256, 'p'), &ip,
         {{0, "\r\n\r\n", {"HTTP/1.0 200 OK\r\n\r\n"}}}, false, ""},
        {"SOCKS4 host name of 256 bytes", I4_PROXY_SOCKS4, "", "", &tooLong, {{9, "", {granted4}}}, false,
         ""},
        {"SOCKS5 host name of 256 bytes", I4_PROXY_SOCKS5, "", "", &tooLong, {{4, "", {bytes({5, 0})}}},
         false, ""},
        {"HTTP host name of 256 bytes", I4_PROXY_HTTP, "", "", &tooLong,
         {{0, "\r\n\r\n", {"HTTP/1.0 200 OK\r\n\r\n"}}}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name of a case decides this, so renaming one can change what it tests. If the proxy
        // stayed open, "TUNNEL" would follow the short reply: 3 + 6 bytes fill the 8 of a SOCKS4
        // reply that begins with code 90, and the client would take it as granted. For SOCKS5, 2 +
        // 6 bytes are still too few for 10, and the client would wait.
        const bool closesEarly = std::string(c.name).find("cut short") != std::string::npos ||
                                 std::string(c.name).find("stops after") != std::string::npos;
        ScriptServer proxy(proxyScript(c.steps, closesEarly));
        ProxyFixture f(c.type, proxy.port(), c.user, c.password);
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<i4_socket> sock(f.connect(*c.to));
        // A refusal has to come from the reply itself and not from a time limit running out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        ASSERT_EQ(sock != nullptr, c.connects);
        if (sock) {
            // Reading exactly this first shows that the handshake took the whole reply and nothing
            // after it, also when the reply came in pieces.
            EXPECT_EQ(readFrom(sock.get(), 6), "TUNNEL");
        }
        // Closing comes before the wait, because a script that holds the connection open ends only
        // when the client closes. Then the record of received bytes is complete.
        sock.reset();
        ASSERT_TRUE(waitFor([&] { return proxy.finished() == proxy.accepted(); }));
        EXPECT_EQ(proxy.received(0), c.sent);
    }
}

TEST(ProxySock, TunnelKeepsTheBytesThatFollowTheReply)
{
    // The 200 and the first tunnel bytes come in one segment; then the tunnel
    // echoes.
    ScriptServer proxy([](ScriptConnection& c) {
        if (!c.readUntil("\r\n\r\n"))
            return;
        // The client may read past the blank line while it looks for the end of the header. Those
        // five extra bytes belong to the tunnel and must come out of the first read.
        c.send("HTTP/1.0 200 OK\r\n\r\nearly");
        const std::string ping = c.readExactly(4);
        c.send(ping);
        c.holdOpen();
    });
    ProxyFixture f(I4_PROXY_HTTP, proxy.port());
    const i4_tcpip_address to(127, 0, 0, 1, 9);
    std::unique_ptr<i4_socket> sock(f.connect(to));
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(readFrom(sock.get(), 5), "early");
    ASSERT_EQ(sock->write("ping", 4), 4);
    EXPECT_EQ(readFrom(sock.get(), 4), "ping");
}

TEST(ProxySock, NonBlockingConnectIsDrivenByWaits)
{
    ScriptServer proxy(proxyScript({{4, "", {bytes({5, 0})}},
                                    {10, "", {bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}}}));
    ProxyFixture f(I4_PROXY_SOCKS5, proxy.port());
    const i4_tcpip_address to(10, 1, 2, 3, 0x1236);
    // Without waitFlag the socket is returned before the proxy has answered, so the state is still
    // the greeting.
    std::unique_ptr<i4_socket> sock(f.connect(to, false));
    ASSERT_NE(sock, nullptr);
    auto* px = dynamic_cast<i4_proxy_sock*>(sock.get());
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(px->handshakeState(), i4_proxy_sock::SOCKS5_GREET);
    char c;
    // 0 stands for "nothing yet"; a negative value would tell the caller that the connection is
    // over.
    EXPECT_EQ(sock->read(&c, 1), 0);  // no reads before the tunnel stands

    // Waits without time take the steps that are ready and never fail.
    uint32_t events = 0;
    // 0 means the handshake is still under way. An error would also be non-zero and end the loop,
    // but then fail the exact comparison that follows.
    ASSERT_TRUE(waitFor([&] { return (events = sock->wait(I4_SOCK_WRITABLE, 0)) != 0; }));
    EXPECT_EQ(events, uint32_t(I4_SOCK_WRITABLE));
    EXPECT_EQ(px->handshakeState(), i4_proxy_sock::CONNECTED);
    EXPECT_EQ(readFrom(sock.get(), 6), "TUNNEL");
}

TEST(ProxySock, ASilentProxyFailsWhenTheTimeRunsOut)
{
    // The proxy accepts and reads but never answers, so only the client's own limit can end the
    // wait.
    ScriptServer proxy([](ScriptConnection& c) { c.holdOpen(); });
    ProxyFixture f(I4_PROXY_SOCKS4, proxy.port());
    const i4_tcpip_address to(10, 1, 2, 3, 80);
    std::unique_ptr<i4_socket> sock(f.connect(to, false));
    ASSERT_NE(sock, nullptr);
    const auto start = std::chrono::steady_clock::now();
    // A time-out in the middle of the handshake gives an error and not 0, unlike the waits without
    // time in the test above. The socket cannot be used afterwards, as the state FAILED shows.
    EXPECT_EQ(sock->wait(I4_SOCK_WRITABLE, 300), uint32_t(I4_SOCK_ERROR));
    const auto spent = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 50 ms for coarse timers; it shows that the client really waited and
    // did not fail at once.
    EXPECT_GE(spent, std::chrono::milliseconds(250));
    EXPECT_LT(spent, std::chrono::seconds(3));
    EXPECT_EQ(dynamic_cast<i4_proxy_sock*>(sock.get())->handshakeState(), i4_proxy_sock::FAILED);
}

TEST(ProxySock, BindListensAtTheProxyAndHandsTheConnectionOver)
{
    struct Case {
        const char* name;
        uint32_t type;
        size_t requestLength;
        // Command 2 is BIND, and both requests name the peer. The SOCKS4 one carries port 0, the
        // SOCKS5 one the peer's port 0x1236.
        std::string expected;
        // A BIND is answered twice: first with the address where the proxy listens, port 0x1F40 =
        // 8000, and later with the peer that connected, port 0x04D2 = 1234.
        std::string first, second;
    } cases[] = {
        {"SOCKS4", I4_PROXY_SOCKS4, 9, bytes({4, 2, 0, 0, 192, 168, 7, 9, 0}),
         bytes({0, 90, 0x1F, 0x40, 127, 0, 0, 1}), bytes({0, 90, 0x04, 0xD2, 192, 168, 7, 9})},
        {"SOCKS5", I4_PROXY_SOCKS5, 10, bytes({5, 2, 0, 1, 192, 168, 7, 9, 0x12, 0x36}),
         bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x40}), bytes({5, 0, 0, 1, 192, 168, 7, 9, 0x04, 0xD2})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Exchange> steps;
        // SOCKS5 agrees on a method first. These 4 bytes are what the last comparison skips before
        // it looks at the request.
        if (c.type == I4_PROXY_SOCKS5)
            steps.push_back({4, "", {bytes({5, 0})}});
        steps.push_back({c.requestLength, "", {c.first}});
        // The peer comes later: the second reply and its first bytes.
        steps.push_back({0, "go", {c.second + "from-peer"}});
        // The script closes after the peer's bytes. "TUNNEL" is not sent, and the script finishes
        // while the new socket is still open.
        ScriptServer proxy(proxyScript(steps, true));
        ProxyFixture f(c.type, proxy.port());
        const i4_tcpip_address peer(192, 168, 7, 9, 0x1236);

        // Returns once the first reply has come, so the address at the proxy is already known
        // while no peer has connected.
        std::unique_ptr<i4_socket> listener(
            i4_proxy_listen(f.protocol.get(), f.record, 0, 2000, I4_SOCK_STREAM, &peer));
        ASSERT_NE(listener, nullptr);
        auto* px = dynamic_cast<i4_proxy_sock*>(listener.get());
        std::unique_ptr<i4_address> bound(px->destination());
        auto* where = dynamic_cast<i4_tcpip_address*>(bound.get());
        ASSERT_NE(where, nullptr);
        EXPECT_STREQ(where->text().c_str(), "127.0.0.1");
        EXPECT_EQ(where->port(), 8000);

        // Tell the scripted proxy to let the peer in; a real proxy would
        // wait for the peer's connect instead.
        ASSERT_EQ(::send(dynamic_cast<i4_tcpip_sock*>(listener.get())->descriptor(), "go", 2, 0), 2);
        i4_socket* taken = nullptr;
        i4_address* from = nullptr;
        // Waits for the second reply and passes out a socket for the same connection together with
        // the peer's address. The caller owns both.
        ASSERT_TRUE(px->takeOver(&taken, &from));
        std::unique_ptr<i4_socket> conn(taken);
        std::unique_ptr<i4_address> fromPeer(from);
        auto* peerAddress = dynamic_cast<i4_tcpip_address*>(fromPeer.get());
        ASSERT_NE(peerAddress, nullptr);
        EXPECT_STREQ(peerAddress->text().c_str(), "192.168.7.9");
        EXPECT_EQ(peerAddress->port(), 1234);
        // These 9 bytes were sent together with the second reply, so they must move to the new
        // socket and not be lost with the listener.
        EXPECT_EQ(readFrom(conn.get(), 9), "from-peer");
        // A BIND serves a single peer. After the hand-over the listener is spent, and a second
        // takeOver has to fail instead of giving out the connection twice.
        EXPECT_EQ(px->handshakeState(), i4_proxy_sock::FAILED);
        EXPECT_FALSE(px->takeOver(&taken, &from));
        EXPECT_FALSE(listener->cancel());  // the connection is the new socket's now
        EXPECT_TRUE(waitFor([&] { return proxy.finished() == 1; }));
        EXPECT_EQ(proxy.received(0).substr(c.type == I4_PROXY_SOCKS5 ? 4 : 0, c.requestLength), c.expected);
    }
}

TEST(ProxySock, HttpProxiesCannotListen)
{
    ScriptServer proxy([](ScriptConnection& c) { c.holdOpen(); });
    ProxyFixture f(I4_PROXY_HTTP, proxy.port());
    // HTTP CONNECT only opens outgoing connections, so there is no request to send and the result
    // is null.
    EXPECT_EQ(i4_proxy_listen(f.protocol.get(), f.record, 0, 500, I4_SOCK_STREAM, nullptr), nullptr);
}

TEST(ProxySock, TheProtocolObjectConnectsListensAndResolvesThroughItsProxy)
{
    ScriptServer proxy([](ScriptConnection& c) {
        if (c.readExactly(4).size() != 4 || !c.send(bytes({5, 0})))
            return;
        // The fifth byte of a request by name is the length of the name, and two port bytes follow
        // it. For the 20 characters used here that leaves 22 bytes to read. The cast keeps lengths
        // above 127 from turning negative.
        const std::string head = c.readExactly(5);
        if (head.size() != 5)
            return;
        c.readExactly(static_cast<unsigned char>(head[4]) + 2);
        c.send(bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x40}));
        c.send("TUNNEL");
        c.holdOpen();
    });
    i4_proxy_record record;
    record.type = I4_PROXY_SOCKS5;
    // The proxy's own name has to be resolved on this side, unlike the names of the destinations.
    record.host = "localhost";
    record.port = proxy.port();
    std::unique_ptr<i4_protocol> protocol(i4_new_tcpip_protocol(&record));

    // Names are left to the proxy: nothing is looked up here.
    std::unique_ptr<i4_address> to(protocol->resolve("no-such-host.invalid"));
    // Names under "invalid" are reserved and never resolve, so an address here shows that no
    // lookup took place.
    ASSERT_NE(to, nullptr);
    to->setPort(80);
    std::unique_ptr<i4_socket> sock(protocol->connect(to.get(), I4_SOCK_STREAM, true, 0, 0));
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(readFrom(sock.get(), 6), "TUNNEL");
    sock.reset();
    ASSERT_TRUE(waitFor([&] { return proxy.finished() == 1; }));
    // Type 3 and length 20 show that the name went to the proxy unresolved.
    EXPECT_EQ(proxy.received(0),
              bytes({5, 2, 0, 2, 5, 1, 0, 3, 20}) + "no-such-host.invalid" + bytes({0, 80}));

    std::unique_ptr<i4_socket> listener(protocol->listen(0, 2000, I4_SOCK_STREAM, nullptr));
    ASSERT_NE(listener, nullptr);
    // The type shows that the listener is a BIND at the proxy and not a local listening socket.
    EXPECT_NE(dynamic_cast<i4_proxy_sock*>(listener.get()), nullptr);
}
