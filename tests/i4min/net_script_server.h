#pragma once
// A loopback TCP server on a port chosen by the system whose every accepted
// connection runs a script on a thread of its own. Scripts talk raw bytes, so
// tests can answer with exactly the bytes they mean, split as they like, and
// see exactly the bytes the client sent.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptConnection {
public:
    ScriptConnection(int fd, int stopFd, int index) : fd_(fd), stopFd_(stopFd), index_(index) {}

    // 0 for the first connection the server accepted, 1 for the next ...
    int index() const { return index_; }
    int fd() const { return fd_; }
    // Everything read from the client so far.
    const std::string& received() const { return received_; }

    // Reads until the bytes read so far end with marker; false when the
    // client closed, the server stops or ten seconds pass first.
    bool readUntil(const std::string& marker)
    {
        while (received_.size() < marker.size() ||
               received_.compare(received_.size() - marker.size(), marker.size(), marker) != 0) {
            if (!readSome(1))
                return false;
        }
        return true;
    }
    // Reads exactly n more bytes; returns them (fewer when the client closed).
    std::string readExactly(size_t n)
    {
        const size_t start = received_.size();
        while (received_.size() - start < n && readSome(n - (received_.size() - start))) {
        }
        return received_.substr(start);
    }
    bool send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Sends the pieces with a short pause between them, so that the client
    // sees them in separate reads.
    bool sendPieces(const std::vector<std::string>& pieces)
    {
        for (size_t i = 0; i < pieces.size(); i++) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            if (!send(pieces[i]))
                return false;
        }
        return true;
    }
    // Keeps the connection open until the client closes it or the server
    // stops; what the client sends meanwhile is recorded.
    void holdOpen()
    {
        while (readSome(4096)) {
        }
    }

private:
    bool readSome(size_t max)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || ::poll(fds, 2, static_cast<int>(left)) <= 0 || fds[1].revents)
                return false;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, max < sizeof buffer ? max : sizeof buffer, 0);
            if (n <= 0)
                return false;
            received_.append(buffer, static_cast<size_t>(n));
            return true;
        }
    }

    int fd_;
    int stopFd_;
    int index_;
    std::string received_;
};

class ScriptServer {
public:
    using Script = std::function<void(ScriptConnection&)>;

    explicit ScriptServer(Script script) : script_(std::move(script))
    {
        stopFd_ = ::eventfd(0, EFD_CLOEXEC);
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(listenFd_, 64) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~ScriptServer()
    {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
        if (acceptor_.joinable())
            acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            workers.swap(workers_);
        }
        for (auto& w : workers)
            w.join();
        ::close(listenFd_);
        ::close(stopFd_);
    }

    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int accepted() const { return accepted_.load(); }
    int finished() const { return finished_.load(); }
    // What the client sent on connection i (complete once its script ended).
    std::string received(int i) const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return i >= 0 && static_cast<size_t>(i) < received_.size() ? received_[static_cast<size_t>(i)]
                                                                   : std::string();
    }

private:
    void acceptLoop()
    {
        for (;;) {
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents)
                return;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const int index = accepted_.fetch_add(1);
            std::lock_guard<std::mutex> hold(mutex_);
            received_.resize(static_cast<size_t>(index) + 1);
            workers_.emplace_back([this, fd, index] {
                ScriptConnection c(fd, stopFd_, index);
                script_(c);
                ::close(fd);
                {
                    std::lock_guard<std::mutex> hold2(mutex_);
                    received_[static_cast<size_t>(index)] = c.received();
                }
                finished_.fetch_add(1);
            });
        }
    }

    Script script_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<std::string> received_;
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
};
