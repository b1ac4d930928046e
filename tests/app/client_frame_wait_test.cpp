// Frames that hold the frame budget against the real client, while it
// downloads from an honest source that sends 184,320-byte data frames: four
// hostile sources in the link, each answering the client's first request
// with a 16 MiB frame cut 100 bytes short; or three strangers at the door
// (48 MiB) and one hostile source. A frame that finds no budget waits
// unread, the stalled frames lose their connections, and the honest source
// is never closed for the budget: it sees one connection, and the client
// closes none to it. The times, against the honest source alone, are
// printed.
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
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
using transferkit::readFile;
using transferkit::writeRandomFile;

namespace {

constexpr uint32_t kAnnounced = 16u << 20;
constexpr uint64_t kFileSize = 30'000'000;
constexpr uint64_t kHonestRate = 2'000'000;  // bytes a second: 15 s alone

// The header of a 16 MiB frame and all of its body but the last 100 bytes.
const std::string& unfinishedFrame() {
    static const std::string bytes = [] {
        std::string b;
        scripted::put8(b, scripted::kProtocol);
        scripted::put32(b, kAnnounced);
        b.append(kAnnounced - 100, 'x');
        return b;
    }();
    return bytes;
}

// Sends on threads of their own (a send may wait for the client to read),
// joined when the sessions are gone.
class Senders {
public:
    // The frame once on each session.
    void send(Session* session) {
        std::lock_guard<std::mutex> hold(lock_);
        for (Session* sent : sent_)
            if (sent == session) return;
        sent_.push_back(session);
        threads_.emplace_back([session] { session->sendRaw(unfinishedFrame()); });
    }
    void join() {
        std::lock_guard<std::mutex> hold(lock_);
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        sent_.clear();
    }
    ~Senders() { join(); }

private:
    std::mutex lock_;
    std::vector<std::thread> threads_;
    std::vector<Session*> sent_;
};

class ClientFrameWait : public ::testing::Test {
protected:
    ClientFrameWait() : path_(files_.file("big.bin")) {
        writeRandomFile(path_, kFileSize, 43);
        hashes_ = scripted::FileHashes::of(path_);
        original_ = readFile(path_);
    }

    std::unique_ptr<ScriptedPeer> honestPeer() {
        PeerOptions options = transferkit::servingPeer(path_, hashes_, 1);
        options.userName = "honest";
        options.blockSize = 184'320;
        options.bytesPerSecond = kHonestRate;
        return std::make_unique<ScriptedPeer>(options);
    }

    // A source that answers the first file-name request with the
    // unfinished frame, and nothing else; listening on 127.0.0.n.
    std::unique_ptr<ScriptedPeer> hostileSource(uint8_t n) {
        PeerOptions options = transferkit::servingPeer(path_, hashes_, uint8_t(10 + n));
        options.userName = "hostile";
        options.listenAddress = 0x7F000000u + n;
        options.hook = [this](Session& s, const scripted::Packet& p) {
            if (p.opcode != peer_op::requestFileName) return true;  // answers nothing
            senders_.send(&s);
            return true;
        };
        return std::make_unique<ScriptedPeer>(options);
    }

