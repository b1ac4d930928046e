/*
 * One background thread takes connections one at a time: it records a request's first line, then
 * blocks until release() before answering. While one is held, later connections wait in the listen
 * queue and don't show in requests() yet. Release is a latch that nothing resets, so requests
 * after it are answered at once.
 */
#pragma once
// A small HTTP server on 127.0.0.1 for tests: it keeps the request line of
// every request and answers "ok", each answer only once the test releases
// them (so a test can hold a client's request open).
#include "LoopbackPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HttpCapture {
public:
    HttpCapture()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        port_ = bindAnyPort(fd_);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpCapture()
    {
        // Set before release(), so a thread woken from a held request sees it at the next loop
        // check; the socket is closed only after the join because serve() still polls it.
        stop_ = true;
        release();
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    void release()
    {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        releasedChanged_.notify_all();
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    size_t requestCount() { return requests().size(); }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms timeout bounds how long an idle thread takes to notice stop_.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, size_t(n));
            }
            {
                std::lock_guard<std::mutex> guard(lock_);
                // Recorded before the wait, so a test can see a request that is still held. A peer
                // that closes without sending anything adds an empty string.
                requests_.push_back(head.substr(0, head.find("\r\n")));
            }
            {
                std::unique_lock<std::mutex> guard(lock_);
                releasedChanged_.wait(guard, [this] { return released_; });
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    bool released_ = false;  // under lock_
    std::mutex lock_;
    std::condition_variable releasedChanged_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

