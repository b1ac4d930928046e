// Upload slots of a real client, seen from outside:
// - a controller logged in on the admin port hears of a slot as a peer's
//   upload starts in it and as it ends (201), and of every slot that "ups"
//   drops (193 with the slots left);
// - peers that ask for ranges and then read nothing hold the slots only for
//   a while: an honest downloader queued behind them gets a slot within a
//   minute and its file byte-identical.
#include "ClientProcess.h"
#include "ControllerClient.h"
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using transferkit::freePort;
using transferkit::kGreeting;
using transferkit::rangeRequest;
using transferkit::rawHash;
using transferkit::readFile;
using transferkit::writeRandomFile;

// A client's HOME with one shared file in its incoming directory.
struct SharingHome {
    SharingHome(const std::string& name, uint64_t size) : door(dir.door) {
        dir.makeIncoming();
        path = dir.incomingFile(name);
        writeRandomFile(path, size, 11);
        hashes = scripted::FileHashes::of(path);
    }
    ClientLaunch launch(std::vector<std::string> arguments = {},
                        std::vector<std::pair<std::string, std::string>> settings = {}) const {
        return dir.launch(std::move(arguments), std::move(settings));
    }
    ClientHome dir;
    uint16_t door;
    std::string path;
    scripted::FileHashes hashes;
};

// A slot as 201 reports it: id, file name, file hash (the user record
// between them is skipped).
struct SlotReport {
    uint32_t id = 0;
    std::string name;
    std::string hash;
};

SlotReport slotReport(const ctltest::Frame& f) {
    SlotReport r;
    if (f.payload.size() < 4 + 2 + 16) return r;
    r.id = ctltest::u32At(f.payload, 0);
    size_t at = 4;
    r.name = ctltest::strAt(f.payload, at);
    r.hash = f.payload.substr(f.payload.size() - 16);
    return r;
}

// The next 201 that satisfies the test, within the wait.
bool nextSlotReport(ctltest::ControllerClient& c, const std::function<bool(const SlotReport&)>& wanted,
                    SlotReport& out, std::chrono::milliseconds wait = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    ctltest::Frame f;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !c.nextOf(201, f, left)) return false;
        out = slotReport(f);
        if (wanted(out)) return true;
    }
}

}  // namespace

