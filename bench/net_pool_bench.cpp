// The socket pool against plain sockets doing the same work in the same run.
//
// BM_FramesThroughPools: frames of one body size leave one pool's connection
// and arrive at another pool's connection over loopback; the reference moves
// the same frames (header, then body) over a plain blocking loopback pair, a
// writer thread and a reader thread. Figures are bytes per CPU-second of the
// whole process, pools over plain (system speed over reference speed, higher
// is better). Two ways of running the pools, the three runs taking turns at
// going first:
//   ratio: each pool on its own task thread, as in the client (each peer's
//   pool runs on its task thread), pauses included, so every cycle also pays
//   a thread wake-up; this is the figure that counts;
//   ratio_stepped: the pools stepped back to back on one thread (their own
//   work, without the task loop).
// Wall throughput is reported too; it is bounded by the pass design (two read
// steps and two packets per connection per pass, the task loop's pause after
// a cycle with work). The sending connection opens as a peer's does, with a
// small hello, so the receiver takes the large frames after it; a run whose
// connection closes, or that has not moved every frame within a minute,
// fails the benchmark.
//
// BM_IdlePass: CPU of one pass over N connections (listening doors, which
// report nothing) that finds no socket ready, against a plain poll over the
// same descriptors with the same time-out, taking turns at going first;
// cost_ratio = pool CPU / poll CPU (lower is better), ratio = its inverse.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "core/task/TaskThread.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_tcpip_sock.h"
#include "net/TCPDoor.h"
#include "net/TheProtocol.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/TCPConnection.h"
#include "net/frame/TCPPacket.h"
#include "net/pool/SocketPool.h"

namespace {

double cpuSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int pendingBytes(int fd)
{
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

void ensureProtocol()
{
    if (!theProtocol) theProtocol = i4_new_tcpip_protocol(nullptr);
}

// A connected loopback TCP pair of raw descriptors.
void tcpPair(int* a, int* b)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener, 1);
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    *a = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(*a, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    *b = ::accept(listener, nullptr, nullptr);
    ::close(listener);
}

struct Measure {
    double cpu = 0;
    double wall = 0;
    double bytes = 0;
    const char* error = nullptr;  // why the run failed; null when it did not
};

// How long one run may take before it fails.
constexpr double kRunSeconds = 60;

// What the two ends of a pool pair tell; outlives their connections, which
// the pools delete when they close.
struct PairState {
    std::atomic<int64_t> frames{0};  // frames the receiver took after the hello
    std::atomic<bool> closed{false};   // either connection is gone
};

class CountingConnection : public TCPConnection {
public:
    CountingConnection(i4_socket* socket, PairState& state)
        : TCPConnection(socket, frame::kPeerProtocol), state_(state)
    {
    }
    ~CountingConnection() override { state_.closed = true; }
    int receiveMessage(uint8_t, i4_file*) override { return kFirstAccepted; }
    bool processMessage(uint8_t, i4_file*) override
    {
        state_.frames++;
        return true;
    }

private:
    PairState& state_;
};

class SendingConnection : public TCPConnection {
public:
    SendingConnection(i4_socket* socket, PairState& state)
        : TCPConnection(socket, frame::kPeerProtocol), state_(state)
    {
    }
    ~SendingConnection() override { state_.closed = true; }

private:
    PairState& state_;
};

// The hello a peer opens with: its opcode and a few bytes, well within what
// a receiver takes as a first frame.
constexpr uint8_t kHelloOpcode = 0x01;
constexpr uint32_t kHelloBody = 64;

// A sending and a receiving pool over a loopback pair: the sender's
// connection holds a hello and the frames, the receiver's counts the frames
// as they arrive. Sender and receiver may be used only while state.closed is
// false.
struct PoolPair {
    PairState state;
    SocketPool sending, receiving;
    TCPConnection* sender = nullptr;
    CountingConnection* receiver = nullptr;
    int receiveFd = -1;

