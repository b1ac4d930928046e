/*
 * Accepts connections on one thread, gathers each one's bytes until a blank line ends a request
 * head, parses and records the head, then calls the script on that same thread. A script that
 * blocks therefore holds up every other connection. The connection table belongs to that thread
 * until it is joined, while the recorded requests are shared with the test under a mutex. Stopping
 * goes through a flag and a pipe that wakes the poll.
 */
#pragma once
// A scripted HTTP server on a loopback port chosen by the system, for what a
// real server cannot be made to do. One thread polls the listening socket
// and every connection; each complete request head is recorded and handed to
// the script, which answers through the Exchange (whole, in small pieces,
// then possibly closing the connection).
#include "LoopbackPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedHttpServer {
public:
    // Both ends of the range are inclusive, and they stay 0 when hasRange is false.
    struct Request {
        int connection = 0;   // 1 for the first connection accepted
        std::string bytes;    // the whole request head
        std::string path;
        bool hasRange = false;
        uint64_t first = 0, last = 0;
    };

    // Refers to a request that lives only for the one script call, so a script must not keep the
    // Exchange.
    class Exchange {
    public:
        Exchange(int fd, const Request& request) : fd_(fd), request_(request) {}
        const Request& request() const { return request_; }
        // Sends all bytes (in pieces of at most `piece` bytes, each its own
        // send call, when piece is non-zero).
        void send(const std::string& bytes, size_t piece = 0) {
            size_t at = 0;
            // send may take fewer bytes than offered, so the loop goes on from where it stopped.
            // Ten bytes with a piece of 4 go out as 4, 4 and 2.
            while (at < bytes.size()) {
                size_t n = bytes.size() - at;
                if (piece != 0 && n > piece) n = piece;
                // MSG_NOSIGNAL turns writing to a closed peer into an error instead of a SIGPIPE
                // that would end the test program. The rest of the answer is then dropped.
                const ssize_t sent = ::send(fd_, bytes.data() + at, n, MSG_NOSIGNAL);
                if (sent <= 0) return;
                at += static_cast<size_t>(sent);
            }
        }
        // Closes the connection once the script returns.
        void close() { close_ = true; }
        bool closing() const { return close_; }

    private:
        int fd_;
        const Request& request_;
        bool close_ = false;
    };

    using Script = std::function<void(Exchange&)>;

    explicit ScriptedHttpServer(Script script) : script_(std::move(script)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        port_ = bindAnyPort(listen_);
        ::listen(listen_, 64);
        ::pipe(wake_);
        // Started last, when the socket listens and the pipe exists, since loop() uses both at
        // once. Clients can connect as soon as the constructor returns.
        thread_ = std::thread([this] { loop(); });
    }

    ~ScriptedHttpServer() {
        // The flag alone would be noticed only after the poll's timeout of up to a second; the
        // byte in the pipe ends the wait at once. The join must come before the closing below,
        // because the thread uses these descriptors and the table without a lock.
        stop_ = true;
        const char byte = 0;
        (void)::write(wake_[1], &byte, 1);
        thread_.join();
        for (auto& c : connections_) ::close(c.first);
        ::close(listen_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Returns a copy made under the lock, so the caller can go through it while more requests
    // arrive.
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_;
    }
    int connectionsAccepted() const { return accepted_.load(); }

    // --- answers -----------------------------------------------------------------------

    // A 206 answer with the requested bytes of file (and extra header lines).
    static std::string partial(const std::string& file, const Request& r, const std::string& extra = "") {
        // An end beyond the file is cut to its last byte: for 10 bytes and a request of 5-99 the
        // answer is bytes 5-9/10 with a length of 5. The file must not be empty and r.first must
        // lie within it.
        const uint64_t last = r.last < file.size() ? r.last : file.size() - 1;
        const std::string body = file.substr(r.first, last - r.first + 1);
        return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(r.first) + "-" +
               std::to_string(last) + "/" + std::to_string(file.size()) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
    }
    static std::string whole(const std::string& file, const std::string& extra = "") {
        // The blank line is added right after extra, so each extra header line must bring its own
        // line end. The same holds for the other two answers.
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.size()) + "\r\n" + extra + "\r\n" + file;
    }
    static std::string status(int code, const std::string& extra = "") {
        return "HTTP/1.1 " + std::to_string(code) + " Whatever\r\nContent-Length: 0\r\n" + extra + "\r\n";
    }

