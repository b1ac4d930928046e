/*
 * Writes a configuration, spawns nginx with it and waits until the port accepts connections,
 * trying again on another port when that fails. Nothing is thrown: the outcome is left in
 * problem(), which a caller checks before using url(). The process id and the reaped flag tie
 * starting, polling and stopping together, so that the child is waited for once and never
 * signalled after that. The access log is read from disk again on each call.
 */
#pragma once
// Debian's nginx for tests and benchmarks: one foreground process as the
// current user, listening on a free loopback port, with its configuration,
// pid, logs and document root in a directory the caller gives. Its access
// log names the connection and the request number on it for every request
// ("<connection> <request on it> <status> <range header> <request line>").
// Stopped with its process group on destruction.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WaitFor.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that nginx inherits
// the test's environment.
extern char** environ;

// Owns one child process. Copying is deleted because two copies would both try to stop the same
// process.
class NginxServer {
public:
    static constexpr const char* kBinary = "/usr/sbin/nginx";

    // root: the document root. extra: more directives inside the server
    // block (such as a location with limit_rate).
    NginxServer(const std::string& dir, const std::string& root, const std::string& extra = "") : dir_(dir) {
        // Returning here leaves pid_ at -1, so the destructor finds nothing to stop.
        if (::access(kBinary, X_OK) != 0) {
            problem_ = std::string(kBinary) + " is not installed";
            return;
        }
        // A port found free may be taken before nginx binds it: try again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // The port is written into the configuration, so each attempt needs a new file as well
            // as a new port. After five failures problem_ keeps the text of the last one.
            port_ = freePort();
            writeConfig(root, extra);
            if (start()) {
                problem_.clear();
                return;
            }
        }
    }

    ~NginxServer() { stop(); }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Empty when the server is up.
    const std::string& problem() const { return problem_; }
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string accessLog() const { return readFile(dir_ + "/access.log"); }
    // The access log's lines.
    std::vector<std::string> accessLines() const {
        std::vector<std::string> lines;
        std::istringstream in(accessLog());
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
        return lines;
    }

    // Binds to port 0, reads back the port the system chose and closes the socket. The port is
    // therefore only known to be free, not reserved.
    static uint16_t freePort() {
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

    static bool accepts(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
    }

    // A file that cannot be opened reads as an empty string, so the log may be asked for before
    // nginx has made it.
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void writeConfig(const std::string& root, const std::string& extra) {
        const std::string& d = dir_;
        std::ofstream out(d + "/nginx.conf", std::ios::trunc);
        // With no daemon and no master process, the spawned pid is the server itself, which is
        // what waitpid and the signals rely on. The temporary paths lie in the caller's directory
        // because the built-in ones may not be writable for an ordinary user. The high keepalive
        // limit stops nginx from closing a connection after many requests.
        out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
            << "events { worker_connections 256; }\n"
            << "http {\n"
            << "  log_format conns '$connection $connection_requests $status \"$http_range\" \"$request\"';\n"
            << "  access_log " << d << "/access.log conns;\n"
            << "  sendfile on;\n  keepalive_requests 1000000;\n  keepalive_timeout 120s;\n"
            << "  client_body_temp_path " << d << "/t_body;\n  proxy_temp_path " << d << "/t_proxy;\n"
            << "  fastcgi_temp_path " << d << "/t_fcgi;\n  uwsgi_temp_path " << d << "/t_uwsgi;\n"
            << "  scgi_temp_path " << d << "/t_scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
            << "    root " << root << ";\n" << extra << "\n  }\n}\n";
    }

    bool start() {
        const std::string log = dir_ + "/nginx.out";
        // The -e option names the error log for messages written before the configuration has been
        // read.
        const std::vector<std::string> argv = {kBinary, "-e", dir_ + "/error.log", "-p", dir_, "-c",
                                               dir_ + "/nginx.conf"};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Comes after descriptor 1 is opened, so that stderr joins stdout in the same file.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 puts the child into a new group numbered like its pid. Signals to -pid_ then
        // reach nginx and not the test's own group.
        posix_spawnattr_setpgroup(&attributes, 0);
        // These pointers lead into the strings of argv, which must live until the spawn returns.
        // The list ends with a null pointer.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = -1;
        reaped_ = false;
        if (posix_spawn(&pid_, kBinary, &actions, &attributes, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (pid_ <= 0) {
            problem_ = "cannot start nginx";
            return false;
        }
        // A connection may be accepted by another process that took the port while nginx itself
        // gave up, so the child must also still be running.
        if (waitFor([&] { return exited() || accepts(port_); }, std::chrono::seconds(10)) && !exited()) return true;
        problem_ = "nginx did not start:\n" + readFile(log) + readFile(dir_ + "/error.log");
        stop();
        return false;
    }

    void stop() {
        // A reaped pid may already belong to another process, and a pid of -1 would turn the group
        // signal below into one for process 1.
        if (pid_ <= 0 || reaped_) return;
        ::kill(-pid_, SIGTERM);
        // SIGTERM gets three seconds. After that SIGKILL follows with a blocking wait, so no
        // zombie is left.
        if (!waitFor([&] { return exited(); }, std::chrono::seconds(3))) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            reaped_ = true;
        }
    }

    bool exited() {
        // waitpid reports the exit only once, so the flag remembers it for later calls.
        if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
    }

    std::string dir_;
    std::string problem_ = "not started";
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool reaped_ = false;
};
