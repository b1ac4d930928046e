#pragma once
// Clients with their DHT on 127.0.0.1 for end-to-end tests: each in its own
// HOME with free TCP and UDP ports in its pref.xml, and a raw UDP socket
// that plays a DHT node.
#include "ClientProcess.h"
#include "TempDir.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace dhtkit {

using ::kGreeting;

// Whether a UDP socket can be bound to the port on 127.0.0.1 now.
inline bool udpPortFree(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

inline std::string le16(uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
inline std::string le32(uint32_t v) { return le16(v) + le16(v >> 16); }
constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, first octet lowest

// A node record: ID, IPv4, UDP port, failures.
inline std::string nodeRecord(uint8_t idByte, uint32_t ip, uint16_t port, uint8_t failures = 0)
{
    return std::string(16, char(idByte)) + le32(ip) + le16(port) + std::string(1, char(failures));
}

// A raw UDP socket on 127.0.0.1 that sends datagrams to a client and reads
// what comes back.
class UdpPeer {
public:
    UdpPeer()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        port_ = bindAnyPort(fd_);
    }
    ~UdpPeer() { ::close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    uint16_t port() const { return port_; }
    void send(uint16_t to, const std::string& bytes) const
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(to);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    // The next datagram, or "" when none comes within the wait.
    std::string receive(std::chrono::milliseconds wait = std::chrono::seconds(10)) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(wait.count())) <= 0) return "";
        char buffer[2048];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// One client: its HOME, its ports and its process.
struct DhtClient {
    TempDir home;
    uint16_t door = 0;
    uint16_t annex = 0;
    std::unique_ptr<ClientProcess> process;
    // Environment variables of the process (name, value).
    std::vector<std::pair<std::string, std::string>> environment;
    // What the last writePrefs was given.
    std::string prefsAnnex = "free";
    std::string prefsExtra;

    std::string settingsDir() const { return home.file(".wendrel"); }

    // pref.xml with a free door port and, unless annexPort is "", that UDP
    // port ("free": a free one).
    void writePrefs(const std::string& annexPort = "free", const std::string& extra = "")
    {
        prefsAnnex = annexPort;
        prefsExtra = extra;
        ::mkdir(settingsDir().c_str(), 0700);
        door = uint16_t(freePort(SOCK_STREAM));
        std::string text = "<AppOptions><doorPort>" + std::to_string(door) + "</doorPort>";
        if (annexPort == "free") {
            annex = uint16_t(freePort(SOCK_DGRAM));
            text += "<annexPort>" + std::to_string(annex) + "</annexPort>";
        } else if (!annexPort.empty()) {
            text += "<annexPort>" + annexPort + "</annexPort>";
        }
        home.write(".wendrel/pref.xml", text + extra + "</AppOptions>\n");
    }
    bool start()
    {
        launch();
        return process->waitForOutput(kGreeting);
    }
    // Starts the process without waiting for it.
    void launch()
    {
        ClientLaunch how;
        how.home = home.path();
        how.workingDir = home.path();
        how.environment = environment;
        process = std::make_unique<ClientProcess>(how);
    }
    // Whether the client could not have a port of its pref.xml: a free port
    // the OS handed out may be taken (e.g. as the local port of another
    // process's connection) before the client binds it.
    bool lostAPort() const
    {
        const std::string& out = process->output();
        return out.find("Port In Use Already") != std::string::npos ||
               out.find("Couldn't create UDP socket") != std::string::npos;
    }
    // Ends the client and starts it again on other free ports; false when it
    // does not greet.
    bool restartOnOtherPorts()
    {
        process.reset();
        writePrefs(prefsAnnex, prefsExtra);
        return start();
    }
    ClientProcess& operator*() { return *process; }
    ClientProcess* operator->() { return process.get(); }
    bool ask(const std::string& line, const std::string& expect,
             std::chrono::milliseconds wait = std::chrono::seconds(20))
    {
        return process->ask(line, expect, wait);
    }
    // Output printed after `from`.
    std::string since(size_t from) const { return process->output().substr(from); }
    bool quit() { return process->quit(); }
    // The number the command prints on a line of its own.
    int askNumber(const std::string& line)
    {
        const size_t from = process->output().size();
        process->send(line + "\n");
        int value = -1;
        waitFor([&] {
            process->waitForOutput("\n", std::chrono::milliseconds(50), from);
            const std::string out = since(from);
            for (size_t at = 0; at < out.size();) {
                const size_t end = out.find('\n', at);
                if (end == std::string::npos) break;
                std::string text = out.substr(at, end - at);
                while (!text.empty() && (text[0] == '>' || text[0] == ' ')) text.erase(0, 1);
                if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
                    value = std::stoi(text);
                    return true;
                }
                at = end + 1;
            }
            return false;
        }, std::chrono::seconds(20));
        return value;
    }
};

