#pragma once
// Runs the real client binary as a child process for end-to-end tests: its
// standard input, output and error are pipes; output is read with poll
// against a deadline. When the object goes, a client still running is ended
// in order (SIGTERM, which also has a sanitized client check its heap for
// leaks) within kStopBound; one that does not end by then is killed with
// SIGKILL and the test fails. A LeakSanitizer report on the client's
// standard error fails the test too, however the client ended. A client the
// test killed itself (signal(SIGKILL), as crash tests do) is only reaped.
// ClientHome is a client's own HOME with a free door port, to start clients
// in.
#include "LoopbackPort.h"
#include "TempDir.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef WENDREL_BINARY
#error "WENDREL_BINARY must name the client binary"
#endif

using namespace std::chrono_literals;

// What the client prints once it is ready for commands.
inline const std::string kGreeting = "Welcome to Wendrel command line client 1.3.0\n";

struct ClientLaunch {
    std::vector<std::string> arguments;
    std::string home;        // HOME of the child; empty: unset
    std::string workingDir;  // empty: the test's own
    bool asNobody = false;   // drop to uid/gid 65534 before exec (needs root)
    // When set (and home is), the settings directory the arguments select is
    // made (mode 0700) with a pref.xml holding this "doorPort" unless one is
    // there already, so the client never takes the fixed default peer port.
    // "0" opens no door. Tests that check that no settings directory appears
    // clear it.
    std::string doorPort = "0";
    // Further keys of the seeded pref.xml (name, value), in order; e.g.
    // {"annexPort", std::to_string(freePort(SOCK_DGRAM))}.
    std::vector<std::pair<std::string, std::string>> settings{};
    // Environment variables of the child (name, value), set after HOME and
    // after TMPDIR is cleared; e.g. {"TMPDIR", dir} for the admin cookie.
    std::vector<std::pair<std::string, std::string>> environment{};
    // When not 0, the child's descriptor limit (RLIMIT_NOFILE, soft and
    // hard), as "ulimit -n" would set it; the child then starts with no
    // descriptor of the test's beyond its standard three.
    uint64_t fileLimit = 0;
};

// A port the OS hands out for the socket type right now (SOCK_STREAM or
// SOCK_DGRAM); 0 when none could be had.
// A TCP port stays held for the test process's life by a socket bound to it
// on every address with SO_REUSEADDR and never listening: a client, which
// listens with SO_REUSEADDR, can still take it, but no other bind to a
// port of the system's choice and no outgoing connection's local port can,
// in this process or another, while the tests run many at once. A UDP port
// is free again on return (a second UDP socket with SO_REUSEADDR would
// share its datagrams), so another process may take it first.
inline int freePort(int type = SOCK_STREAM) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    const int on = 1;
    if (type == SOCK_STREAM && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
        const int port = bindAnyPort(fd, INADDR_ANY);
        if (port != 0) return port;  // the descriptor is kept: it holds the port
    }
    const int port = bindAnyPort(fd);
    ::close(fd);
    return port;
}

