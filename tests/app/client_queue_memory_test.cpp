// Answers nobody reads, against the real client: it shares a directory of
// 3,001 files (a browse answer of about 140 KB), and 30 strangers from
// 127.0.0.2, .3 and .4 ask for that directory's files again and again and
// read nothing (each comes back when it is closed). The client closes every
// connection whose answers would pass what it keeps for unsent packets
// (verbose lines naming the limit), serves an honest downloader meanwhile,
// and gives the memory back once the strangers are gone.
#include "DhtClientKit.h"
#include "ScriptedPeer.h"
#include "TransferClientKit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "net/peer/PeerOpcodes.h"

using dhtkit::kAddressSanitizer;
using dhtkit::processStatus;
using dhtkit::withoutQuarantine;
using scripted::PeerOptions;
using scripted::ScriptedPeer;
using scripted::Session;

namespace {

constexpr long kMiB = 1024;  // in the kB of /proc/<pid>/status
constexpr int kSmallFiles = 3000;
constexpr uint64_t kBigSize = 500'000;
constexpr int kStrangers = 30;
constexpr int kAddresses = 3;

std::string text(const std::string& t) {
    std::string out;
    scripted::putText(out, t);
    return out;
}

// The file count of a 0x60 answer (after its directory name); -1 when short.
long fileCount(const std::string& payload) {
    if (payload.size() < 2) return -1;
    const size_t name = static_cast<uint8_t>(payload[0]) | static_cast<uint8_t>(payload[1]) << 8;
    if (payload.size() < 2 + name + 4) return -1;
    return static_cast<long>(scripted::get32(payload, 2 + name));
}

// The first name of a '_' answer; empty when there is none.
std::string firstDirectory(const std::string& payload) {
    if (payload.size() < 6 || scripted::get32(payload, 0) == 0) return {};
    const size_t n = static_cast<uint8_t>(payload[4]) | static_cast<uint8_t>(payload[5]) << 8;
    return payload.size() < 6 + n ? std::string() : payload.substr(6, n);
}

// A stranger: one identity, reconnecting whenever the client closes it,
// asking for the directory's files as fast as the client takes the asks.
struct Stranger {
    std::unique_ptr<ScriptedPeer> peer;
    std::thread thread;
    std::atomic<int> connects{0};
    std::atomic<long> asks{0};
};

}  // namespace

