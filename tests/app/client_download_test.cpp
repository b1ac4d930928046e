// Downloads with the real binary: a client with its own HOME fetches a file
// from three scripted peers on 127.0.0.1 through "dllink" with "s=" sources;
// the views show the download and its sources on the way; the file arrives
// byte-identical in the incoming directory and ends known and shared.
#include "ClientProcess.h"
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using transferkit::freePort;
using transferkit::kGreeting;
using transferkit::readFile;
using transferkit::writeRandomFile;

// The served file and three peers serving it.
struct Swarm {
    Swarm(const TempDir& dir, uint64_t size) : path(dir.file("served.bin")) {
        writeRandomFile(path, size, 42);
        hashes = scripted::FileHashes::of(path);
        for (uint8_t i = 1; i <= 3; ++i) {
            scripted::PeerOptions options = transferkit::servingPeer(path, hashes, i);
            options.userName = "peer" + std::to_string(i);
            options.blockSize = 10'240;
            // A peer answers no range request until the client has asked
            // every peer for one (with a deadline): else one peer alone can
            // send the whole file before the client has asked the others.
            options.hook = [this, i](scripted::Session&, const scripted::Packet& p) {
                if (p.opcode != 'G') return false;
                asked |= 1u << i;
                waitFor([this] { return asked.load() == kAllAsked; }, std::chrono::seconds(30),
                        std::chrono::milliseconds(2));
                return false;
            };
            peers.push_back(std::make_unique<scripted::ScriptedPeer>(options));
        }
    }
    std::string link(const char* name) const {
        return transferkit::fileLink(hashes, transferkit::locatorsOf(peers), name);
    }
    static constexpr unsigned kAllAsked = 0b1110;  // bits 1 to 3: the peers
    std::string path;
    scripted::FileHashes hashes;
    std::atomic<unsigned> asked{0};
    std::vector<std::unique_ptr<scripted::ScriptedPeer>> peers;
};

}  // namespace

TEST(ClientDownload, ThreeScriptedPeersServeA30MBFileByteIdentical) {
    ClientHome home;
    TempDir served;
    Swarm swarm(served, 30'000'000);
    const uint16_t door = home.door;
    ClientProcess client(home.launch());
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();

    client.send("dllink " + swarm.link("big.bin") + "\n");
    ASSERT_TRUE(client.waitForOutput("Downloading: big.bin")) << client.output();

    // The views on the way: the download line with its status, and the
    // sources with theirs.
    bool sawTransferringSource = false;
    bool sawDownloadLine = false;
    const std::string target = home.file(".wendrel/incoming/big.bin");
    const bool done = waitFor(
        [&] {
            const size_t from = client.output().size();
            client.send("vd\n");
            client.waitForOutput(" sources: ", 2s, from);
            client.send("m 1 v\n");
            client.waitForOutput("\n", 2s, client.output().size());
            const std::string seen = client.output().substr(from);
            if (seen.find("(1) big.bin:") != std::string::npos) sawDownloadLine = true;
            if (seen.find("status: Transferring speed:") != std::string::npos) sawTransferringSource = true;
            struct stat st;
            return ::stat(target.c_str(), &st) == 0 && st.st_size == 30'000'000;
        },
        120s, 300ms);
    ASSERT_TRUE(done) << client.output().substr(client.output().size() > 6000 ? client.output().size() - 6000 : 0);
    EXPECT_TRUE(sawDownloadLine);
    EXPECT_TRUE(sawTransferringSource) << client.output();
    EXPECT_TRUE(readFile(target) == readFile(swarm.path)) << "incoming file differs";
    for (const auto& peer : swarm.peers) {
        EXPECT_GT(peer->bytesServed(), 0u) << peer->locator();
        EXPECT_GE(peer->count('G'), 1u);
    }

    // Known and shared: a peer asking for the file's name by hash gets the
    // answer 'Y'.
    scripted::PeerOptions askerOptions;
    askerOptions.path = swarm.path;
    askerOptions.hashes = &swarm.hashes;
    askerOptions.idSeed = 9;
    scripted::ScriptedPeer asker(askerOptions);
    bool shared = waitFor(
        [&] {
            scripted::Session* session = asker.connectTo(door, 5s);
            if (session == nullptr) return false;
            std::string hash(reinterpret_cast<const char*>(swarm.hashes.fileHash.data()), 16);
            session->sendFrame('X', hash);
            const bool answered = asker.waitForPacket('Y', 1, 2s);
            session->close();
            return answered;
        },
        30s, 500ms);
    EXPECT_TRUE(shared) << client.output();

    ASSERT_TRUE(client.quit()) << client.output();
    EXPECT_NE(readFile(home.file(".wendrel/known.met")).find(std::string(
                  reinterpret_cast<const char*>(swarm.hashes.fileHash.data()), 16)),
              std::string::npos);
    // Nothing of the download is left in the temp directory.
    std::vector<std::string> left;
    if (DIR* d = ::opendir(home.file(".wendrel/temp").c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") left.push_back(e->d_name);
        ::closedir(d);
    }
    EXPECT_TRUE(left.empty()) << left.size();
}
