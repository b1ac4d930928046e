// Throughput of the HTTP client's GET into a file against a plain socket read
// of the same bytes in the same run: a local server sends 256 MiB with a
// "Content-Length" head, fetched with getToFile into a file that discards
// what it gets, and read with plain blocking recv calls into a buffer.
// Counter "ratio" = client throughput / plain read throughput.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "i4min/file/i4_file.h"
#include "i4min/net/i4_http_connection.h"

namespace {

constexpr int64_t kBytes = int64_t{256} << 20;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Answers every request on a loopback port with a head and kBytes of body.
class BodyServer {
public:
    BodyServer() : chunk_(1 << 20)
    {
        for (size_t i = 0; i < chunk_.size(); i++)
            chunk_[i] = static_cast<char>(i * 131 + 7);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            std::fprintf(stderr, "cannot listen on loopback\n");
            std::abort();
        }
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~BodyServer()
    {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    void serve()
    {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            // The request head, then the answer.
            std::string request;
            char b[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, b, sizeof b, 0);
                if (n <= 0)
                    break;
                request.append(b, static_cast<size_t>(n));
            }
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBytes) + "\r\n\r\n";
            bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size());
            for (int64_t left = kBytes; ok && left > 0;) {
                const size_t n = left < int64_t(chunk_.size()) ? size_t(left) : chunk_.size();
                const ssize_t sent = ::send(c, chunk_.data(), n, MSG_NOSIGNAL);
                ok = sent > 0;
                left -= sent;
            }
            ::close(c);
        }
    }

    std::vector<char> chunk_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A file that counts what is written to it and keeps nothing.
class CountingSink : public i4_file {
public:
    int64_t read(void*, int64_t) override { return 0; }
    int64_t write(const void*, int64_t n) override
    {
        bytes += n;
        return n;
    }
    int64_t seek(int64_t) override { return 0; }
    int64_t size() override { return bytes; }
    int64_t tell() override { return bytes; }
    int64_t bytes = 0;
};

// The reference: connect, send the same request, recv everything to the end.
int64_t plainRead(uint16_t port, std::vector<char>& buffer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        std::abort();
    const std::string request = "GET /body HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ql4z\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    int64_t total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        total += n;
    }
    ::close(fd);
    return total;
}

void BM_HttpGetToFile(benchmark::State& state)
{
    BodyServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/body";
    std::vector<char> buffer(64 * 1024);
    double clientSeconds = 0;
    double plainSeconds = 0;
    bool plainFirst = true;
    for (auto _ : state) {
        int64_t plain = 0;
        auto readPlain = [&] {
            const auto start = Clock::now();
            plain = plainRead(server.port(), buffer);
            plainSeconds += secondsSince(start);
        };
        // The two take turns at going first.
        if (plainFirst)
            readPlain();
        const auto start = Clock::now();
        i4_HttpConnection http;
        CountingSink sink;
        const int32_t result = http.getToFile(url.c_str(), &sink);
        const double seconds = secondsSince(start);
        clientSeconds += seconds;
        if (!plainFirst)
            readPlain();
        plainFirst = !plainFirst;
        state.SetIterationTime(seconds);
        if (result != 0 || sink.bytes != kBytes || plain < kBytes) {
            state.SkipWithError("a fetch came back short");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
    state.counters["ratio"] = clientSeconds > 0 ? plainSeconds / clientSeconds : 0;
}

BENCHMARK(BM_HttpGetToFile)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
