// The upload queue of a real client with two fixed slots: five scripted
// peers ask to be queued one after another; the first two are invited ('U'),
// the others told their ranks (0x5C); "vq", "vq verbose" and "vq other" show
// the queue. After a normal quit the restarted client has the same queue:
// it invites the newest file's peer and then the next one, and shows the
// rest (with the free slots saved as records under the zero hash).
#include "ClientProcess.h"
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using transferkit::freePort;
using transferkit::kGreeting;
using transferkit::writeRandomFile;
using transferkit::rawHash;

// The client's settings directory, shared files and door.
struct Home {
    Home() : door(dir.door) { dir.makeIncoming(); }
    std::unique_ptr<ClientProcess> start() { return dir.start(); }
    ClientHome dir;
    uint16_t door;
};

}  // namespace

TEST(ClientUploadQueue, FivePeersTwoSlotsAndTheQueueAfterARestart) {
    Home home;
    const std::string aPath = home.dir.file(".wendrel/incoming/a.bin");
    const std::string bPath = home.dir.file(".wendrel/incoming/b.bin");
    writeRandomFile(aPath, 300'000, 1);
    writeRandomFile(bPath, 200'000, 2);
    const scripted::FileHashes a = scripted::FileHashes::of(aPath);
    const scripted::FileHashes b = scripted::FileHashes::of(bPath);

    std::unique_ptr<ClientProcess> client = home.start();
    ASSERT_TRUE(client->waitForOutput(kGreeting)) << client->output();
    // Two slots need an upload limit (the floor is the limit / 5, at most 4).
    EXPECT_EQ(client->command("dumax 0 10"), "");
    EXPECT_EQ(client->command("ups 2"), "Done.\n");
    EXPECT_EQ(client->command("ups"), "2\n");

    std::vector<std::unique_ptr<scripted::ScriptedPeer>> peers;
    for (uint8_t i = 1; i <= 5; ++i) {
        scripted::PeerOptions o;
        o.path = aPath;
        o.hashes = &a;
        o.idSeed = static_cast<uint8_t>(60 + i);
        o.userName = "peer" + std::to_string(i);
        peers.push_back(std::make_unique<scripted::ScriptedPeer>(o));
    }
    ASSERT_TRUE(transferkit::sharesFile(home.door, aPath, a, 90)) << client->output();
    ASSERT_TRUE(transferkit::sharesFile(home.door, bPath, b, 90)) << client->output();

    // One after another: each waits for its answer before the next asks.
    const Hash128 wants[] = {a.fileHash, a.fileHash, a.fileHash, b.fileHash, a.fileHash};
    for (size_t i = 0; i < peers.size(); ++i) {
        scripted::Session* s = peers[i]->connectTo(home.door, 10s);
        ASSERT_NE(s, nullptr) << i;
        s->sendFrame('T', rawHash(wants[i]));
        ASSERT_TRUE(waitFor([&] { return peers[i]->count('U') + peers[i]->count(0x5C) > 0; }, 20s)) << i;
    }
    // Two free slots: peers 1 and 2 are invited. Rank = place x file entries:
    // peer 3 is first for A (1 x 1), peer 4 first for the new B (1 x 2),
    // peer 5 second for A (2 x 2).
    EXPECT_EQ(peers[0]->count('U'), 1u);
    EXPECT_EQ(peers[1]->count('U'), 1u);
    const uint32_t ranks[] = {1, 2, 4};
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(peers[i]->count('U'), 0u) << i;
        std::vector<scripted::Packet> seen = peers[i]->packets();
        uint32_t rank = 0xFFFFFFFF;
        for (const scripted::Packet& p : seen)
            if (p.opcode == 0x5C && p.payload.size() == 4) rank = scripted::get32(p.payload, 0);
        EXPECT_EQ(rank, ranks[i - 2]) << "peer " << i + 1;
    }
    EXPECT_EQ(client->command("vq"), "Upload Queue: 3\n");
    EXPECT_EQ(client->command("vq verbose"),
              "Upload Queue: 3\n1: a.bin 0\n\t1: peer3\n\t2: peer5\n2: b.bin 0\n\t1: peer4\n");
    EXPECT_EQ(client->command("vq other"), "Upload Queue: 3\n1: a.bin 0\n\t2 waiting\n2: b.bin 0\n\t1 waiting\n");

    // A normal quit saves the queue; the restarted client reads it back.
    ASSERT_TRUE(client->quit()) << client->output();
    struct stat st;
    ASSERT_EQ(::stat(home.dir.file(".wendrel/uploadq.dat").c_str(), &st), 0);

    client = home.start();
    ASSERT_TRUE(client->waitForOutput(kGreeting)) << client->output();
    // The newest entry (B) is served first, then A's first peer; each is
    // invited on a new connection to its door.
    EXPECT_TRUE(peers[3]->waitForPacket('U', 1, 20s)) << client->output();
    EXPECT_TRUE(peers[2]->waitForPacket('U', 1, 20s)) << client->output();
    EXPECT_EQ(client->command("vq verbose"), "Upload Queue: 3\n1: ???? 0\n\t1: \n\t2: \n2: a.bin 0\n\t1: peer5\n");
    ASSERT_TRUE(client->quit()) << client->output();
}