    PoolPair(uint32_t body, int frames)
    {
        int a = -1;
        tcpPair(&a, &receiveFd);
        auto* sendSocket = new i4_tcpip_sock(a, I4_SOCK_STREAM);
        auto* receiveSocket = new i4_tcpip_sock(receiveFd, I4_SOCK_STREAM);
        sendSocket->setBlocking(false);
        receiveSocket->setBlocking(false);

        sender = new SendingConnection(sendSocket, state);
        receiver = new CountingConnection(receiveSocket, state);
        auto* hello = new TCPPacket(kHelloBody, frame::kPeerProtocol);
        hello->stream().write_8(kHelloOpcode);
        sender->queuePacket(hello);
        for (int i = 0; i < frames; i++) {
            auto* packet = new TCPPacket(body, frame::kPeerProtocol);
            packet->stream().write_8(0x46);
            sender->queuePacket(packet);
        }
        sending.addConnection(sender);
        receiving.addConnection(receiver);
        sending.processPending();
        receiving.processPending();
    }
};

// Each pool runs on its own task thread, as in two peers: the task loop's own
// pauses and the pool's own wait for its sockets.
Measure throughPoolThreads(uint32_t body, int frames)
{
    PoolPair pools(body, frames);

    TaskThread sendThread, receiveThread;
    sendThread.addTask(&pools.sending);
    receiveThread.addTask(&pools.receiving);

    Measure m;
    const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), wall0 = wallSeconds();
    receiveThread.start();
    sendThread.start();
    while (pools.state.frames.load() < frames) {
        if (pools.state.closed) {
            m.error = "a connection closed before every frame arrived";
            break;
        }
        if (wallSeconds() - wall0 > kRunSeconds) {
            m.error = "the frames did not arrive within a minute";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m.cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    m.wall = wallSeconds() - wall0;
    m.bytes = double(frames) * (body + frame::kHeaderSize);
    sendThread.stopAndWait();
    receiveThread.stopAndWait();
    return m;
}

// The pools' own work per byte: both pools stepped back to back on this
// thread, without the task loop's pauses. The receiving pool is stepped until
// it has taken in what the sender sent, so neither pool's pass waits for the
// other.
Measure throughPoolsStepped(uint32_t body, int frames)
{
    PoolPair pools(body, frames);

    Measure m;
    const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), wall0 = wallSeconds();
    const int64_t frameSize = int64_t(body) + frame::kHeaderSize;
    PairState& state = pools.state;
    // Every loop below also ends when a connection closes or the run is out
    // of time.
    const auto stuck = [&] {
        if (state.closed) m.error = "a connection closed before every frame arrived";
        else if (wallSeconds() - wall0 > kRunSeconds) m.error = "the frames did not arrive within a minute";
        return m.error != nullptr;
    };
    while (state.frames.load() < frames && !stuck()) {
        pools.sending.doTask(1);
        if (state.closed) continue;
        // Every frame the sender has finished is taken in; when a frame went
        // out only in part, the socket is drained too, so the sender's next
        // pass finds room.
        const int64_t finished = frames - int64_t(pools.sender->queuedPackets());
        while (state.frames.load() < finished && !stuck()) pools.receiving.doTask(1);
        if (!state.closed && pools.sender->unsentBytes() % frameSize != 0) {
            do {
                pools.receiving.doTask(1);
            } while (pendingBytes(pools.receiveFd) > 0 && !stuck());
        }
    }
    m.cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    m.wall = wallSeconds() - wall0;
    m.bytes = double(frames) * (body + frame::kHeaderSize);
    return m;
}

bool sendAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool recvAll(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

Measure plainPair(uint32_t body, int frames)
{
    int a = -1, b = -1;
    tcpPair(&a, &b);
    std::vector<uint8_t> out(body + frame::kHeaderSize, 0), in(body);
    out[0] = frame::kPeerProtocol;
    std::memcpy(&out[1], &body, 4);  // little-endian on this platform
    out[5] = 0x46;

    // A writer that stops early leaves the reader waiting: its reads time out.
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(kRunSeconds);
    setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    Measure m;
    const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), wall0 = wallSeconds();
    std::thread writer([&] {
        for (int i = 0; i < frames; i++)
            if (!sendAll(a, out.data(), out.size())) break;
    });
    uint8_t header[frame::kHeaderSize];
    for (int i = 0; i < frames && !m.error; i++) {
        uint32_t length = 0;
        if (recvAll(b, header, sizeof header)) std::memcpy(&length, header + 1, 4);
        if (length != body || !recvAll(b, in.data(), length)) m.error = "the plain pair lost its connection";
    }
    writer.join();
    m.cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    m.wall = wallSeconds() - wall0;
    m.bytes = double(frames) * (body + frame::kHeaderSize);
    ::close(a);
    ::close(b);
    return m;
}

void BM_FramesThroughPools(benchmark::State& state)
{
    ensureProtocol();
    const uint32_t body = static_cast<uint32_t>(state.range(0));
    const int frames = static_cast<int>((32LL << 20) / body);  // 32 MiB a run
    Measure stepped, threads, plain;
    auto add = [](Measure& sum, const Measure& m) {
        sum.cpu += m.cpu;
        sum.wall += m.wall;
        sum.bytes += m.bytes;
    };
    int round = 0;
    for (auto _ : state) {
        // Each run goes first, second and third in turn.
        for (int k = 0; k < 3; k++) {
            Measure m;
            switch ((round + k) % 3) {
            case 0: add(plain, m = plainPair(body, frames)); break;
            case 1: add(stepped, m = throughPoolsStepped(body, frames)); break;
            default: add(threads, m = throughPoolThreads(body, frames)); break;
            }
            if (m.error) {
                state.SkipWithError(m.error);
                return;
            }
        }
        round++;
    }
    auto perCpu = [](const Measure& m) { return m.bytes / m.cpu; };
    state.counters["plain_MB_per_cpu_s"] = perCpu(plain) / 1e6;
    state.counters["pools_MB_per_cpu_s"] = perCpu(stepped) / 1e6;
    state.counters["threads_MB_per_cpu_s"] = perCpu(threads) / 1e6;
    state.counters["plain_wall_MB_s"] = plain.bytes / plain.wall / 1e6;
    state.counters["pools_wall_MB_s"] = stepped.bytes / stepped.wall / 1e6;
    state.counters["threads_wall_MB_s"] = threads.bytes / threads.wall / 1e6;
    state.counters["ratio"] = perCpu(threads) / perCpu(plain);
    state.counters["ratio_stepped"] = perCpu(stepped) / perCpu(plain);
}
BENCHMARK(BM_FramesThroughPools)->Arg(10 * 1024)->Arg(1024 * 1024)->Iterations(3)
    ->Unit(benchmark::kMillisecond);

class SilentDoor : public TCPDoor {
public:
    SilentDoor() : TCPDoor(0) {}
    Connection* makeConnection(i4_socket*) override { return nullptr; }
    int descriptor() const { return static_cast<i4_tcpip_sock*>(socket())->descriptor(); }
};

void BM_IdlePass(benchmark::State& state)
{
    ensureProtocol();
    const int n = static_cast<int>(state.range(0));
    SocketPool pool;
    std::vector<pollfd> fds;
    for (int i = 0; i < n; i++) {
        auto* door = new SilentDoor;
        if (!door->listen(0)) {
            state.SkipWithError("cannot open enough listening sockets");
            delete door;
            return;
        }
        fds.push_back({door->descriptor(), POLLIN | POLLOUT, 0});
        pool.addConnection(door);
    }
    pool.processPending();

    double poolCpu = 0, pollCpu = 0;
    int64_t passes = 0;
    auto poolPass = [&] {
        const double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        pool.doTask(SocketPool::kWaitMs);
        poolCpu += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    };
    auto pollPass = [&] {
        const double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        ::poll(fds.data(), fds.size(), SocketPool::kWaitMs);
        pollCpu += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    };
    for (auto _ : state) {
        if (passes % 2 == 0) {
            poolPass();
            pollPass();
        } else {
            pollPass();
            poolPass();
        }
        passes++;
    }
    state.counters["pool_cpu_us_per_pass"] = poolCpu / passes * 1e6;
    state.counters["poll_cpu_us_per_pass"] = pollCpu / passes * 1e6;
    state.counters["cost_ratio"] = poolCpu / pollCpu;
    state.counters["ratio"] = pollCpu / poolCpu;
}
BENCHMARK(BM_IdlePass)->Arg(10)->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
