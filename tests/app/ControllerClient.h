#pragma once
// A scripted remote controller for end-to-end tests: a real TCP connection to
// a client's admin port on 127.0.0.1 that sends frames (0xE3, u32 length,
// opcode, payload) and reads the client's frames with a deadline; and a real
// client started with "-g" on its own admin port for it (Controlled).
#include "ClientProcess.h"
#include "TempDir.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ctltest {

inline std::string le16(uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
inline std::string le32(uint32_t v) { return le16(v) + le16(v >> 16); }
inline std::string str(const std::string& s) { return le16(uint32_t(s.size())) + s; }
inline uint16_t u16At(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }
inline uint32_t u32At(const std::string& b, size_t at) { return u16At(b, at) | uint32_t(u16At(b, at + 2)) << 16; }
inline float f32At(const std::string& b, size_t at)
{
    const uint32_t bits = u32At(b, at);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}
// The string stored at `at` (u16 count, bytes); `at` moves past it.
inline std::string strAt(const std::string& b, size_t& at)
{
    const uint16_t n = u16At(b, at);
    std::string s = b.substr(at + 2, n);
    at += 2 + n;
    return s;
}

struct Frame {
    uint8_t opcode = 0;
    std::string payload;
};

class ControllerClient {
public:
    // from, when given, is the local address to connect from (any of
    // 127.0.0.0/8 works on loopback).
    explicit ControllerClient(int port, const char* from = nullptr)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(uint16_t(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~ControllerClient()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    ControllerClient(const ControllerClient&) = delete;
    ControllerClient& operator=(const ControllerClient&) = delete;

    bool connected() const { return connected_; }

    // Raw bytes; false when the connection no longer takes them.
    bool sendRaw(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    static std::string frame(uint8_t opcode, const std::string& payload = "")
    {
        return "\xe3" + le32(uint32_t(payload.size() + 1)) + std::string(1, char(opcode)) + payload;
    }
    bool send(uint8_t opcode, const std::string& payload = "") { return sendRaw(frame(opcode, payload)); }
    bool login(const std::string& name, const std::string& password) { return send(100, str(name) + str(password)); }
    // Logs in and waits for the status block (199) that opens the initial
    // state; false when it does not come.
    bool loginAccepted(const std::string& name, const std::string& password,
                       std::chrono::milliseconds wait = std::chrono::seconds(10))
    {
        Frame f;
        return login(name, password) && nextOf(199, f, wait);
    }

    // The next frame within the wait; false at the deadline or when the
    // connection ends first.
    bool next(Frame& out, std::chrono::milliseconds wait = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (buffer_.size() >= 5) {
                const uint32_t length = u32At(buffer_, 1);
                if (length >= 1 && buffer_.size() >= 5 + size_t(length)) {
                    out.opcode = uint8_t(buffer_[5]);
                    out.payload = buffer_.substr(6, length - 1);
                    buffer_.erase(0, 5 + size_t(length));
                    return true;
                }
            }
            if (!pump(deadline)) return false;
        }
    }
    // Skips frames until one of the opcode arrives.
    bool nextOf(uint8_t opcode, Frame& out, std::chrono::milliseconds wait = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !next(out, left)) return false;
            if (out.opcode == opcode) return true;
        }
    }
    // Whether the client closes the connection within the wait; the bytes
    // it sent before are kept in received().
    bool closedWithin(std::chrono::milliseconds wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!closed_)
            if (!pump(deadline) && !closed_) return false;
        return true;
    }
    const std::string& received() const { return buffer_; }

private:
    bool pump(std::chrono::steady_clock::time_point deadline)
    {
        if (closed_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, size_t(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

// A real client with its own home, temp directory (for the admin cookie),
// admin port and peer port.
struct Controlled {
    TempDir home;
    TempDir tmp;
    int adminPort = freePort(SOCK_STREAM);
    int peerPort = freePort(SOCK_STREAM);
    std::unique_ptr<ClientProcess> client;

    ClientLaunch launch(std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::string>> settings = {})
    {
        ClientLaunch l;
        l.arguments = std::move(args);
        l.home = home.path();
        l.workingDir = home.path();
        l.doorPort = std::to_string(peerPort);
        l.settings = {{"adminDoorPort", std::to_string(adminPort)}};
        for (auto& s : settings) l.settings.push_back(s);
        l.environment = {{"TMPDIR", tmp.path()}};
        return l;
    }
    void start(std::vector<std::string> args = {"-g"}, std::vector<std::pair<std::string, std::string>> settings = {})
    {
        client = std::make_unique<ClientProcess>(launch(std::move(args), std::move(settings)));
        ASSERT_TRUE(client->waitForOutput(kGreeting)) << client->output();
    }
    std::string cookieName() const { return ".bw-auth-cookie-" + std::to_string(adminPort); }
    std::string cookie() const
    {
        const std::string text = tmp.read(cookieName());
        return text.substr(0, text.find('\n'));
    }
    void quitAtConsole()
    {
        client->send("q\n");
        ASSERT_TRUE(client->waitForOutput("Are you sure you want to exit")) << client->output();
        client->send("y\n");
        ASSERT_TRUE(client->waitForExit()) << client->output();
    }
};

}  // namespace ctltest