TEST(ClientQueueMemory, AnswersNobodyReadsHoldABoundedAmountWhileAnHonestDownloaderIsServed) {
    ClientHome home;
    home.makeIncoming();
    for (int i = 0; i < kSmallFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "file-%04d.txt", i);
        std::ofstream(home.incomingFile(name)) << "small file number " << i << "\n";
    }
    const std::string bigPath = home.incomingFile("big.bin");
    transferkit::writeRandomFile(bigPath, kBigSize, 17);
    const scripted::FileHashes hashes = scripted::FileHashes::of(bigPath);

    ClientLaunch launch = home.launch();
    withoutQuarantine(launch);
    ClientProcess client(launch);
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();

    // A browser learns the directory's name and waits for all its files.
    PeerOptions browserOptions;
    browserOptions.idSeed = 6;
    ScriptedPeer browser(browserOptions);
    Session* browsing = browser.connectTo(home.door);
    ASSERT_NE(browsing, nullptr) << client.tail();
    std::string directory;
    size_t answerBytes = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            const size_t lists = browser.count(peer_op::sharedDirList);
            browsing->sendFrame(peer_op::askSharedDirs, "");
            if (!browser.waitForPacket(peer_op::sharedDirList, lists + 1, 5s)) return false;
            directory = firstDirectory(browser.packets().back().payload);
            if (directory.empty()) return false;
            const size_t answers = browser.count(peer_op::sharedFilesInDir);
            browsing->sendFrame(peer_op::askSharedFilesInDir, text(directory));
            if (!browser.waitForPacket(peer_op::sharedFilesInDir, answers + 1, 5s)) return false;
            const std::string payload = browser.packets().back().payload;
            answerBytes = payload.size() + 1;
            return fileCount(payload) == kSmallFiles + 1;
        },
        180s, 300ms))
        << client.tail();
    browsing->close();
    std::printf("browse answer: %zu bytes\n", answerBytes);
    ASSERT_TRUE(client.ask("verbose", "Verbose mode on.\n")) << client.output();
    const long before = processStatus(client.pid(), "VmRSS");
    ASSERT_GT(before, 0);

    // The strangers: ten from each address, none reading.
    std::atomic<bool> stop{false};
    const std::string ask = scripted::frame(peer_op::askSharedFilesInDir, text(directory));
    std::vector<Stranger> strangers(kStrangers);
    // Their threads are joined however the test ends (a failed assertion
    // returns while they run).
    struct Joiner {
        std::atomic<bool>& stop;
        std::vector<Stranger>& strangers;
        ~Joiner() {
            stop = true;
            for (Stranger& s : strangers)
                if (s.thread.joinable()) s.thread.join();
        }
    } joiner{stop, strangers};
    for (int i = 0; i < kStrangers; ++i) {
        PeerOptions options;
        options.idSeed = 30;
        options.idNumber = static_cast<uint32_t>(i + 1);
        options.localAddress = 0x7F000002u + static_cast<uint32_t>(i % kAddresses);
        options.receiveBuffer = 4096;
        strangers[i].peer = std::make_unique<ScriptedPeer>(options);
        strangers[i].thread = std::thread([&, i] {
            Stranger& s = strangers[i];
            Session* session = nullptr;
            while (!stop) {
                if (session == nullptr || session->peerClosed()) {
                    session = s.peer->connectTo(home.door, 2s);
                    if (session != nullptr) {
                        session->stopReading();
                        ++s.connects;
                    }
                    continue;
                }
                session->sendRaw(ask);
                ++s.asks;
            }
        });
    }
    const std::string refusal = ": unsent packets of this address would hold more than 16777216 bytes\n";
    const auto refusals = [&] {
        size_t n = 0;
        for (size_t at = client.output().find(refusal); at != std::string::npos;
             at = client.output().find(refusal, at + 1))
            ++n;
        return n;
    };

    // Meanwhile an honest downloader at 127.0.0.1 gets a slot and the whole
    // file.
    ScriptedPeer honest(transferkit::servingPeer(bigPath, hashes, 7));
    // (Its hello waits among the strangers' asks: about a second here, over
    // ten on a loaded machine.)
    const auto connecting = std::chrono::steady_clock::now();
    Session* downloading = honest.connectTo(home.door, 60s);
    ASSERT_NE(downloading, nullptr) << client.tail();
    std::printf("the honest downloader's hello was answered in %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - connecting).count());
    downloading->sendFrame('T', transferkit::rawHash(hashes.fileHash));
    const auto dataReceived = [&] {
        size_t bytes = 0;
        for (const scripted::Packet& p : honest.packets())
            if (p.opcode == 'F' && p.payload.size() > 24) bytes += p.payload.size() - 24;
        return bytes;
    };
    bool slot = false;
    long peak = 0;
    const bool served = waitFor(
        [&] {
            client.waitForOutput("\x01", 10ms);  // reads the verbose lines
            peak = std::max(peak, processStatus(client.pid(), "VmHWM"));
            if (!slot && honest.count('U') > 0) {
                slot = true;
                downloading->sendFrame(
                    'G', transferkit::rangeRequest(hashes.fileHash, {0, 180'000, 360'000}, {180'000, 360'000, 500'000}));
            }
            return dataReceived() == kBigSize && refusals() >= 2 * kAddresses;
        },
        120s);
    EXPECT_TRUE(served) << dataReceived() << " bytes served, " << refusals() << " refusals\n" << client.tail();
    // The console answers while they go on.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.ask("echo alive", "alive\n")) << client.tail();
    std::printf("the console answered in %.0f ms during the attack\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    peak = std::max(peak, processStatus(client.pid(), "VmHWM"));

    stop = true;
    long asks = 0;
    int connects = 0;
    for (Stranger& s : strangers) {
        s.thread.join();
        asks += s.asks;
        connects += s.connects;
    }
    strangers.clear();  // their connections close
    std::printf("resident before the strangers: %ld kB, peak: %ld kB; %d connects, %ld asks, %zu refusals\n",
                before, peak, connects, asks, refusals());

    // The strangers asked for far more than the client keeps for them.
    EXPECT_GT(asks * static_cast<long>(answerBytes), 4L * (64L << 20));

    // What the client keeps for unsent packets here: 16 MiB for each of
    // the three addresses and 512 KiB a connection, 63 MiB; the sanitizer
    // adds an eighth in shadow and its red zones. Without the bound it
    // grew by about 1 GB in two minutes of this, and kept it.
    EXPECT_LT(peak - before, 100 * kMiB);
    if (!kAddressSanitizer) {
        EXPECT_LT(peak, 256 * kMiB);
    }

    // Once they are gone the memory comes back (the allocator kept some
    // 50 MB of it in its heaps before large buffers were mapped each on
    // their own).
    long after = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            client.waitForOutput("\x01", 10ms);
            after = processStatus(client.pid(), "VmRSS");
            return after < before + 16 * kMiB;
        },
        30s))
        << "resident " << after << " kB after the strangers left, " << before << " kB before";
    std::printf("resident after they left: %ld kB\n", after);
    EXPECT_TRUE(client.ask("echo alive", "alive\n"));
    ASSERT_TRUE(client.quit()) << client.tail();
}