private:
    static Request parse(int connection, const std::string& head) {
        Request r;
        r.connection = connection;
        r.bytes = head;
        // The path is what lies between the first two spaces. In "GET /a HTTP/1.1" these are at 3
        // and 6, which gives two characters from position 4. With fewer than two spaces the path
        // stays empty.
        const size_t space = head.find(' ');
        const size_t space2 = head.find(' ', space + 1);
        if (space != std::string::npos && space2 != std::string::npos) r.path = head.substr(space + 1, space2 - space - 1);
        const size_t range = head.find("Range: bytes=");
        if (range != std::string::npos) {
            unsigned long long first = 0, last = 0;
            // Only a range with both ends counts; "bytes=5-" and "bytes=-5" leave hasRange false.
            // Of several ranges the first is taken. The header name is matched exactly as written
            // here.
            if (std::sscanf(head.c_str() + range, "Range: bytes=%llu-%llu", &first, &last) == 2) {
                r.hasRange = true;
                r.first = first;
                r.last = last;
            }
        }
        return r;
    }

    void loop() {
        int next = 1;
        while (!stop_) {
            // Built anew each round because connections come and go. The pipe is at 0 and the
            // listening socket at 1, so connections begin at index 2.
            std::vector<pollfd> fds;
            fds.push_back({wake_[0], POLLIN, 0});
            fds.push_back({listen_, POLLIN, 0});
            for (auto& c : connections_) fds.push_back({c.first, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept(listen_, nullptr, nullptr);
                if (fd >= 0) {
                    // The system reuses descriptor numbers, so each connection gets a running
                    // number of its own and starts with nothing pending. It is not in this round's
                    // list and is first read in the next one.
                    connections_[fd] = Connection{next++, std::string()};
                    ++accepted_;
                }
            }
            // Closing waits until the pass is over: erasing an entry inside it would leave the
            // reference c dangling while its heads are still being handled.
            std::vector<int> closed;
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int fd = fds[i].fd;
                char buffer[65536];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                // Zero means the peer closed and a negative value is an error; the connection is
                // dropped either way.
                if (n <= 0) {
                    closed.push_back(fd);
                    continue;
                }
                Connection& c = connections_[fd];
                c.pending.append(buffer, static_cast<size_t>(n));
                size_t end;
                // A head may arrive in several reads, or several heads in one. Each complete head
                // is cut off with its four-byte end, and the rest waits in pending. Bytes of a
                // request body would be taken for the start of the next head, so scripts serve
                // requests without one.
                while ((end = c.pending.find("\r\n\r\n")) != std::string::npos) {
                    const Request request = parse(c.number, c.pending.substr(0, end + 4));
                    c.pending.erase(0, end + 4);
                    {
                        // The lock is released before the script runs, so a script may call
                        // requests() itself. Recording comes first, so a client that has its
                        // answer also finds its request listed.
                        std::lock_guard<std::mutex> hold(mutex_);
                        requests_.push_back(request);
                    }
                    Exchange exchange(fd, request);
                    script_(exchange);
                    if (exchange.closing()) {
                        closed.push_back(fd);
                        // Further heads already received on this connection are neither recorded
                        // nor answered.
                        break;
                    }
                }
            }
            for (int fd : closed) {
                ::shutdown(fd, SHUT_RDWR);
                ::close(fd);
                connections_.erase(fd);
            }
        }
    }

    struct Connection {
        int number = 0;
        std::string pending;
    };

    Script script_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    // Keyed by socket descriptor.
    std::map<int, Connection> connections_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};