    // A fresh client downloads big.bin from the sources (the first listed
    // asked first), with `meanwhile` run once the client is up; the seconds
    // from the link to the whole file, or -1.
    // With `meanwhile`, or with hostile sources (`attacked`), some
    // connection's 16 MiB frame must have been closed as stalled.
    double download(const std::vector<std::string>& sources, const ScriptedPeer& honest, bool attacked,
                    const std::function<void(ClientProcess&, uint16_t door)>& meanwhile = {}) {
        ClientHome home;
        ClientProcess client(home.launch());
        if (!client.waitForOutput(kGreeting) || !client.ask("verbose", "Verbose mode on.\n")) {
            ADD_FAILURE() << client.output();
            return -1;
        }
        if (meanwhile) meanwhile(client, home.door);
        std::vector<std::string> reversed(sources.rbegin(), sources.rend());  // a later source goes first
        const std::string target = home.file(".wendrel/incoming/big.bin");
        const auto began = std::chrono::steady_clock::now();
        client.send("dllink " + fileLink(hashes_, reversed) + "\n");
        const bool arrived = waitFor(
            [&] {
                client.waitForOutput("\x01", std::chrono::milliseconds(10));
                struct stat st;
                return ::stat(target.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == kFileSize;
            },
            std::chrono::seconds(120), std::chrono::milliseconds(20));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(arrived) << client.tail();
        if (arrived) {
            EXPECT_TRUE(readFile(target) == original_) << "the downloaded file differs";
        }
        // Never closed for the budget: not a line about the honest source's
        // connection.
        const std::string honestLine = "Closing connection to 127.0.0.1:" + std::to_string(honest.port()) + ":";
        EXPECT_EQ(std::string::npos, client.output().find(honestLine)) << client.tail();
        if (attacked) {
            EXPECT_NE(std::string::npos, client.output().find(": frame of 16777216 bytes made no progress for "))
                << client.tail();
        }
        EXPECT_TRUE(client.quit()) << client.tail();
        senders_.join();
        return arrived ? took.count() : -1;
    }

    TempDir files_;
    std::string path_;
    scripted::FileHashes hashes_;
    std::string original_;
    Senders senders_;
};

}  // namespace

TEST_F(ClientFrameWait, FourHostileSourcesInTheLinkDoNotFreezeTheHonestOne) {
    auto alone = honestPeer();
    const double aloneSeconds = download({alone->locator()}, *alone, false);
    ASSERT_GT(aloneSeconds, 0);
    EXPECT_EQ(1u, alone->acceptedCount());

    auto honest = honestPeer();
    std::vector<std::unique_ptr<ScriptedPeer>> hostile;
    std::vector<std::string> sources;
    for (uint8_t n = 2; n <= 5; ++n) {
        hostile.push_back(hostileSource(n));
        sources.push_back(hostile.back()->locator());
    }
    sources.push_back(honest->locator());
    const double withHostile = download(sources, *honest, true);
    ASSERT_GT(withHostile, 0);
    EXPECT_EQ(1u, honest->acceptedCount()) << "the honest source was connected again";
    size_t hostileConnections = 0;
    for (const auto& h : hostile) hostileConnections += h->acceptedCount();
    EXPECT_GE(hostileConnections, 4u);
    std::printf("[ alone %.2f s, with four hostile sources %.2f s: ratio %.2f; hostile connections %zu ]\n",
                aloneSeconds, withHostile, withHostile / aloneSeconds, hostileConnections);
}

TEST_F(ClientFrameWait, StrangersAtTheDoorAndAHostileSourceDoNotFreezeTheHonestOne) {
    auto alone = honestPeer();
    const double aloneSeconds = download({alone->locator()}, *alone, false);
    ASSERT_GT(aloneSeconds, 0);

    auto honest = honestPeer();
    auto hostile = hostileSource(2);
    // Three strangers from 127.0.0.20 to .22, each with its hello and the
    // unfinished frame: the doors' 48 MiB.
    std::vector<std::unique_ptr<ScriptedPeer>> strangers;
    Senders strangerSenders;
    auto atTheDoor = [&](ClientProcess& client, uint16_t door) {
        for (uint32_t i = 0; i < 3; ++i) {
            PeerOptions options;
            options.idSeed = 40;
            options.idNumber = 2000 + i;
            options.localAddress = 0x7F000014u + i;
            strangers.push_back(std::make_unique<ScriptedPeer>(options));
            Session* s = strangers.back()->connectTo(door);
            EXPECT_NE(nullptr, s) << client.tail();
            if (s) strangerSenders.send(s);
        }
        // Their frames are in (the doors' share holds all three) before the
        // download starts.
        strangerSenders.join();
    };
    const double withStrangers = download({hostile->locator(), honest->locator()}, *honest, true, atTheDoor);
    ASSERT_GT(withStrangers, 0);
    EXPECT_EQ(1u, honest->acceptedCount()) << "the honest source was connected again";
    std::printf("[ alone %.2f s, with 48 MiB of strangers and a hostile source %.2f s: ratio %.2f ]\n",
                aloneSeconds, withStrangers, withStrangers / aloneSeconds);
}
