// The HTTP client and the proxy handshakes against real servers: Debian's
// nginx serves a file of several MiB, fetched directly and through tinyproxy
// (HTTP CONNECT), dante (SOCKS4, SOCKS5 with user name and password) and
// microsocks (SOCKS5). Every server runs in the foreground on a free loopback
// port with its configuration in a scratch directory, and is stopped with
// its whole process group when the test ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "WaitFor.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_http_connection.h"
#include "i4min/net/i4_protocol.h"

// Runs each server as a child process, fetches files from nginx and compares them byte for byte
// with the generated content. The fixture starts one nginx for the whole suite and shares it, the
// scratch directory and the reference content through static pointers. A proxy test picks free
// ports, starts one server without a password and one with, and has to check problem() before it
// fetches. fetchThrough then carries one request through the proxy to nginx, and refusedPromptly
// uses the same path to expect a quick failure. A server stops when its ServerProcess is
// destroyed.
extern char** environ;

namespace {

// Absolute paths are needed: posix_spawn does not search PATH, and the access check in
// ServerProcess looks at the same string.
const char* const kNginx = "/usr/sbin/nginx";
const char* const kTinyproxy = "/usr/bin/tinyproxy";
const char* const kDanted = "/usr/sbin/danted";
const char* const kMicrosocks = "/usr/bin/microsocks";

// A loopback port nobody listens on at the moment.
uint16_t freePort()
{
    // sin_port stays 0 for the bind, so the kernel picks an unused port and getsockname reads back
    // which one. The socket is closed before the number is returned, because the server has to
    // bind that port itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// Probes with a full TCP connect that is dropped at once, so the server sees a client that sends
// nothing. False means that the connect failed, and the caller can simply try again.
bool accepts(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// Reads in binary, so no byte is translated. A file that cannot be opened gives an empty string
// instead of an error.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A server started in its own process group with its output in a log file;
// the group is stopped on destruction.
class ServerProcess {
public:
    // Blocks until the port accepts a connection, the process has exited or five seconds are over.
    // A failure does not throw: it leaves a text in problem_ and startup_ at zero. A server that
    // runs but never accepted is still stopped by the destructor, as pid_ is set by then.
    ServerProcess(const std::vector<std::string>& argv, const std::string& log, uint16_t port)
        : log_(log), port_(port)
    {
        if (::access(argv[0].c_str(), X_OK) != 0) {
            problem_ = argv[0] + " is not installed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child carries out these actions in the order they are added. Descriptor 1 must be
        // the log before 2 becomes a copy of it, or error messages would go elsewhere. O_TRUNC
        // empties the log at each start.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Group 0 means a new group whose id is the child's own pid. This lets the destructor
        // reach the server and its helpers with kill(-pid_).
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        // args only borrows the characters of argv, which must stay alive until posix_spawn
        // returns. The null pointer added at the end marks the end of the list.
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // posix_spawn returns an error number, not -1, and leaves the pid unspecified on failure.
        // Setting pid_ to -1 keeps the check below and the destructor from taking a stray value
        // for a process.
        if (posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (pid_ <= 0) {
            problem_ = "cannot start " + argv[0];
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        // The wait also ends when the process dies, so a bad configuration shows at once instead
        // of after five seconds. exited() is asked again because the wait succeeds for a dead
        // process too.
        if (!waitFor([&] { return accepts(port_) || exited(); }, std::chrono::seconds(5)) || exited()) {
            problem_ = argv[0] + " did not start:\n" + readFile(log_);
            return;
        }
        startup_ = std::chrono::steady_clock::now() - start;
    }

    // SIGTERM comes first, with three seconds to comply, then SIGKILL, which cannot be ignored.
    // The child is reaped on both ways, or it would stay a zombie. Nothing is signalled when it
    // was reaped earlier, since the pid is no longer its own.
    ~ServerProcess()
    {
        if (pid_ <= 0 || reaped_)
            return;
        ::kill(-pid_, SIGTERM);
        if (!waitFor([&] { return exited(); }, std::chrono::seconds(3))) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // Helpers the server forked may outlive it briefly.
        ::kill(-pid_, SIGKILL);
    }

    // Empty when the server is up; else what went wrong.
    const std::string& problem() const { return problem_; }
    // Time from just after the spawn until the port accepted. It is zero when the start failed, so
    // it means nothing unless problem() is empty.
    std::chrono::steady_clock::duration startup() const { return startup_; }
    uint16_t port() const { return port_; }
    // What the server wrote so far, for failure messages.
    std::string log() const { return readFile(log_); }

private:
    // waitpid reports a dead child just once; a later call fails and would look like a process
    // still running. reaped_ keeps the answer, so the waiting loops can ask repeatedly.
    bool exited()
    {
        if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_)
            reaped_ = true;
        return reaped_;
    }

    std::string log_;
    uint16_t port_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string problem_;
    std::chrono::steady_clock::duration startup_{};
};

// A dante configuration on the port; with username, clients must give a
// user name and password known to the system's password files.
std::string danteConfig(uint16_t port, bool username)
{
    // Dante needs both pass blocks: the client rule admits the TCP connection, the socks rule the
    // request inside it. Only the connect command is allowed, so BIND cannot be tried against this
    // configuration.
    return "logoutput: stderr\n"
           "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
           "external: 127.0.0.1\n"
           "clientmethod: none\n"
           "socksmethod: " + std::string(username ? "username" : "none") + "\n"
           "user.privileged: root\n"
           "user.unprivileged: nobody\n"
           "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
           "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n}\n";
}

// The dante account: user "wendrelproxy", password "s3cret".
const char* const kDanteUser = "wendrelproxy";
const char* const kDantePassword = "s3cret";
// The line has to fit kDanteUser and kDantePassword, so a change to one of the three means
// changing the others. It ends with a newline because it is appended to a copy of the shadow file.
const char* const kDanteShadow =
    "wendrelproxy:$6$wendreltest$zfz9CTDBhjLYr5/Ub2zkrEb83UGPJEajEd7m9KnN/"
    "I9vFwBMc9mKtntvU.Ua6vKCursvOTo4WAv.JVzhMR6uz0:20000:0:99999:7:::\n";

class Interop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        // The fixed seed gives the same content in every run.
        std::mt19937 random(11);
        // 6 MiB plus 333 makes 6291789 bytes, which is 96 times the 65536-byte buffer of
        // fetchThrough and 333 bytes more, so the length is no multiple of that buffer.
        std::string data(6 * 1024 * 1024 + 333, '\0');
        for (auto& b : data)
            b = static_cast<char>(random());
        ::mkdir(dir_->file("www").c_str(), 0755);
        dir_->write("www/big.bin", data);
        dir_->write("www/small.txt", "small file\n");
        *file_ = data;

        const uint16_t port = freePort();
        const std::string d = dir_->path();
        // With "daemon off" nginx remains the process that was spawned, so its pid and exit can be
        // followed. The temp paths lead into the scratch directory, because the built-in ones may
        // not be writable for the user running the test.
        dir_->write("nginx.conf",
                    "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                    "pid " + d + "/nginx.pid;\nerror_log stderr;\n"
                    "events { worker_connections 64; }\n"
                    "http {\n  access_log off;\n"
                    "  client_body_temp_path " + d + "/t_body;\n  proxy_temp_path " + d + "/t_proxy;\n"
                    "  fastcgi_temp_path " + d + "/t_fcgi;\n  uwsgi_temp_path " + d + "/t_uwsgi;\n"
                    "  scgi_temp_path " + d + "/t_scgi;\n"
                    "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n"
                    "    root " + d + "/www;\n  }\n}\n");
        // nginx opens an error log before it has read its configuration; -e puts that one into the
        // scratch directory too.
        nginx_ = new ServerProcess({kNginx, "-e", d + "/nginx.err", "-p", d, "-c", d + "/nginx.conf"},
                                   d + "/nginx.log", port);
    }

    static void TearDownTestSuite()
    {
        // The server goes first, as its configuration, log and served files lie in the directory.
        // file_ stays allocated: it is created once at program start and SetUpTestSuite only
        // assigns to it.
        delete nginx_;
        delete dir_;
        nginx_ = nullptr;
        dir_ = nullptr;
    }

    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against an
    // nginx that is not up.
    void SetUp() override { ASSERT_EQ(nginx_->problem(), ""); }

    static std::string url(const std::string& path)
    {
        return "http://127.0.0.1:" + std::to_string(nginx_->port()) + path;
    }

    // A failed start passes the one-second limit because its startup() is zero. The caller
    // therefore has to check problem() itself.
    static std::unique_ptr<ServerProcess> start(const std::string& name, std::vector<std::string> argv,
                                                uint16_t port)
    {
        auto server = std::make_unique<ServerProcess>(argv, dir_->file(name + ".log"), port);
        EXPECT_LT(server->startup(), std::chrono::seconds(1)) << name;
        return server;
    }

    // Fetches /big.bin from nginx through the proxy with an HTTP/1.0 GET over
    // the tunnel; null socket: the proxy connect failed.
    static bool fetchThrough(uint32_t type, uint16_t proxyPort, const char* user, const char* password,
                             std::string& body)
    {
        i4_proxy_record record;
        record.type = type;
        record.host = "127.0.0.1";
        record.port = proxyPort;
        record.user = user;
        record.password = password;
        std::unique_ptr<i4_protocol> protocol(i4_new_tcpip_protocol(&record));
        std::unique_ptr<i4_address> to(protocol->resolve("127.0.0.1"));
        if (!to)
            return false;
        // This is the destination the proxy is asked for, which is nginx; the proxy's own host and
        // port come from the record.
        to->setPort(nginx_->port());
        std::unique_ptr<i4_socket> sock(protocol->connect(to.get(), I4_SOCK_STREAM, true, 0, 0));
        if (!sock)
            return false;
        // With HTTP/1.0 and no keep-alive the server closes after the body, and that close is what
        // ends the read loop below.
        const std::string request = "GET /big.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (sock->write(request.data(), static_cast<int64_t>(request.size())) !=
            static_cast<int64_t>(request.size()))
            return false;
        std::string response;
        std::vector<char> buffer(65536);
        for (;;) {
            // Ten seconds without data count as failure. The limit applies to each wait, not to
            // the whole transfer.
            if (!(sock->wait(I4_SOCK_READABLE, 10000) & I4_SOCK_READABLE))
                return false;
            const int64_t n = sock->read(buffer.data(), static_cast<int64_t>(buffer.size()));
            // A negative result ends the loop, while 0 appends nothing and waits again. A body
            // that broke off is not noticed here; the callers find it when they compare with
            // file_.
            if (n < 0)
                break;
            response.append(buffer.data(), static_cast<size_t>(n));
        }
        const size_t head = response.find("\r\n\r\n");
        // nginx answers with HTTP/1.1 even to a 1.0 request, so the first 12 characters are fixed.
        // Anything else, or a response without the blank line, leaves body untouched.
        if (response.compare(0, 12, "HTTP/1.1 200") != 0 || head == std::string::npos)
            return false;
        body = response.substr(head + 4);
        return true;
    }

    // The proxy refuses the connect at once, well before the handshake limit.
    static bool refusedPromptly(uint32_t type, uint16_t proxyPort, const char* user, const char* password)
    {
        std::string body;
        const auto start = std::chrono::steady_clock::now();
        // A fetch that fails only after five seconds or more counts as not refused, so a client
        // that merely runs into its time limit does not pass.
        const bool fetched = fetchThrough(type, proxyPort, user, password, body);
        return !fetched && std::chrono::steady_clock::now() - start < std::chrono::seconds(5);
    }

    static TempDir* dir_;
    static ServerProcess* nginx_;
    static std::string* file_;
};

TempDir* Interop::dir_ = nullptr;
ServerProcess* Interop::nginx_ = nullptr;
std::string* Interop::file_ = new std::string;

}  // namespace

TEST_F(Interop, NginxServesFilesToTheHttpClient)
{
    i4_HttpConnection http;
    ASSERT_EQ(http.getToFile(url("/big.bin").c_str(), dir_->file("fetched.bin").c_str()), 0);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of binary data on a
    // mismatch.
    EXPECT_TRUE(dir_->read("fetched.bin") == *file_);

    i4_str text;
    EXPECT_EQ(http.getToString(url("/small.txt").c_str(), text), 0);
    EXPECT_STREQ(text.c_str(), "small file\n");
    i4_str missing;
    // The client returns 0 for success and the HTTP status for a refusal; the text of the error
    // page must not end up in the string.
    EXPECT_EQ(http.getToString(url("/missing.txt").c_str(), missing), 404);
    EXPECT_TRUE(missing.isEmpty());
}

TEST_F(Interop, TinyproxyTunnelsWithAndWithoutAPassword)
{
    const uint16_t open = freePort();
    const uint16_t guarded = freePort();
    dir_->write("tinyproxy-open.conf", "Port " + std::to_string(open) +
                                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
                                           "Allow 127.0.0.1\nLogLevel Error\n");
    dir_->write("tinyproxy-auth.conf", "Port " + std::to_string(guarded) +
                                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
                                           "Allow 127.0.0.1\nLogLevel Error\nBasicAuth user s3cret\n");
    // -d keeps tinyproxy in the foreground, which ServerProcess needs to follow its pid.
    auto a = start("tinyproxy-open", {kTinyproxy, "-d", "-c", dir_->file("tinyproxy-open.conf")}, open);
    auto b = start("tinyproxy-auth", {kTinyproxy, "-d", "-c", dir_->file("tinyproxy-auth.conf")}, guarded);
    ASSERT_EQ(a->problem(), "");
    ASSERT_EQ(b->problem(), "");

    std::string body;
    ASSERT_TRUE(fetchThrough(I4_PROXY_HTTP, open, "", "", body));
    EXPECT_TRUE(body == *file_);
    body.clear();
    ASSERT_TRUE(fetchThrough(I4_PROXY_HTTP, guarded, "user", "s3cret", body));
    EXPECT_TRUE(body == *file_);
    EXPECT_TRUE(refusedPromptly(I4_PROXY_HTTP, guarded, "user", "wrong")) << "a wrong password";
    EXPECT_TRUE(refusedPromptly(I4_PROXY_HTTP, guarded, "", "")) << "no password";
}

TEST_F(Interop, DanteTunnelsSocks4AndSocks5WithAUserNameAndPassword)
{
    ASSERT_EQ(::geteuid(), 0u) << "dante's password check needs root to mount its password files";
    // Dante checks user names against the system's password files: it runs
    // in a mount namespace of its own, where a copy of them holds the account.
    dir_->write("passwd", readFile("/etc/passwd") + kDanteUser + ":x:64999:65534::/nonexistent:/usr/sbin/nologin\n");
    dir_->write("shadow", readFile("/etc/shadow") + kDanteShadow);
    ::chmod(dir_->file("shadow").c_str(), 0640);
    const uint16_t socks4 = freePort();
    const uint16_t socks5 = freePort();
    dir_->write("dante4.conf", danteConfig(socks4, false));
    dir_->write("dante5.conf", danteConfig(socks5, true));
    auto a = start("dante4", {kDanted, "-f", dir_->file("dante4.conf")}, socks4);
    // The arguments after the script become $0, $1 and $2: the two password files and the
    // configuration. exec puts dante in the shell's place, so the spawned pid is the server's own.
    // If a mount fails, the && chain ends the shell and ServerProcess reports the early exit.
    auto b = start("dante5",
                   {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                    "mount --bind \"$0\" /etc/passwd && mount --bind \"$1\" /etc/shadow && exec " +
                        std::string(kDanted) + " -f \"$2\"",
                    dir_->file("passwd"), dir_->file("shadow"), dir_->file("dante5.conf")},
                   socks5);
    ASSERT_EQ(a->problem(), "");
    ASSERT_EQ(b->problem(), "");

    std::string body;
    ASSERT_TRUE(fetchThrough(I4_PROXY_SOCKS4, socks4, "", "", body));
    EXPECT_TRUE(body == *file_);
    body.clear();
    ASSERT_TRUE(fetchThrough(I4_PROXY_SOCKS5, socks5, kDanteUser, kDantePassword, body)) << b->log();
    EXPECT_TRUE(body == *file_);
    EXPECT_TRUE(refusedPromptly(I4_PROXY_SOCKS5, socks5, kDanteUser, "wrong")) << "a wrong password";
    EXPECT_TRUE(refusedPromptly(I4_PROXY_SOCKS5, socks5, "", "")) << "no password";
}

TEST_F(Interop, MicrosocksTunnelsSocks5)
{
    const uint16_t open = freePort();
    const uint16_t guarded = freePort();
    // microsocks takes its settings from the command line, so no configuration file is written.
    // Without -u and -P it asks for no password.
    auto a = start("microsocks-open", {kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(open)}, open);
    auto b = start("microsocks-auth",
                   {kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(guarded), "-u", "user", "-P", "s3cret"},
                   guarded);
    ASSERT_EQ(a->problem(), "");
    ASSERT_EQ(b->problem(), "");

    std::string body;
    ASSERT_TRUE(fetchThrough(I4_PROXY_SOCKS5, open, "", "", body));
    EXPECT_TRUE(body == *file_);
    body.clear();
    ASSERT_TRUE(fetchThrough(I4_PROXY_SOCKS5, guarded, "user", "s3cret", body));
    EXPECT_TRUE(body == *file_);
    EXPECT_TRUE(refusedPromptly(I4_PROXY_SOCKS5, guarded, "user", "wrong")) << "a wrong password";
}