TEST(ClientUploadSlots, AControllerHearsOfUploadsStartingAndEndingAndOfSlotsThatUpsDrops) {
    SharingHome home("a.bin", 300'000);
    const int adminPort = freePort(SOCK_STREAM);
    ClientProcess client(home.launch(
        {"-g"}, {{"adminDoorPort", std::to_string(adminPort)}, {"adminName", "alice"}, {"adminPass", "s3cret"}}));
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
    ASSERT_TRUE(transferkit::sharesFile(home.door, home.path, home.hashes, 40)) << client.output();

    ctltest::ControllerClient controller(adminPort);
    ASSERT_TRUE(controller.connected());
    ASSERT_TRUE(controller.loginAccepted("alice", "s3cret"));

    // A peer is given a slot at once and asks for the whole file.
    scripted::PeerOptions options;
    options.path = home.path;
    options.hashes = &home.hashes;
    options.idSeed = 41;
    scripted::ScriptedPeer peer(options);
    scripted::Session* session = peer.connectTo(home.door);
    ASSERT_NE(session, nullptr);
    session->sendFrame('T', rawHash(home.hashes.fileHash));
    ASSERT_TRUE(peer.waitForPacket('U')) << client.output();
    session->sendFrame('G', rangeRequest(home.hashes.fileHash, {0, 0, 0}, {300'000, 0, 0}));

    SlotReport started;
    ASSERT_TRUE(nextSlotReport(controller, [](const SlotReport& r) { return r.name == "a.bin"; }, started))
        << "no 201 as the upload started";
    EXPECT_EQ(started.hash, rawHash(home.hashes.fileHash));
    const auto dataReceived = [&] {
        size_t bytes = 0;
        for (const scripted::Packet& p : peer.packets())
            if (p.opcode == 'F' && p.payload.size() > 24) bytes += p.payload.size() - 24;
        return bytes;
    };
    ASSERT_TRUE(waitFor([&] { return dataReceived() == 300'000; }, 20s)) << dataReceived();

    // The peer goes: the same slot is reported free.
    session->close();
    SlotReport ended;
    ASSERT_TRUE(nextSlotReport(controller, [&](const SlotReport& r) { return r.id == started.id; }, ended))
        << "no 201 as the upload ended";
    EXPECT_EQ(ended.name, "");
    EXPECT_EQ(ended.hash, std::string(16, '\0'));

    // Six fixed slots (four new ones reported), then four: two are dropped,
    // each reported with the count left.
    client.send("ups 6\n");
    for (int i = 0; i < 4; ++i) {
        SlotReport made;
        ASSERT_TRUE(nextSlotReport(controller, [](const SlotReport& r) { return r.name.empty(); }, made)) << i;
    }
    client.send("ups 4\n");
    for (uint32_t left : {5u, 4u}) {
        ctltest::Frame f;
        ASSERT_TRUE(controller.nextOf(193, f)) << "no 193 for the drop to " << left;
        ASSERT_EQ(f.payload.size(), 4u);
        EXPECT_EQ(ctltest::u32At(f.payload, 0), left);
    }
    EXPECT_EQ(client.command("ups"), "4\n");
    client.send("q\ny\n");
    EXPECT_TRUE(client.waitForExit(30s));
}

TEST(ClientUploadSlots, PeersThatTakeNothingLoseTheirSlotsToAnHonestDownloader) {
    constexpr uint64_t kSize = 6'000'000;
    SharingHome home("big.bin", kSize);
    ClientProcess uploader(home.launch());
    ASSERT_TRUE(uploader.waitForOutput(kGreeting)) << uploader.output();
    ASSERT_TRUE(transferkit::sharesFile(home.door, home.path, home.hashes, 50)) << uploader.output();

    // Three peers queue with the default slots; each, once invited, asks for
    // the whole file and from then on reads nothing (a small receive buffer
    // fills at once).
    const std::string ranges =
        rangeRequest(home.hashes.fileHash, {0, 2'000'000, 4'000'000}, {2'000'000, 4'000'000, 6'000'000});
    std::vector<std::unique_ptr<scripted::ScriptedPeer>> deaf;
    for (uint8_t i = 0; i < 3; ++i) {
        scripted::PeerOptions options;
        options.path = home.path;
        options.hashes = &home.hashes;
        options.idSeed = static_cast<uint8_t>(51 + i);
        options.receiveBuffer = 4096;
        options.hook = [ranges](scripted::Session& s, const scripted::Packet& p) {
            if (p.opcode != 'U') return false;
            s.sendFrame('G', ranges);
            s.stopReading();
            return true;
        };
        deaf.push_back(std::make_unique<scripted::ScriptedPeer>(options));
        scripted::Session* session = deaf.back()->connectTo(home.door);
        ASSERT_NE(session, nullptr) << i;
        session->sendFrame('T', rawHash(home.hashes.fileHash));
        ASSERT_TRUE(waitFor([&] { return deaf.back()->count('U') + deaf.back()->count(0x5C) > 0; }, 20s)) << i;
    }
    ASSERT_EQ(deaf[0]->count('U') + deaf[1]->count('U'), 2u) << "the two slots went to the first two";

    // The honest downloader queues behind them and is served within a minute.
    SharingHome downloaderHome("unused.bin", 1);
    ClientProcess downloader(downloaderHome.launch());
    ASSERT_TRUE(downloader.waitForOutput(kGreeting)) << downloader.output();
    const auto start = std::chrono::steady_clock::now();
    downloader.send("dllink ql4z://|file|big.bin|" + std::to_string(kSize) + "|" +
                    home.hashes.fileHash.toHexString() + "|s=bcp://127.0.0.1:" + std::to_string(home.door) + "|\n");
    ASSERT_TRUE(downloader.waitForOutput("Downloading: big.bin")) << downloader.output();
    const std::string incoming = downloaderHome.dir.file(".wendrel/incoming/big.bin");
    const bool done = waitFor(
        [&] {
            struct stat st;
            return ::stat(incoming.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == kSize;
        },
        60s, 100ms);
    ASSERT_TRUE(done) << "no slot within a minute\n" << uploader.output() << "\n----\n" << downloader.output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_TRUE(readFile(incoming) == readFile(home.path)) << "downloaded file differs";

    uploader.send("q\ny\n");
    EXPECT_TRUE(uploader.waitForExit(30s));
    downloader.send("q\ny\n");
    EXPECT_TRUE(downloader.waitForExit(30s));
}