// The text of a settings file in dir ("pref.xml"); empty when unreadable.
inline std::string readSettingsFile(const std::string& dir, const std::string& name = "pref.xml") {
    std::string text;
    FILE* f = std::fopen((dir + "/" + name).c_str(), "rb");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

// The settings directory of a run: HOME/.wendrel, or HOME/.wendrel-N with
// --instance=N for N of 1 or more.
inline std::string settingsDirFor(const ClientLaunch& launch) {
    std::string dir = launch.home + "/.wendrel";
    for (const std::string& a : launch.arguments) {
        if (a.rfind("--instance=", 0) != 0) continue;
        int n = std::atoi(a.c_str() + 11);
        dir = launch.home + "/.wendrel" + (n >= 1 ? "-" + std::to_string(n) : std::string());
    }
    return dir;
}

// Whether the client saved its settings in dir: its own pref.xml always
// carries the verbose flag, which the seeded one lacks.
inline bool settingsSavedIn(const std::string& dir) {
    return readSettingsFile(dir).find("<enableVerbose>") != std::string::npos;
}

class ClientProcess {
public:
    explicit ClientProcess(const ClientLaunch& launch) { start(launch); }
    ~ClientProcess() { stop(); }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& output() const { return out_; }
    const std::string& errors() const { return err_; }

    void send(const std::string& text) {
        ASSERT_GE(in_, 0) << "input already closed";
        // A client that has died makes the write fail (EPIPE) rather than
        // end the test program with SIGPIPE.
        static const bool pipeSignalIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
        (void)pipeSignalIgnored;
        ASSERT_EQ(::write(in_, text.data(), text.size()), ssize_t(text.size()))
            << "the client no longer reads its input: " << std::strerror(errno);
    }
    void closeInput() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    void signal(int number) {
        if (number == SIGKILL) killed_ = true;
        ASSERT_EQ(::kill(pid_, number), 0);
    }

    // How long an orderly stop (SIGTERM) may take.
    static constexpr std::chrono::seconds kStopBound{30};

    // Reads until the output contains `text` (searched from `from`), or the
    // deadline passes.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = 20s,
                       size_t from = 0) {
        return waitFor([&] {
            pump(20);
            return out_.find(text, from) != std::string::npos;
        }, timeout, 0ms);
    }

    // Types a line and waits until the client prints `expect` after it;
    // false at the deadline.
    bool ask(const std::string& line, const std::string& expect, std::chrono::milliseconds timeout = 20s) {
        const size_t from = out_.size();
        send(line + "\n");
        return waitForOutput(expect, timeout, from);
    }

    // The console prompt the client prints before it reads a line.
    static constexpr const char* kPrompt = "> ";

    // Types one command line and returns exactly what it printed: the line
    // is followed by an "echo" of a marker, and the output between the two
    // (less the prompt before the marker's line) is the command's. Waits
    // for the prompt first, so nothing printed earlier is counted. Sets
    // `ok` false at the deadline.
    std::string command(const std::string& line, bool* ok = nullptr, std::chrono::milliseconds timeout = 20s) {
        if (ok) *ok = false;
        if (!waitFor([&] {
                pump(20);
                return out_.size() >= 2 && out_.compare(out_.size() - 2, 2, kPrompt) == 0;
            }, timeout, 0ms))
            return "(no prompt)";
        const size_t from = out_.size();
        const std::string marker = "@@end-of-command-" + std::to_string(++markers_) + "@@";
        send(line + "\n" + "echo " + marker + "\n");
        if (!waitForOutput(marker + "\n", timeout, from)) return out_.substr(from);
        std::string text = out_.substr(from, out_.find(marker + "\n", from) - from);
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, kPrompt) == 0) text.resize(text.size() - 2);
        if (ok) *ok = true;
        return text;
    }

    // Waits for the child to end and reads the rest of its output; false
    // when it is still running at the deadline.
    bool waitForExit(std::chrono::milliseconds timeout = 20s) {
        if (pid_ < 0) return true;
        bool ended = waitFor([&] {
            pump(20);
            return reap(WNOHANG);
        }, timeout, 0ms);
        if (ended) drain();
        return ended;
    }

    // Quits as a user does ("q", then "y") and waits for the exit; false
    // when the question or the exit does not come.
    bool quit(std::chrono::milliseconds timeout = 30s) {
        send("q\n");
        if (!waitForOutput("Are you sure you want to exit?(y or n): ")) return false;
        send("y\n");
        return waitForExit(timeout);
    }

    // The last `bytes` of the output, for failure messages.
    std::string tail(size_t bytes = 4000) const { return out_.substr(out_.size() > bytes ? out_.size() - bytes : 0); }

    bool exited() const { return pid_ < 0; }
    int status() const { return status_; }
    // The exit code, or -1 when the child did not exit normally.
    int exitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

