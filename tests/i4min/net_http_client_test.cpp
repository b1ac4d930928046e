// The HTTP client against scripted servers on loopback: exact request bytes,
// heads and bodies in every framing and split, redirects, errors and
// time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "WaitFor.h"
#include "TempDir.h"
#include "i4min/net/i4_http_connection.h"
#include "i4min/net/i4_http_url.h"
#include "net_script_server.h"

namespace {

// A server that reads one request head and answers with the pieces, then
// closes the connection or keeps it open until the client closes it.
ScriptServer::Script answer(std::vector<std::string> pieces, bool thenClose)
{
    // The pieces are captured by value because the script runs after this function has returned,
    // once for each connection.
    return [pieces, thenClose](ScriptConnection& c) {
        // The whole request head is read before answering. Closing a socket with unread input can
        // send a reset, which may cost the client the end of the answer.
        if (!c.readUntil("\r\n\r\n"))
            return;
        c.sendPieces(pieces);
        if (!thenClose)
            c.holdOpen();
    };
}

std::string requestLine(const std::string& request)
{
    // Without a line end, find() gives npos and the whole text is returned, so a cut request is
    // visible in the failure message.
    return request.substr(0, request.find("\r\n"));
}

}  // namespace

TEST(HttpUrl, SplitsOrRefusesEachForm)
{
    // With its leading slash this is exactly I4_HTTP_MAX_PATH characters long and still accepted;
    // the row that adds "q" is one over.
    const std::string longPath = "/" + std::string(I4_HTTP_MAX_PATH - 1, 'p');
    // A port of 65535 passes while 0 and 70000 do not, and a colon needs digits after it. A colon
    // behind the first slash belongs to the path. A percent sign needs two hexadecimal digits. Raw
    // spaces and line breaks are refused because they would end the request target early or add a
    // header line of their own.
    struct Case {
        std::string url;
        bool valid;
        const char* host;
        int32_t port;
        std::string path;
    } cases[] = {
        {"http://files.example.org:8080/music/a%20b.mp3", true, "files.example.org", 8080,
         "/music/a%20b.mp3"},
        {"HTTP://Example.org/x?q=1", true, "Example.org", 80, "/x?q=1"},
        {"example.org", true, "example.org", 80, "/"},
        {"example.org:81", true, "example.org", 81, "/"},
        {"host/a:b", true, "host", 80, "/a:b"},
        {"host:65535/", true, "host", 65535, "/"},
        {"host" + longPath, true, "host", 80, longPath},
        {"host" + longPath + "q", false, nullptr, 0, ""},
        {"host/p%2", false, nullptr, 0, ""},
        {"host/p%zz", false, nullptr, 0, ""},
        {"host/%", false, nullptr, 0, ""},
        {"host:0/", false, nullptr, 0, ""},
        {"host:70000/", false, nullptr, 0, ""},
        {"host:/x", false, nullptr, 0, ""},
        {"host:8x/", false, nullptr, 0, ""},
        {"http://:80/x", false, nullptr, 0, ""},
        {"", false, nullptr, 0, ""},
        {"host/a b", false, nullptr, 0, ""},
        {"host/a\r\nX-Injected: 1", false, nullptr, 0, ""},
        {"ho st/", false, nullptr, 0, ""},
    };
    for (const auto& c : cases) {
        i4_str host, path;
        // No row expects -1, so a port left unwritten is noticed.
        int32_t port = -1;
        ASSERT_EQ(i4_http_split_url(c.url.c_str(), host, port, path), c.valid) << c.url;
        if (!c.valid)
            continue;
        EXPECT_STREQ(host.c_str(), c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(std::string(path.c_str()), c.path) << c.url;
    }
    i4_str host, path;
    int32_t port;
    EXPECT_FALSE(i4_http_split_url(nullptr, host, port, path));

    i4_HttpConnection http;
    // A URL that cannot be split gives -7, from connect() as well as from getToString().
    EXPECT_EQ(http.connect("127.0.0.1:70000/"), -7);
    i4_str out;
    EXPECT_EQ(http.getToString("127.0.0.1/bad%g1", out), -7);
}

TEST(HttpClient, SendsTheGetRequestBytesAndLeavesAnEmptyAgentOut)
{
    ScriptServer server(answer({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, true));
    i4_HttpConnection http;
    i4_str body;
    ASSERT_EQ(http.getToString(server.url("/dir/file%20name.txt?x=1").c_str(), body), 0);
    EXPECT_STREQ(body.c_str(), "ok");

    // An empty agent drops the whole header line instead of sending it with no value.
    http.setUserAgent("");
    ASSERT_EQ(http.getToString(("http://localhost:" + std::to_string(server.port()) + "/").c_str(), body), 0);
    http.disconnect();
    // Waiting until both connections have finished makes sure the requests are complete before
    // they are compared.
    ASSERT_TRUE(waitFor([&] { return server.finished() == 2; }));
    // The Host line carries the name alone, without the port given in the URL.
    EXPECT_EQ(server.received(0),
              "GET /dir/file%20name.txt?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ql4z\r\n\r\n");
    EXPECT_EQ(server.received(1), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

TEST(HttpClient, ReadsHeadsAndBodiesInEveryFramingAndSplit)
{
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    struct Case {
        const char* name;
        // Each string is a separate send, which places the splits at awkward spots. In the chunk
        // case the size "004" is cut after "00", so the client has to join the digits before it
        // reads 4 bytes: "abc" and "defg" make "abcdefg".
        std::vector<std::string> pieces;
        // False leaves the connection open after the last piece. A client that waited for the
        // close, instead of recognising the end of the body, would run into its time-out.
        bool thenClose;
        // 0 for success, a negative client error, or the HTTP status when the server refused or
        // redirected.
        int32_t result;
        std::string body;
    } cases[] = {
        {"head and body start in one read, length kept open",
         {ok + "Content-Length: 10\r\n\r\n0123456789"}, false, 0, "0123456789"},
        {"head split over several reads",
         {"HTT", "P/1.1 200 OK\r\nConte", "nt-Length: 5\r\n", "\r", "\n", "he", "llo"}, false, 0,
         "hello"},
        {"one 5-byte chunk then the zero chunk",
         {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, false, 0, "hello"},
        {"chunks split anywhere, with an extension",
         {ok + "Transfer-Encoding: chunked\r\n\r\n3;ext=1\r", "\nabc\r", "\n00", "4\r\ndefg\r\n0", "\r\n\r\n"},
         false, 0, "abcdefg"},
        {"header names in lower case", {"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabcEXTRA"}, false, 0, "abc"},
        {"chunked named in any case",
         {"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"}, false, 0, "hi"},
        {"line ends of LF alone", {"HTTP/1.0 200 OK\nContent-Length: 2\n\nab"}, false, 0, "ab"},
        {"body ends at the close", {"HTTP/1.0 200 OK\r\n\r\nuntil ", "the close"}, true, 0,
         "until the close"},
        {"Content-Length 0 ends at once", {ok + "Content-Length: 0\r\n\r\n"}, false, 0, ""},
        {"an interim 100 before the answer",
         {"HTTP/1.1 100 Continue\r\n\r\n", ok + "Content-Length: 1\r\n\r\nx"}, false, 0, "x"},
        {"204 has no body", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, 0, ""},
        {"body shorter than announced", {ok + "Content-Length: 10\r\n\r\nabc"}, true, -6, ""},
        {"chunked body cut before the zero chunk", {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel"},
         true, -6, ""},
        {"chunk size not hexadecimal", {ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n"}, false,
         -6, ""},
        {"chunk size above 2^31", {ok + "Transfer-Encoding: chunked\r\n\r\n80000001\r\nxx"}, false, -6, ""},
        {"chunk not followed by a line end",
         {ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nhiX\r\n0\r\n\r\n"}, false, -6, ""},
        {"unreadable Content-Length", {ok + "Content-Length: 12x\r\n\r\nabc"}, false, -6, ""},
        {"not an HTTP answer", {"SSH-2.0-server\r\n\r\n"}, false, -6, ""},
        {"status line of 9 characters", {"HTTP/1.1 \r\n\r\n"}, false, -6, ""},
        {"head closed before its blank line", {ok + "Content-Length: 3\r\n"}, true, -6, ""},
        {"head larger than 10240 bytes", {ok + "X-Filler: " + std::string(10240, 'f') + "\r\n\r\n"}, false,
         -6, ""},
        {"404 returns its status with the body unread",
         {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!"}, false, 404, ""},
        {"a redirect of another scheme is not followed",
         {"HTTP/1.1 302 Found\r\nLocation: ftp://elsewhere/x\r\nContent-Length: 4\r\n\r\nbody"}, false,
         302, ""},
        {"a 3xx without Location is returned", {"HTTP/1.1 304 Not Modified\r\n\r\n"}, false, 304, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(answer(c.pieces, c.thenClose));
        i4_HttpConnection http;
        // Longer than the 2500 ms allowed below, so a case that ends only through the time-out
        // fails even if its result is right.
        http.setTimeoutMs(3000);
        i4_str body = "";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(http.getToString(server.url("/f").c_str(), body), c.result);
        // A failed body leaves the text empty even when some of it came, as with 3 of 10 announced
        // bytes.
        EXPECT_EQ(std::string(body.c_str()), c.body);
        // Nothing here should wait for the time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    }
}

// Without a length or chunks, the close is the only sign that a body is complete. A reset taken
// for an ordinary end would pass off a cut body as a whole one.
TEST(HttpClient, AResetIsAnErrorNeverTheEndOfABody)
{
    // A body that ends at the close: the server resets the connection
    // instead (a close with a zero linger time) right after its last send,
    // while the client still has bytes to read. What it read is no body.
    const std::string big(4 << 20, 'b');
    // How much the client has read when the reset arrives depends on timing, so the exchange is
    // repeated.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ScriptServer server([&big](ScriptConnection& c) {
            if (!c.readUntil("\r\n\r\n") || !c.send("HTTP/1.0 200 OK\r\n\r\n" + big))
                return;
            // The option acts at the close, which comes after the script returns, so it can be set
            // once everything has been sent.
            const linger reset{1, 0};
            ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        });
        i4_HttpConnection http;
        http.setTimeoutMs(3000);
        i4_str body = "kept";
        EXPECT_EQ(http.getToString(server.url("/").c_str(), body), -6);
        EXPECT_EQ(body.length(), 4) << "the text was changed";
    }
}

TEST(HttpClient, GetToStringRefusesABodyPastItsLimit)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    const std::string hundred(100, 'x');
    // The limit is inclusive: 100 bytes fit a limit of 100, while 99 gives -1 and keeps nothing. A
    // limit of 0 means no bytes at all, not an unlimited body.
    struct Case {
        int64_t limit;
        int32_t result;
        int64_t kept;
    } cases[] = {{100, 0, 100}, {99, -1, 0}, {0, -1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        ScriptServer server(answer({head + hundred}, true));
        i4_HttpConnection http;
        i4_str body;
        EXPECT_EQ(http.getToString(server.url("/").c_str(), body, c.limit), c.result);
        EXPECT_EQ(body.length(), c.kept);
    }
    // The default limit holds a body of that size, not one byte more.
    const int64_t limit = i4_HttpConnection::kMaxStringBody;
    for (int64_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        const std::string big(static_cast<size_t>(limit + extra), 'y');
        // With no length announced, the excess byte can only be discovered while reading, unlike
        // in the cases above where the head already gives the size.
        ScriptServer server(answer({"HTTP/1.0 200 OK\r\n\r\n" + big}, true));
        i4_HttpConnection http;
        i4_str body;
        EXPECT_EQ(http.getToString(server.url("/").c_str(), body), extra == 0 ? 0 : -1);
        EXPECT_EQ(static_cast<int64_t>(body.length()), extra == 0 ? limit : 0);
    }
}

TEST(HttpClient, DeliversALargeChunkedBodyByteForByte)
{
    // A fixed seed gives the same data and chunk sizes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    // The odd 17 bytes keep the total from being a multiple of a power-of-two buffer size. Random
    // bytes include zeros and line ends, which must pass through as plain data.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (auto& b : data)
        b = static_cast<char>(random());
    std::string framed = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < data.size();) {
        // Sizes run from 1 to 70000. The cap at the remaining bytes makes the last chunk end
        // exactly with the data, so no chunk of size 0 ends the body early.
        const size_t n = std::min<size_t>(1 + random() % 70000, data.size() - at);
        char size[32];
        // Chunk sizes are written in hexadecimal without a prefix: 70000 bytes become "11170".
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        framed += size + data.substr(at, n) + "\r\n";
        at += n;
    }
    framed += "0\r\n\r\n";
    // The connection stays open, so the end has to be recognised from the zero chunk.
    ScriptServer server(answer({framed}, false));
    TempDir dir;
    i4_HttpConnection http;
    ASSERT_EQ(http.getToFile(server.url("/big").c_str(), dir.file("big").c_str()), 0);
    // Compared as a bool so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(dir.read("big") == data);
    // A target that cannot be opened gives 1, a positive local error, while the null file below
    // gives -1.
    EXPECT_EQ(http.getToFile(server.url("/big").c_str(), dir.file("missing/dir/big").c_str()), 1);
    // The cast selects the overload that takes a file object instead of a name.
    EXPECT_EQ(http.getToFile(server.url("/big").c_str(), static_cast<i4_file*>(nullptr)), -1);
}

TEST(HttpClient, FollowsFourRedirectsAndReturnsTheFifth)
{
    // Connection i redirects to /hop<i+1>, by absolute URL or by path.
    auto chain = [](bool absolute, int until) {
        return [absolute, until](ScriptConnection& c) {
            if (!c.readUntil("\r\n\r\n"))
                return;
            // Connections count from 0, so with until at 4 the connections 0 to 3 redirect and
            // connection 4 delivers the text.
            if (c.index() >= until) {
                c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
                return;
            }
            sockaddr_in sa{};
            // The script is built before its server and cannot know the port, so it asks the
            // accepted socket for its local address.
            socklen_t len = sizeof sa;
            ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&sa), &len);
            const std::string path = "/hop" + std::to_string(c.index() + 1);
            const std::string target =
                absolute ? "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + path : path;
            // The header name is in lower case on purpose, so finding it must not depend on case.
            c.send("HTTP/1.1 302 Found\r\nlocation: " + target + "\r\nContent-Length: 5\r\n\r\nmoved");
        };
    };
    for (bool absolute : {true, false}) {
        SCOPED_TRACE(absolute ? "absolute" : "path");
        {
            // 1000 is out of reach, so every connection here redirects. /start and then /hop1 to
            // /hop4 make five requests, and the fifth 302 is handed back as the result.
            ScriptServer server(chain(absolute, 1000));
            i4_HttpConnection http;
            i4_str body;
            EXPECT_EQ(http.getToString(server.url("/start").c_str(), body), 302);
            // The "moved" text of a redirect is not delivered as the body.
            EXPECT_TRUE(body.isEmpty());
            http.disconnect();
            ASSERT_TRUE(waitFor([&] { return server.finished() == 5; }));
            // The fifth answer names /hop5; a count of 5 shows that it was not requested.
            EXPECT_EQ(server.accepted(), 5);
            EXPECT_EQ(requestLine(server.received(0)), "GET /start HTTP/1.1");
            EXPECT_EQ(requestLine(server.received(4)), "GET /hop4 HTTP/1.1");
        }
        {
            // Four hops and then the file; the count starts again with each request.
            ScriptServer server(chain(absolute, 4));
            i4_HttpConnection http;
            i4_str body;
            EXPECT_EQ(http.getToString(server.url("/start").c_str(), body), 0);
            EXPECT_STREQ(body.c_str(), "done");
            // After the redirects, path() tells where the file was finally found, not what was
            // asked for.
            EXPECT_EQ(std::string(http.path().c_str()), "/hop4");
        }
    }
}

TEST(HttpClient, GivesUpOnSilentServersWithinTheTimeOut)
{
    struct Case {
        const char* name;
        // The scripts stall at successive stages, so each place where the client waits for data is
        // covered.
        ScriptServer::Script script;
    } cases[] = {
        {"accepts and never answers", [](ScriptConnection& c) { c.holdOpen(); }},
        {"stops inside the head",
         [](ScriptConnection& c) {
             c.readUntil("\r\n\r\n");
             c.send("HTTP/1.1 200 OK\r\nContent-");
             c.holdOpen();
         }},
        {"stops inside the body",
         [](ScriptConnection& c) {
             c.readUntil("\r\n\r\n");
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
             c.holdOpen();
         }},
        {"stops inside a chunk",
         [](ScriptConnection& c) {
             c.readUntil("\r\n\r\n");
             // The size 10 is hexadecimal, so 16 bytes are announced and 4 arrive.
             c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nsome");
             c.holdOpen();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(c.script);
        i4_HttpConnection http;
        http.setTimeoutMs(300);
        i4_str body;
        const auto start = std::chrono::steady_clock::now();
        // Silence gives the same -6 as a broken connection; the elapsed time below tells the two
        // apart.
        EXPECT_EQ(http.getToString(server.url("/").c_str(), body), -6);
        const auto spent = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the client really waited, with 50 ms of slack for timers. The
        // upper bound is loose so that a busy machine does not fail the test.
        EXPECT_GE(spent, std::chrono::milliseconds(250));
        EXPECT_LT(spent, std::chrono::seconds(3));
        // The "some" that arrived before the stall is not handed out.
        EXPECT_TRUE(body.isEmpty());
    }
}

TEST(HttpClient, ReportsConnectAndLookupFailures)
{
    int port;
    {
        // Borrows a port from a server that is gone by the end of the block, so that a connection
        // to it is refused.
        ScriptServer closed([](ScriptConnection&) {});
        port = closed.port();
    }
    i4_HttpConnection http;
    EXPECT_EQ(http.connect(("http://127.0.0.1:" + std::to_string(port) + "/").c_str()), -5);
    i4_str body;
    // 300 characters are more than a DNS name may have, so the lookup fails whatever the network
    // is like.
    EXPECT_EQ(http.getToString(("http://" + std::string(300, 'h') + "/").c_str(), body), -8);
    // The failure is also kept as the last status, for callers that ask later.
    EXPECT_EQ(http.lastStatus(), -8);
}

TEST(HttpClient, SeveralThreadsFetchByNameAtOnce)
{
    ScriptServer server(answer({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, true));
    const std::string url = "http://localhost:" + std::to_string(server.port()) + "/t";
    // The threads only count successes and leave the check to the main thread after the join; 8
    // threads with 5 requests each make 40.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; i++) {
                // Every request has its own connection object, so what runs side by side in the
                // client is the lookup of the name and any state shared between objects.
                i4_HttpConnection http;
                i4_str body;
                if (http.getToString(url.c_str(), body) == 0 && body == "hello")
                    good++;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 40);
}

TEST(HttpClient, NamesEveryResultCode)
{
    // Codes without a text of their own, such as -4 or an HTTP status like 404, share the general
    // message of -1.
    struct Case {
        int32_t code;
        const char* text;
    } cases[] = {
        {-2, "The remote file was not found on the server."},
        {-3, "The remote file has been permanently moved do a new location."},
        {-5, "The socket was not initialized before attempting an operation."},
        {-6, "Unable to read from socket."},
        {-7, "The URI provided is invalid."},
        {-8, "Unable to resolve host."},
        {-9, "Unable to write to socket."},
        {-1, "Unable to complete HTTP operation"},
        {-4, "Unable to complete HTTP operation"},
        {404, "Unable to complete HTTP operation"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(i4_HttpConnection::errorText(c.code).c_str(), c.text) << c.code;
}

namespace {

// A server that reads one request with its "Content-Length" body, then sends
// the answer and closes.
ScriptServer::Script answerAfterBody(std::string reply)
{
    return [reply](ScriptConnection& c) {
        if (!c.readUntil("\r\n\r\n"))
            return;
        const std::string& head = c.received();
        const size_t at = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the line end after the
        // digits. Reading the body before replying gets the whole request recorded and leaves no
        // unread input at the close.
        if (at != std::string::npos)
            c.readExactly(std::stoul(head.substr(at + 16)));
        c.send(reply);
    };
}

}  // namespace

TEST(HttpClient, PostSendsHeadersAndBodyInOneRequestAndReadsTheAnswer)
{
    struct Case {
        const char* name;
        // Given without a final line end, which the client has to add before its own
        // Content-Length line.
        const char* headers;
        const char* body;
        std::string reply;
        int32_t result;
        const char* got;
        // Empty means that the request bytes are not compared for this case.
        std::string request;
        int32_t status = 0;  // lastStatus() afterwards, when not 0
    } cases[] = {
        {"plain", nullptr, "a=1&b=2", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, "ok",
         "POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ql4z\r\nContent-Length: 7\r\n\r\na=1&b=2"},
        {"extra headers", "X-One: 1\r\nX-Two: 2", "", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nyes\r\n0\r\n\r\n",
         0, "yes",
         "POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ql4z\r\nX-One: 1\r\nX-Two: 2\r\nContent-Length: 0\r\n\r\n"},
        {"refused", nullptr, "x", "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope", 403, "", ""},
        // Below 400 every status is success: the body is read, a redirect
        // is not followed.
        {"redirect not followed, its body read", nullptr, "x",
         "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved", 0, "moved", "", 302},
        {"redirect to a full URL", nullptr, "x",
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:1/x\r\n\r\nagain", 0, "again", "", 307},
        {"a 3xx without Location", nullptr, "x",
         "HTTP/1.1 303 See Other\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ndone\r\n0\r\n\r\n", 0, "done", "", 303},
        {"304 carries no body", nullptr, "x", "HTTP/1.1 304 Not Modified\r\n\r\n", 0, "", "", 304},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(answerAfterBody(c.reply));
        i4_HttpConnection http;
        i4_str got;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(http.post(server.url("/form").c_str(), c.headers, c.body, &got), c.result);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_STREQ(got.c_str(), c.got);
        if (c.status != 0) {
            EXPECT_EQ(http.lastStatus(), c.status);
            // url() still names the posted address after a redirect, since the Location was not
            // followed.
            EXPECT_STREQ(http.url().c_str(), server.url("/form").c_str());
        }
        http.disconnect();
        // The connection has to be over before the counter is read and the recorded request
        // compared.
        ASSERT_TRUE(waitFor([&] { return server.finished() == 1; }));
        EXPECT_EQ(server.accepted(), 1);  // a redirect opens no second connection
        if (!c.request.empty()) {
            EXPECT_EQ(server.received(0), c.request);
        }
    }
    i4_HttpConnection http;
    EXPECT_EQ(http.post("127.0.0.1/bad%g1", nullptr, "x", nullptr), -7);
}

TEST(HttpClient, PostAndPutFileRefuseAReplyPastTheirLimit)
{
    // A server decides how long its reply is: what is held of it in memory
    // is bounded, and a longer one is an error, not a cut answer.
    const int64_t limit = i4_HttpConnection::kMaxStringBody;
    for (int64_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        // The reply has no length, so its size shows only as it is read. With extra at 1 it is one
        // byte over.
        const std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + std::string(static_cast<size_t>(limit + extra), 'r');
        {
            ScriptServer server(answerAfterBody(reply));
            i4_HttpConnection http;
            i4_str got = "kept";
            EXPECT_EQ(http.post(server.url("/form").c_str(), nullptr, "x", &got), extra == 0 ? 0 : -1);
            // The reply is appended to the text already there: "kept" plus the reply gives 4 +
            // limit. The limit counts the reply alone, and a refused one leaves the 4 characters
            // as they were.
            EXPECT_EQ(static_cast<int64_t>(got.length()), extra == 0 ? 4 + limit : 4);
        }
        {
            ScriptServer server(answerAfterBody(reply));
            i4_HttpConnection http;
            // putFile() has no separate result code: it returns either the reply or a sentence
            // about the failure, with the code inside it.
            const i4_str got = http.putFile(server.url("/up").c_str(), "x", 1, "f");
            if (extra == 0)
                EXPECT_EQ(static_cast<int64_t>(got.length()), limit);
            else
                EXPECT_STREQ(got.c_str(), "Got return status -1; quitting");
        }
    }
    // The caller of post may choose another bound.
    ScriptServer server(answerAfterBody("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"));
    i4_HttpConnection http;
    i4_str got;
    // Ten bytes against a bound of 9: the answer is refused whole, not cut to nine.
    EXPECT_EQ(http.post(server.url("/form").c_str(), nullptr, "x", &got, 9), -1);
    EXPECT_EQ(got.length(), 0);
}

TEST(HttpClient, PutFileUploadsOneMultipartFieldAndNamesEveryOutcome)
{
    const std::string boundary = i4_HttpConnection::kUploadBoundary;
    // The explicit length keeps the zero bytes: 12 characters plus the terminator of the literal
    // make 13. The line break and dashes inside resemble the start of a boundary and must be sent
    // unchanged.
    const std::string data("bin\0ary\r\n--x", 13);
    // The quote, the carriage return and the line feed each become one underscore, which is why
    // two stand between b and c.
    const std::string partHead = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"myfile\"; filename=\"a_b__c.txt\""
                                 "\r\nContent-Type: application/octet-stream\r\n\r\n";
    // The last boundary has a line break before it and two dashes after it, with no line end at
    // the very end. Any extra byte would make the announced length wrong.
    const std::string closing = "\r\n--" + boundary + "--";
    const std::string body = partHead + data + closing;
    {
        ScriptServer server(answerAfterBody("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstored"));
        i4_HttpConnection http;
        // A quote or a line break in the name could end the header: replaced.
        const i4_str reply = http.putFile(server.url("/up").c_str(), data.data(), 13, "a\"b\r\nc.txt");
        EXPECT_STREQ(reply.c_str(), "stored");
        http.disconnect();
        ASSERT_TRUE(waitFor([&] { return server.finished() == 1; }));
        // Unlike post(), the upload sends no User-Agent line. The length covers the part header
        // and the closing boundary as well as the 13 data bytes.
        EXPECT_EQ(server.received(0), "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "Content-Type: multipart/form-data; boundary=" + boundary +
                                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // Only 200 counts as stored: 201 is reported as a failure although post() takes any status
    // below 400. A redirect has its own sentence, with or without a Location.
    struct Case {
        std::string reply;
        const char* text;
    } cases[] = {
        {"HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:1/x\r\n\r\n",
         "Server tried to redirect on putFile. Not supported"},
        {"HTTP/1.1 302 Found\r\n\r\n", "Server tried to redirect on putFile. Not supported"},
        {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", "Got return status 500; quitting"},
        {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", "Got return status 201; quitting"},
        {"garbage", "Got return status -6; quitting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptServer server(answerAfterBody(c.reply));
        i4_HttpConnection http;
        EXPECT_STREQ(http.putFile(server.url("/up").c_str(), "x", 1, "f").c_str(), c.text);
    }
    i4_HttpConnection http;
    // Nothing is expected to listen on port 1, so connecting fails before there is a status to
    // report, and the sentence carries no code.
    EXPECT_STREQ(http.putFile("127.0.0.1:1/up", "x", 1, "f").c_str(), "Couldn't open connection to server");
}
