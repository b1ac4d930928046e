// A stranger who opens hundreds of connections to both doors of a client
// running with "-g" under "ulimit -n 256", while it downloads from a slow
// peer: the client keeps descriptors for its files, so the download goes on,
// "q" saves every state file, and after a restart the download continues from
// what was on disk; the admin door holds only a few connections that have not
// logged in, and a real controller still gets in.
#include "ClientProcess.h"
#include "ControllerClient.h"
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using transferkit::kGreeting;
using transferkit::readFile;
using transferkit::transferredKiB;

constexpr uint64_t kSize = 27'000'000;
constexpr uint64_t kFileLimit = 256;
constexpr int kFlood = 400;  // connections held on each door

// One peer that serves a range request only while the bytes it has served
// stay below the allowance the test grants; a request of a client that has
// gone is dropped.
struct GatedPeer {
    explicit GatedPeer(const TempDir& dir) : path(dir.file("served.bin")) {
        transferkit::writeRandomFile(path, kSize, 11);
        scripted::PeerOptions options;
        options.path = path;
        options.name = "big.bin";
        options.hook = [this](scripted::Session& s, const scripted::Packet& p) {
            if (p.opcode != 'G') return false;
            std::unique_lock<std::mutex> lock(gateMutex);
            gate.wait_for(lock, 60s, [&] { return peer->bytesServed() < allowance || s.peerClosed(); });
            return s.peerClosed();
        };
        peer = std::make_unique<scripted::ScriptedPeer>(options);
    }
    ~GatedPeer() { allow(UINT64_MAX); }
    void allow(uint64_t bytes) {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            allowance = bytes;
        }
        gate.notify_all();
    }
    void clientGone() { gate.notify_all(); }
    std::string link() const {
        return "ql4z://|file|big.bin|" + std::to_string(kSize) + "|" + peer->fileHash().toHexString() + "|s=" +
               peer->locator() + "|";
    }
    std::string path;
    std::mutex gateMutex;
    std::condition_variable gate;
    uint64_t allowance = 0;
    std::unique_ptr<scripted::ScriptedPeer> peer;
};

