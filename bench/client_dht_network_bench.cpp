// Datagram traffic of a settled network of twelve real clients on
// 127.0.0.1: each boots from the first, passes the firewall test as open,
// and is then left alone; the bench counts the UDP datagrams the clients
// send during a quiet window and reports them per client per minute.
//
// The count comes from the kernel's UDP counters of the bench's own network
// namespace (made at start when the system allows it, so that nothing else
// on the machine counts); "isolated" says whether that worked. The client
// binary is the "wendrel" next to this program.
// Counters: "datagrams_per_client_per_minute", "settle_seconds",
// "datagrams_per_client_while_settling", "isolated".
#include <benchmark/benchmark.h>

#include "ConsoleClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kClients = 12;
constexpr auto kSettleLimit = std::chrono::seconds(180);
constexpr auto kGrace = std::chrono::seconds(10);
constexpr auto kWindow = std::chrono::seconds(30);

bool isolated = false;

// A network namespace of our own with its loopback up.
bool isolateNetwork()
{
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = short(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// The kernel's count of UDP datagrams sent in this namespace.
uint64_t udpDatagramsSent()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string header, values;
    while (std::getline(snmp, header)) {
        if (header.rfind("Udp:", 0) != 0) continue;
        std::getline(snmp, values);
        std::istringstream names(header), numbers(values);
        std::string name, number;
        while (names >> name && numbers >> number)
            if (name == "OutDatagrams") return std::stoull(number);
    }
    return 0;
}

std::string clientBinary()
{
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? size_t(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + "wendrel";
}

using benchclient::Client;

void BM_SettledNetworkDatagrams(benchmark::State& state)
{
    const std::string binary = clientBinary();
    if (::access(binary.c_str(), X_OK) != 0) {
        state.SkipWithError("the client binary is not next to the bench");
        return;
    }
    for (auto _ : state) {
        char pattern[] = "/tmp/dhtbenchXXXXXX";
        const std::string root = ::mkdtemp(pattern) ? pattern : "/tmp";
        std::vector<Client> clients(kClients);
        for (int i = 0; i < kClients; ++i) {
            clients[size_t(i)].home = root + "/c" + std::to_string(i);
            ::mkdir(clients[size_t(i)].home.c_str(), 0700);
            clients[size_t(i)].start(binary);
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const uint64_t atStart = udpDatagramsSent();
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 1; i < kClients; ++i)
            clients[size_t(i)].send("boot 127.0.0.1 " + std::to_string(clients[0].annex) + "\n");
        std::vector<bool> done(kClients, false);
        int open = 0;
        while (open < kClients && std::chrono::steady_clock::now() - begin < kSettleLimit) {
            open = 0;
            for (int i = 0; i < kClients; ++i) {
                if (!done[size_t(i)]) done[size_t(i)] = clients[size_t(i)].open();
                open += done[size_t(i)];
            }
            if (open < kClients) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        const double settle = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const uint64_t settled = udpDatagramsSent();
        std::this_thread::sleep_for(kGrace);
        const uint64_t before = udpDatagramsSent();
        std::this_thread::sleep_for(kWindow);
        const uint64_t after = udpDatagramsSent();
        for (Client& client : clients) client.stop();
        std::system(("rm -rf " + root).c_str());
        if (open < kClients) {
            state.SkipWithError("the network did not settle");
            return;
        }
        const double minutes = std::chrono::duration<double>(kWindow).count() / 60.0;
        state.counters["datagrams_per_client_per_minute"] = double(after - before) / kClients / minutes;
        state.counters["settle_seconds"] = settle;
        state.counters["datagrams_per_client_while_settling"] = double(settled - atStart) / kClients;
        state.counters["isolated"] = isolated ? 1.0 : 0.0;
    }
}
BENCHMARK(BM_SettledNetworkDatagrams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    isolated = isolateNetwork();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