// A number of a "Name:  value" line of /proc/<pid>/status (the value's
// first field, e.g. "Threads" or "VmRSS" in kB); -1 when there is none.
inline long processStatus(pid_t pid, const std::string& name)
{
    const std::string text = readSettingsFile("/proc/" + std::to_string(pid), "status");
    const size_t at = text.find("\n" + name + ":");
    if (at == std::string::npos) return -1;
    return std::strtol(text.c_str() + at + name.size() + 2, nullptr, 10);
}

// Whether the tests, and the client they start, are built with the address
// sanitizer (which adds shadow memory and red zones to what is resident).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Turns the address sanitizer's quarantine off in the launch: a freed buffer
// held back in it would count as the client's own, and without it what the
// client holds is what it still uses.
inline void withoutQuarantine(ClientLaunch& launch)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    launch.environment.push_back(
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                             "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
}

// The descriptors the process holds open.
inline int openDescriptors(pid_t pid)
{
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int n = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

// A file's bytes; empty when unreadable.
inline std::string readFile(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return readSettingsFile(path.substr(0, slash), path.substr(slash + 1));
}

// A share.dat that lists one directory.
inline std::string shareListEntry(const std::string& path)
{
    return std::string{char(path.size() & 0xFF), char(path.size() >> 8)} + path;
}

// The "g" status block once it is whole; "" when none came.
inline std::string status(DhtClient& client)
{
    const size_t from = client->output().size();
    if (!client.ask("g", "Users: ", std::chrono::seconds(10))) return "";
    client->waitForOutput("\n", std::chrono::seconds(2), client->output().find("Users: ", from));
    return client.since(from);
}

// Whether the "g" block says the node is open, knows its own address and
// sees users.
inline bool settledStatus(DhtClient& client, const std::string& text)
{
    std::smatch users;
    return text.find("(open)\n") != std::string::npos &&
           text.find("127.0.0.1:" + std::to_string(client.door) + "  (") != std::string::npos &&
           std::regex_search(text, users, std::regex("Users: ([0-9]+)")) && std::stoul(users[1]) > 0;
}

// Starts every client (pref.xml written already), boots the others from the
// first and waits until every one has settled. "" when all did, else what
// went wrong.
// A node still without contacts this long after "boot" is told again.
constexpr auto kRebootAfter = std::chrono::seconds(20);

inline std::string bootNetwork(std::vector<std::unique_ptr<DhtClient>>& clients, std::chrono::seconds limit)
{
    for (auto& client : clients) client->launch();
    for (auto& client : clients) {
        if (!client->process->waitForOutput(kGreeting)) return "no greeting: " + client->process->output();
        for (int attempt = 0; attempt < 3 && client->lostAPort(); ++attempt)
            if (!client->restartOnOtherPorts()) return "no greeting: " + client->process->output();
    }
    const std::string boot = "boot 127.0.0.1 " + std::to_string(clients[0]->annex) + "\n";
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> booted(clients.size(), Clock::now());
    for (size_t i = 1; i < clients.size(); ++i) clients[i]->process->send(boot);
    std::vector<bool> done(clients.size(), false);
    size_t open = 0;
    const bool allOpen = waitFor(
        [&] {
            open = 0;
            for (size_t i = 0; i < clients.size(); ++i) {
                if (done[i]) {
                    ++open;
                    continue;
                }
                const std::string text = status(*clients[i]);
                done[i] = settledStatus(*clients[i], text);
                open += done[i];
                // Booting is one datagram each way: on a loaded machine one
                // can be lost, and a node that knows nobody asks again only
                // when told to, as a user would.
                if (!done[i] && i > 0 && text.find("Users: 0 ") != std::string::npos &&
                    Clock::now() - booted[i] > kRebootAfter) {
                    clients[i]->process->send(boot);
                    booted[i] = Clock::now();
                }
            }
            return open == clients.size();
        },
        limit, std::chrono::milliseconds(100));
    if (allOpen) return "";
    std::string report = std::to_string(open) + " of " + std::to_string(clients.size()) + " settled";
    for (size_t i = 0; i < clients.size(); ++i)
        if (!done[i])
            report += "\nclient " + std::to_string(i) + " errors: " + clients[i]->process->errors() +
                      "\noutput tail: " + clients[i]->process->output().substr(
                          clients[i]->process->output().size() > 2000 ? clients[i]->process->output().size() - 2000 : 0);
    return report;
}

}  // namespace dhtkit
