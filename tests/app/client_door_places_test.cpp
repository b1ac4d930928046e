// Strangers that fill the peer door against the real client: 60 connections
// that say hello and then only keep alive, from one address or from six.
// One address holds only its share of the door's places (the rest are
// closed at once, with a verbose line), so an honest downloader from
// another address is answered; and the connections the client opens for its
// own download are not counted with the door's peers, so a download started
// meanwhile reaches its source and completes.
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/peer/PeerOpcodes.h"

using scripted::PeerOptions;
using scripted::ScriptedPeer;
using scripted::Session;
using transferkit::fileLink;
using transferkit::rawHash;
using transferkit::readFile;
using transferkit::writeRandomFile;

namespace {

constexpr int kStrangers = 60;
// An opcode no side handles: the client takes it as a sign of life and
// ignores it.
constexpr uint8_t kKeepAlive = 0xFE;

// Strangers at the door: each its own identity, from its address; each
// says hello, then sends a keep-alive every few seconds while it is let in.
class DoorCrowd {
public:
    DoorCrowd(uint16_t door, int addresses) {
        std::vector<std::thread> connects;
        peers_.resize(kStrangers);
        sessions_.assign(kStrangers, nullptr);
        for (int i = 0; i < kStrangers; ++i) {
            PeerOptions options;
            options.idSeed = 30;
            options.idNumber = static_cast<uint32_t>(1000 + i);
            options.userName = "stranger";
            options.localAddress = 0x7F000002u + uint32_t(i % addresses);
            peers_[i] = std::make_unique<ScriptedPeer>(options);
            connects.emplace_back([this, i, door] {
                sessions_[i] = peers_[i]->connectTo(door, std::chrono::seconds(5));
            });
        }
        for (std::thread& t : connects) t.join();
        keeper_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(stopMutex_);
            while (!stop_) {
                for (Session* s : sessions_)
                    if (s && !s->peerClosed()) s->sendFrame(kKeepAlive, "");
                // A keep-alive every 5 s; the stop ends the pause at once.
                stopped_.wait_for(lock, std::chrono::seconds(5), [this] { return stop_; });
            }
        });
    }
    ~DoorCrowd() {
        {
            std::lock_guard<std::mutex> lock(stopMutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        keeper_.join();
    }
    // Strangers whose hello was answered and whose connection stays.
    int held() {
        int n = 0;
        for (Session* s : sessions_) n += s && !s->peerClosed();
        return n;
    }

private:
    std::vector<std::unique_ptr<ScriptedPeer>> peers_;
    std::vector<Session*> sessions_;
    std::mutex stopMutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread keeper_;
};

struct Case {
    const char* name;
    int addresses;
    // So many addresses that the strangers, each within its share, fill the
    // door to its bound: only the client's own download is looked at.
    bool doorFull;
};

class ClientDoorPlaces : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(ClientDoorPlaces, StrangersThatOnlyKeepAliveLeaveRoomForDownloadersAndTheClientsOwnDownload) {
    const Case c = GetParam();
    // The client shares one file and will download another.
    ClientHome home;
    home.makeIncoming();
    TempDir files;
    const std::string shared = home.incomingFile("shared.bin");
    writeRandomFile(shared, 500'000, 41);
    const scripted::FileHashes sharedHashes = scripted::FileHashes::of(shared);
    const std::string wanted = files.file("wanted.bin");
    writeRandomFile(wanted, 3'000'000, 42);
    const scripted::FileHashes wantedHashes = scripted::FileHashes::of(wanted);
    PeerOptions uploaderOptions = transferkit::servingPeer(wanted, wantedHashes, 7, "wanted.bin");
    uploaderOptions.userName = "uploader";
    ScriptedPeer uploader(uploaderOptions);

    ClientProcess client(home.launch());
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
    ASSERT_TRUE(client.ask("verbose", "Verbose mode on.\n")) << client.output();
    ASSERT_TRUE(transferkit::sharesFile(home.door, shared, sharedHashes, 8)) << client.tail();

    DoorCrowd crowd(home.door, c.addresses);
    const int held = crowd.held();
    std::printf("[ %s: %d of %d strangers hold a place ]\n", c.name, held, kStrangers);
    if (c.addresses == 1) {
        EXPECT_LE(held, 8) << "one address holds a small share";
        EXPECT_TRUE(client.waitForOutput("Peer connection from 127.0.0.2 closed: that address already holds "))
            << client.tail();
    }

    // The download, started while the strangers hold their places.
    const std::string target = home.file(".wendrel/incoming/wanted.bin");
    client.send("dllink " + fileLink(wantedHashes, {uploader.locator()}, "wanted.bin") + "\n");

    // An honest downloader from 127.0.0.1 asks for the shared file's name,
    // ten times over, each on a connection of its own.
    int answered = 0;
    for (int i = 0; i < (c.doorFull ? 0 : 10); ++i) {
        PeerOptions options;
        options.path = shared;
        options.hashes = &sharedHashes;
        options.idSeed = 9;
        options.idNumber = static_cast<uint32_t>(500 + i);
        ScriptedPeer downloader(options);
        if (Session* session = downloader.connectTo(home.door, std::chrono::seconds(5))) {
            session->sendFrame(peer_op::requestFileName, rawHash(sharedHashes.fileHash));
            answered += downloader.waitForPacket(peer_op::fileNameAnswer, 1, std::chrono::seconds(5));
            session->close();
        }
        client.waitForOutput("\x01", std::chrono::milliseconds(10));
    }
    if (!c.doorFull) {
        EXPECT_GE(answered, 9) << client.tail();
    }

    const bool arrived = waitFor(
        [&] {
            client.waitForOutput("\x01", std::chrono::milliseconds(10));
            struct stat st;
            return ::stat(target.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == wantedHashes.size;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    EXPECT_TRUE(arrived) << client.tail();
    if (arrived) {
        EXPECT_TRUE(readFile(target) == readFile(wanted)) << "the downloaded file differs";
    }
    EXPECT_GE(uploader.acceptedCount(), 1u);
    EXPECT_GE(crowd.held(), c.addresses == 1 ? 1 : 30) << "strangers within their share keep their places";
    if (c.doorFull) {
        EXPECT_GE(held, 45) << "the door was full";
    }
    EXPECT_TRUE(client.ask("echo alive", "alive\n"));
    ASSERT_TRUE(client.quit()) << client.tail();
}

INSTANTIATE_TEST_SUITE_P(Crowds, ClientDoorPlaces,
                         ::testing::Values(Case{"OneAddress", 1, false}, Case{"SixAddresses", 6, false},
                                           Case{"TwelveAddressesFillTheDoor", 12, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });
