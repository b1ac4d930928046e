#pragma once
// A real client process for the benchmarks that drive clients through their
// console: its own HOME with free TCP and UDP ports in pref.xml (and, when
// given, one shared directory), console input through a pipe, output into a
// file that the bench reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace benchclient {

inline uint16_t freePort(int type)
{
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t length = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    ::close(fd);
    return ntohs(sa.sin_port);
}

inline std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Client {
    std::string home;
    uint16_t door = 0;
    uint16_t annex = 0;
    pid_t pid = -1;
    int input = -1;

    // Writes pref.xml (and share.dat when sharedDir is set) and starts the
    // binary.
    void start(const std::string& binary, const std::string& sharedDir = "")
    {
        ::mkdir(home.c_str(), 0700);
        ::mkdir((home + "/.wendrel").c_str(), 0700);
        door = freePort(SOCK_STREAM);
        annex = freePort(SOCK_DGRAM);
        std::ofstream(home + "/.wendrel/pref.xml")
            << "<AppOptions><doorPort>" << door << "</doorPort><annexPort>" << annex << "</annexPort></AppOptions>\n";
        if (!sharedDir.empty()) {
            const std::string entry = std::string{char(sharedDir.size() & 0xFF), char(sharedDir.size() >> 8)} + sharedDir;
            std::ofstream(home + "/.wendrel/share.dat", std::ios::binary) << entry;
        }
        int pipeIn[2];
        if (::pipe(pipeIn) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pipeIn[0], 0);
            ::close(pipeIn[1]);
            const int out = ::open((home + "/out").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (::chdir(home.c_str()) != 0) _exit(120);
            ::setenv("HOME", home.c_str(), 1);
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            _exit(121);
        }
        ::close(pipeIn[0]);
        input = pipeIn[1];
    }
    void send(const std::string& line) const
    {
        if (input >= 0 && ::write(input, line.data(), line.size()) < 0) return;
    }
    std::string output() const { return readAll(home + "/out"); }
    std::string incoming(const std::string& name) const { return home + "/.wendrel/incoming/" + name; }

    // Waits until the output holds `text` after `from`; false at the deadline.
    bool waitFor(const std::string& text, size_t from, std::chrono::milliseconds limit) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string out = output();
            if (out.size() > from && out.find(text, from) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // What one console line printed: the line, then an echo of a marker.
    std::string command(const std::string& line)
    {
        static int markers = 0;
        const std::string marker = "@@bench-" + std::to_string(++markers) + "@@";
        const size_t from = output().size();
        send(line + "\necho " + marker + "\n");
        if (!waitFor(marker + "\n", from, std::chrono::seconds(20))) return "";
        const std::string out = output();
        return out.substr(from, out.find(marker + "\n", from) - from);
    }

    void stop()
    {
        if (pid < 0) return;
        send("q\ny\n");
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ::close(input);
        input = -1;
    }

    // Asks for the status block and answers whether it shows an open node
    // with its own address.
    bool open()
    {
        const size_t before = output().size();
        send("g\n");
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::string text = output().substr(before);
            if (text.find("Users: ") == std::string::npos) continue;
            return text.find("(open)") != std::string::npos &&
                   text.find("127.0.0.1:" + std::to_string(door)) != std::string::npos;
        }
        return false;
    }
};

}  // namespace benchclient