// Connections opened and held without a word (non-blocking connects: the
// client's backlog may be full).
struct Flood {
    Flood(int port, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(uint16_t(port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            fds.push_back(fd);
        }
    }
    ~Flood() {
        for (int fd : fds) ::close(fd);
    }

    std::vector<int> fds;
};

// The modification time of a file in nanoseconds; 0 when missing.
int64_t modifiedNs(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The sockets a process holds now.
size_t socketsHeldBy(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    size_t sockets = 0;
    while (const dirent* e = ::readdir(d)) {
        char target[64] = {};
        if (::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind("socket:", 0) == 0)
            ++sockets;
    }
    ::closedir(d);
    return sockets;
}

int64_t nowNs() {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct FloodedClient {
    TempDir home;
    TempDir tmp;
    int adminPort = freePort(SOCK_STREAM);
    int peerPort = freePort(SOCK_STREAM);

    std::unique_ptr<ClientProcess> start(const GatedPeer& peer, bool restored) {
        ClientLaunch launch;
        launch.arguments = {"-g"};
        launch.home = home.path();
        launch.workingDir = home.path();
        launch.doorPort = std::to_string(peerPort);
        // A connection limit far above what the descriptors allow: only the
        // reserve stands between the stranger and the client's files.
        launch.settings = {{"adminDoorPort", std::to_string(adminPort)},
                           {"adminName", "alice"},
                           {"adminPass", "s3cret"},
                           {"maxCon", "2000"}};
        launch.environment = {{"TMPDIR", tmp.path()}};
        launch.fileLimit = kFileLimit;
        auto client = std::make_unique<ClientProcess>(launch);
        EXPECT_TRUE(client->waitForOutput(kGreeting)) << client->output() << client->errors();
        client->send("dllink " + peer.link() + "\n");
        EXPECT_TRUE(client->waitForOutput(restored ? "You are already downloading big.bin." : "Downloading: big.bin"))
            << client->output();
        return client;
    }
    std::string settings(const std::string& name) const { return home.file(".wendrel/" + name); }
};

// The test process holds 2 x kFlood sockets of its own.
void raiseOwnFileLimit() {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 4 * kFlood && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
}

}  // namespace

TEST(ClientDescriptorFlood, HeldConnectionsOnBothDoorsLeaveTheSavesAndTheDownloadWhole) {
    raiseOwnFileLimit();
    TempDir served;
    GatedPeer peer(served);
    FloodedClient run;
    auto client = run.start(peer, false);
    // The limit leaves far fewer connections than the door takes peers: the
    // client says so once at start, without verbose mode.
    const std::string warning = "Warning: the descriptor limit of 256 leaves room for ";
    const size_t warned = client->output().find(warning);
    EXPECT_NE(warned, std::string::npos) << client->output();
    EXPECT_EQ(warned, client->output().rfind(warning)) << client->output();

    // A part and a half on disk before the stranger comes.
    peer.allow(15'000'000);
    ASSERT_TRUE(waitFor([&] { return transferredKiB(*client, "big.bin") >= 14'000; }, 60s, 200ms))
        << client->output();

    Flood admin(run.adminPort, kFlood);
    Flood peers(run.peerPort, kFlood);
    ASSERT_EQ(admin.fds.size(), size_t(kFlood));
    ASSERT_EQ(peers.fds.size(), size_t(kFlood));

    // The client takes in strangers up to its reserve of descriptors, never
    // beyond, and the download goes on meanwhile.
    size_t mostSockets = 0;
    const auto sample = [&] { return mostSockets = std::max(mostSockets, socketsHeldBy(client->pid())); };
    EXPECT_TRUE(waitFor([&] { return sample() >= kFileLimit - 64; }, 30s, 20ms)) << mostSockets;
    const long before = transferredKiB(*client, "big.bin");
    peer.allow(20'000'000);
    long atQuit = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            sample();
            return (atQuit = transferredKiB(*client, "big.bin")) >= 19'000;
        },
        60s, 200ms))
        << "stuck at " << atQuit << "k (from " << before << "k)\n"
        << client->output();
    EXPECT_LE(mostSockets, kFileLimit - 32);

    // The connections that never logged in are let go within a few seconds,
    // and the controller with the password gets in.
    {
        ctltest::Frame f;
        EXPECT_TRUE(waitFor(
            [&] {
                ctltest::ControllerClient c(run.adminPort);
                return c.connected() && c.login("alice", "s3cret") && c.next(f, 1s) && f.opcode == 199;
            },
            30s, 200ms))
            << client->output();
    }

    const int64_t quitAt = nowNs();
    ASSERT_TRUE(client->quit()) << client->output() << client->errors();
    const std::string said = client->output() + client->errors();
    for (const char* fault : {"Error saving contact list", "Upload Queue not saved", "partial info not saved",
                              "Too many open files"})
        EXPECT_EQ(said.find(fault), std::string::npos) << fault << "\n" << said;
    for (const char* file : {"pref.xml", "contact.dat", "uploadq.dat", "friend.met", "known.met", "share.dat",
                             "temp/big.bin/1.part.met"})
        EXPECT_GE(modifiedNs(run.settings(file)), quitAt / 1'000'000'000 * 1'000'000'000)
            << file << " not saved at the quit";
    client.reset();
    peer.clientGone();

    // After the restart the download goes on from what was on disk.
    client = run.start(peer, true);
    EXPECT_GE(transferredKiB(*client, "big.bin"), atQuit - 1) << client->output();
    peer.allow(UINT64_MAX);
    const std::string target = run.settings("incoming/big.bin");
    ASSERT_TRUE(waitFor([&] { return readFile(target).size() == kSize; }, 120s, 200ms)) << client->output();
    EXPECT_TRUE(readFile(target) == readFile(peer.path)) << "incoming file differs";
}
