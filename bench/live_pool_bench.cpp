// One busy pass of the live pool over 1,000 idle peer connections against
// the base pool's pass over an equal set, in the same run.
//
// Each pool holds 1,000 TCP connections over loopback pairs with nothing to
// send or read: every socket is writable, so every pass is busy and steps
// all of them. The live pool adds its budgets from the limits, the rate and
// byte sums and the rotation. Figures are thread CPU per pass, the two pools
// taking turns at going first; cost_ratio = live pool CPU / base pool CPU
// (what the live pool's extra work costs; lower is better), ratio = its
// inverse (live speed over base speed, higher is better).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_tcpip_sock.h"
#include "net/ConnectionOptions.h"
#include "net/TheProtocol.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/TCPConnection.h"
#include "net/pool/STSocketPool.h"
#include "net/pool/SocketPool.h"

namespace {

constexpr int kPeers = 1000;

double threadCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

int listener(uint16_t* port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 128);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// Fills the pool with n connections; the far ends go to `far` (closed by the
// caller). False when the descriptors run out.
bool fill(SocketPool& pool, int n, std::vector<int>& far)
{
    uint16_t port = 0;
    int listen = listener(&port);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bool ok = true;
    for (int i = 0; i < n && ok; i++) {
        int a = ::socket(AF_INET, SOCK_STREAM, 0);
        if (a < 0 || ::connect(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ok = false;
            break;
        }
        int b = ::accept(listen, nullptr, nullptr);
        if (b < 0) {
            ::close(a);
            ok = false;
            break;
        }
        far.push_back(a);
        auto* socket = new i4_tcpip_sock(b, I4_SOCK_STREAM);
        socket->setBlocking(false);
        pool.addConnection(new TCPConnection(socket, frame::kPeerProtocol));
    }
    ::close(listen);
    pool.processPending();
    return ok;
}

void BM_BusyPassOverIdlePeers(benchmark::State& state)
{
    if (!theProtocol) theProtocol = i4_new_tcpip_protocol(nullptr);
    ConnectionOptions options;
    options.setMaxUp(50);
    options.setMaxDown(500);
    std::vector<int> far;
    {
        SocketPool base;
        STSocketPool live(&options);
        if (!fill(base, kPeers, far) || !fill(live, kPeers, far)) {
            state.SkipWithError("cannot open enough sockets");
        } else {
            double baseCpu = 0, liveCpu = 0;
            int64_t passes = 0;
            auto pass = [](SocketPool& pool, double& cpu) {
                const double t0 = threadCpu();
                pool.doTask(10);
                cpu += threadCpu() - t0;
            };
            for (auto _ : state) {
                if (passes % 2 == 0) {
                    pass(base, baseCpu);
                    pass(live, liveCpu);
                } else {
                    pass(live, liveCpu);
                    pass(base, baseCpu);
                }
                passes++;
            }
            state.counters["base_us_per_pass"] = baseCpu / double(passes) * 1e6;
            state.counters["live_us_per_pass"] = liveCpu / double(passes) * 1e6;
            state.counters["cost_ratio"] = liveCpu / baseCpu;
            state.counters["ratio"] = baseCpu / liveCpu;
        }
    }
    for (int fd : far) ::close(fd);
}
BENCHMARK(BM_BusyPassOverIdlePeers)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