private:
    static void seedSettings(const ClientLaunch& launch) {
        if (launch.home.empty() || launch.doorPort.empty() || launch.asNobody) return;
        const std::string dir = settingsDirFor(launch);
        ::mkdir(dir.c_str(), 0700);
        const std::string pref = dir + "/pref.xml";
        if (::access(pref.c_str(), F_OK) == 0) return;
        FILE* f = std::fopen(pref.c_str(), "wb");
        ASSERT_NE(f, nullptr) << pref;
        std::fprintf(f, "<AppOptions>\n<doorPort>%s</doorPort>\n", launch.doorPort.c_str());
        for (const auto& [key, value] : launch.settings)
            std::fprintf(f, "<%s>%s</%s>\n", key.c_str(), value.c_str(), key.c_str());
        std::fprintf(f, "</AppOptions>\n");
        std::fclose(f);
    }

    void start(const ClientLaunch& launch) {
        seedSettings(launch);
        int in[2], out[2], err[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);

        std::vector<std::string> args{WENDREL_BINARY};
        args.insert(args.end(), launch.arguments.begin(), launch.arguments.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            // A clean signal state, whatever the test runner left.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (!launch.workingDir.empty() && chdir(launch.workingDir.c_str()) != 0) _exit(120);
            if (launch.home.empty()) unsetenv("HOME");
            else setenv("HOME", launch.home.c_str(), 1);
            unsetenv("TMPDIR");
            for (const auto& [name, value] : launch.environment) setenv(name.c_str(), value.c_str(), 1);
            if (launch.fileLimit != 0) {
                // Only what the client opens counts against its limit: no
                // descriptor of the test goes with it.
                ::syscall(SYS_close_range, 3u, ~0u, 0u);
                const rlimit limit{rlim_t(launch.fileLimit), rlim_t(launch.fileLimit)};
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(123);
            }
            if (launch.asNobody &&
                (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(121);
            execv(argv[0], argv.data());
            _exit(122);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        outFd_ = out[0];
        errFd_ = err[0];
    }

    // One poll of both output pipes for up to `ms` milliseconds.
    void pump(int ms) {
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        if (outFd_ < 0 && errFd_ < 0) return;
        if (poll(fds, 2, ms) <= 0) return;
        readFrom(outFd_, out_, fds[0].revents);
        readFrom(errFd_, err_, fds[1].revents);
    }

    static void readFrom(int& fd, std::string& into, short events) {
        if (fd < 0 || !(events & (POLLIN | POLLHUP | POLLERR))) return;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, size_t(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fd);
            fd = -1;
        }
    }

    // Reads what is left once the child has ended (a grandchild may hold the
    // pipes, so this too has a bound).
    void drain() {
        waitFor([&] {
            pump(20);
            return outFd_ < 0 && errFd_ < 0;
        }, 2s, 0ms);
    }

    bool reap(int flags) {
        if (pid_ < 0) return true;
        pid_t r = waitpid(pid_, &status_, flags);
        if (r == pid_) {
            pid_ = -1;
            return true;
        }
        return false;
    }

    void stop() {
        if (pid_ > 0 && !killed_) {
            ::kill(pid_, SIGTERM);
            if (!waitForExit(kStopBound))
                ADD_FAILURE() << "the client did not end within " << kStopBound.count()
                              << " s of SIGTERM and was killed\n" << tail();
        }
        closeInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap(0);
        }
        const size_t leak = err_.find("LeakSanitizer");
        if (leak != std::string::npos && !leakReported_) {
            leakReported_ = true;
            ADD_FAILURE() << "the client leaked memory:\n" << err_.substr(err_.rfind('\n', leak) + 1, 30000);
        }
        if (outFd_ >= 0) ::close(outFd_);
        if (errFd_ >= 0) ::close(errFd_);
        outFd_ = errFd_ = -1;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int status_ = 0;
    int markers_ = 0;
    bool killed_ = false;
    bool leakReported_ = false;
    std::string out_;
    std::string err_;
};

// A client's own HOME: a scratch directory, also its working directory, and
// the free door port the pref.xml seeded there gives the client.
class ClientHome : public TempDir {
public:
    ClientHome() : door(uint16_t(freePort(SOCK_STREAM))) {}

    // A client started here with these arguments and further pref.xml keys.
    ClientLaunch launch(std::vector<std::string> arguments = {},
                        std::vector<std::pair<std::string, std::string>> settings = {}) const {
        ClientLaunch how{std::move(arguments), path(), path()};
        how.doorPort = std::to_string(door);
        how.settings = std::move(settings);
        return how;
    }
    std::unique_ptr<ClientProcess> start(std::vector<std::string> arguments = {}) const {
        return std::make_unique<ClientProcess>(launch(std::move(arguments)));
    }
    // The path of a file in the client's incoming directory; a file put
    // there is shared once hashed.
    std::string incomingFile(const std::string& name) const { return file(".wendrel/incoming/" + name); }
    // Makes the settings and incoming directories, for files put there
    // before the client starts.
    void makeIncoming() const {
        ::mkdir(file(".wendrel").c_str(), 0700);
        ::mkdir(file(".wendrel/incoming").c_str(), 0700);
    }
    // How peers name the client's door in a link.
    std::string locator() const { return "bcp://127.0.0.1:" + std::to_string(door); }

    uint16_t door;
};
