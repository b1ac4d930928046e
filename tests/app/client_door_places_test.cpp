// Strangers that fill the peer door against the real client: connections
// that say hello and then only keep alive, from one address or from six; or
// that hold the whole door, keep talking and reconnect at once when closed,
// from twelve addresses, or each from its own and then from ever new ones.
// One address holds only its share of the door's places (the rest are closed
// at once, with a verbose line), and while the door is full a newcomer from
// an address holding fewer places takes the place of an idle connection of an
// address holding the most; so an honest downloader from another address is
// answered, and once it has a slot is served in full and not closed. The
// connections the client opens for its own download are not counted with
// the door's peers, so a download started meanwhile reaches its source and
// completes.
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "net/peer/PeerOpcodes.h"

using scripted::PeerOptions;
using scripted::ScriptedPeer;
using transferkit::fileLink;
using transferkit::rawHash;
using transferkit::readFile;
using transferkit::writeRandomFile;

namespace {

// An opcode no side handles: the client takes it as a sign of life and
// ignores it.
constexpr uint8_t kKeepAlive = 0xFE;

// How the strangers behave once let in.
struct Talk {
    // What they send, and how often: a keep-alive every 5 s, or, as they
    // hold the door, a file-name request ('X') far more often than a
    // connection must show life to be kept (every 2 s where the attack seen
    // outside sent one every 10 s).
    uint8_t opcode = kKeepAlive;
    std::chrono::milliseconds every = std::chrono::seconds(5);
    // Connect again at once when the client closes them, and then from an
    // address of 127.1.0.0/16 not used before (so that every address holds
    // one place at most, as does the honest downloader's once it is in).
    bool reconnect = false;
    bool fromNewAddress = false;
};

// Strangers at the door: each its own identity, from its address (127.0.0.2
// on); each says hello, then talks while it is let in.
class DoorCrowd {
public:
    DoorCrowd(uint16_t door, int strangers, int addresses, Talk talk, const std::string& payload)
        : door_(door), addresses_(addresses), talk_(talk), payload_(payload) {
        std::vector<std::thread> connects;
        for (int i = 0; i < strangers; ++i) {
            PeerOptions options;
            options.idSeed = 30;
            options.idNumber = static_cast<uint32_t>(1000 + i);
            options.userName = "stranger";
            options.localAddress = 0x7F000002u + uint32_t(i % addresses);
            peers_.push_back(std::make_unique<ScriptedPeer>(options));
        }
        for (auto& peer : peers_) connects.emplace_back([this, p = peer.get()] { p->connectTo(door_, 5s); });
        for (std::thread& t : connects) t.join();
        keeper_ = std::thread([this] { keep(); });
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
    int held() const {
        int n = 0;
        for (const auto& peer : peers_) n += peer->openSessions() > 0;
        return n;
    }
    // The most any one address holds.
    int mostByOneAddress() const {
        std::vector<int> by(size_t(addresses_), 0);
        for (size_t i = 0; i < peers_.size(); ++i) by[i % by.size()] += peers_[i]->openSessions() > 0;
        return *std::max_element(by.begin(), by.end());
    }
    size_t reconnects() const { return reconnects_.load(); }

private:
    void keep() {
        auto nextTalk = std::chrono::steady_clock::now() + talk_.every;
        std::unique_lock<std::mutex> lock(stopMutex_);
        while (!stop_) {
            lock.unlock();
            if (std::chrono::steady_clock::now() >= nextTalk) {
                for (const auto& peer : peers_) peer->sendToOpenSessions(talk_.opcode, payload_);
                nextTalk += talk_.every;
            }
            if (talk_.reconnect) {
                for (const auto& peer : peers_) {
                    if (peer->openSessions() > 0) continue;
                    ++reconnects_;
                    peer->connectTo(door_, 5s, talk_.fromNewAddress ? 0x7F010000u + uint32_t(reconnects_) : 0);
                }
            }
            lock.lock();
            // The stop ends the pause at once.
            stopped_.wait_for(lock, talk_.reconnect ? 10ms : 100ms, [this] { return stop_; });
        }
    }

    uint16_t door_;
    int addresses_;
    Talk talk_;
    std::string payload_;
    std::vector<std::unique_ptr<ScriptedPeer>> peers_;
    std::atomic<size_t> reconnects_{0};
    std::mutex stopMutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread keeper_;
};

// The file bytes that arrived in the peer's 'F' packets.
uint64_t dataReceived(const ScriptedPeer& peer) {
    uint64_t bytes = 0;
    for (const scripted::Packet& p : peer.packets())
        if (p.opcode == peer_op::fileData && p.payload.size() > 24) bytes += p.payload.size() - 24;
    return bytes;
}

struct Case {
    const char* name;
    int strangers;
    int addresses;
    Talk talk;
    // The honest downloader from 127.0.0.1 fetches the whole shared file
    // each time instead of only asking its name.
    bool downloads;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ClientDoorPlaces : public ::testing::TestWithParam<Case> {};

constexpr uint64_t kSharedSize = 3'000'000;

}  // namespace

TEST_P(ClientDoorPlaces, StrangersThatHoldTheDoorLeaveRoomForDownloadersAndTheClientsOwnDownload) {
    const Case c = GetParam();
    // The client shares one file and will download another.
    ClientHome home;
    home.makeIncoming();
    TempDir files;
    const std::string shared = home.incomingFile("shared.bin");
    writeRandomFile(shared, kSharedSize, 41);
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

    DoorCrowd crowd(home.door, c.strangers, c.addresses, c.talk, rawHash(sharedHashes.fileHash));
    const int held = crowd.held();
    std::printf("[ %s: %d of %d strangers hold a place ]\n", c.name, held, c.strangers);
    if (c.addresses == 1) {
        EXPECT_LE(held, 8) << "one address holds a small share";
        EXPECT_TRUE(client.waitForOutput("Peer connection from 127.0.0.2 closed: that address already holds "))
            << client.tail();
    }
    if (c.downloads) {
        EXPECT_GE(held, 45) << "the strangers hold the door";
    }

    // The download, started while the strangers hold their places.
    const std::string target = home.file(".wendrel/incoming/wanted.bin");
    client.send("dllink " + fileLink(wantedHashes, {uploader.locator()}, "wanted.bin") + "\n");

    // An honest downloader from 127.0.0.1 comes ten times, each on a
    // connection of its own: it asks for the shared file's name, or fetches
    // the whole file through the upload queue. Each try has a deadline.
    int answered = 0;
    int servedInFull = 0;
    int closedWhileServed = 0;
    for (int i = 0; i < 10; ++i) {
        PeerOptions options;
        options.path = shared;
        options.hashes = &sharedHashes;
        options.idSeed = 9;
        options.idNumber = static_cast<uint32_t>(500 + i);
        ScriptedPeer downloader(options);
        // (Sent through the peer: a session the client closes goes.)
        const bool in = downloader.connectTo(home.door, 5s) != nullptr;
        if (in && !c.downloads) {
            downloader.sendToOpenSessions(peer_op::requestFileName, rawHash(sharedHashes.fileHash));
            answered += downloader.waitForPacket(peer_op::fileNameAnswer, 1, 5s);
        } else if (in) {
            downloader.sendToOpenSessions(peer_op::startUploadRequest, rawHash(sharedHashes.fileHash));
            if (downloader.waitForPacket(peer_op::acceptUpload, 1, 15s)) {
                downloader.sendToOpenSessions(
                    peer_op::requestParts, transferkit::rangeRequest(sharedHashes.fileHash, {0, 1'000'000, 2'000'000},
                                                                     {1'000'000, 2'000'000, 3'000'000}));
                bool closed = false;
                waitFor(
                    [&] {
                        closed = downloader.openSessions() == 0;
                        return closed || dataReceived(downloader) >= kSharedSize;
                    },
                    20s);
                servedInFull += !closed && dataReceived(downloader) == kSharedSize;
                // Served, it stays a while, as newcomers keep coming.
                if (!closed) closed = waitFor([&] { return downloader.openSessions() == 0; }, 1s);
                closedWhileServed += closed;
            }
        }
        downloader.stop();  // its connection ends
        client.waitForOutput("\x01", std::chrono::milliseconds(10));
        if (c.downloads) {
            EXPECT_LE(crowd.held(), 55) << "the door's total holds (try " << i << ")";
            if (!c.talk.fromNewAddress) {
                EXPECT_LE(crowd.mostByOneAddress(), 6) << "the share of an address holds (try " << i << ")";
            }
        }
    }
    if (c.downloads) {
        std::printf("[ %s: the honest downloader got its %llu bytes %d times of 10; the strangers reconnected %zu "
                    "times ]\n",
                    c.name, static_cast<unsigned long long>(kSharedSize), servedInFull, crowd.reconnects());
        EXPECT_GE(servedInFull, 8) << client.tail();
        EXPECT_EQ(closedWhileServed, 0) << "a peer being served is never closed for a newcomer";
        if (!c.talk.fromNewAddress) {
            EXPECT_TRUE(client.waitForOutput(" gives way to one from 127.0.0.1: the door is full")) << client.tail();
        }
    } else {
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
    EXPECT_TRUE(client.ask("echo alive", "alive\n"));
    ASSERT_TRUE(client.quit()) << client.tail();
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, ClientDoorPlaces,
    ::testing::Values(Case{"OneAddress", 60, 1, Talk{}, false}, Case{"SixAddresses", 60, 6, Talk{}, false},
                      Case{"TwelveAddressesHoldTheDoorTalkingAndReconnecting", 72, 12,
                           Talk{peer_op::requestFileName, std::chrono::seconds(2), true}, true},
                      Case{"EveryAddressHoldsOneAndNewOnesKeepComing", 72, 72,
                           Talk{peer_op::requestFileName, std::chrono::seconds(2), true, true}, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });
