// Unfinished frames against the real client: strangers at the peer door, each
// with its hello (a fresh identity) and then a frame that announces 16 MiB
// and stops 100 bytes short, first 30 from one address, then 30 from an
// address each. The door lets one address hold only its share of its
// places; the client closes every connection whose frame would pass its
// address's share of the memory it keeps for unfinished frames (a verbose
// line naming the limit); a frame past the doors' share waits unread until
// a stalled one loses its connection. Meanwhile it answers an honest peer
// and takes a friend's list of 20,000 files on the connection it opened to
// the friend.
#include "DhtClientKit.h"
#include "FriendsTestKit.h"
#include "ScriptedPeer.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "i4min/file/i4_ram_file.h"
#include "net/peer/PeerOpcodes.h"
#include "share/records/FileList.h"
#include "share/records/FileMeta.h"

using dhtkit::kAddressSanitizer;
using dhtkit::processStatus;
using dhtkit::withoutQuarantine;
using friends_kit::launchIn;
using scripted::PeerOptions;
using scripted::ScriptedPeer;
using scripted::Session;

namespace {

constexpr long kMiB = 1024;  // in the kB of /proc/<pid>/status
constexpr uint32_t kAnnounced = 16u << 20;
constexpr int kPerPhase = 30;
constexpr int kListFiles = 20'000;

std::string text(const std::string& t) {
    std::string out;
    scripted::putText(out, t);
    return out;
}

// The header of a 16 MiB frame and all of its body but the last 100 bytes.
std::string unfinishedFrame() {
    std::string bytes;
    scripted::put8(bytes, scripted::kProtocol);
    scripted::put32(bytes, kAnnounced);
    bytes.append(kAnnounced - 100, 'x');
    return bytes;
}

// A directory name and 20,000 file records, as a friend answers '^': one
// record made by the client's own writer, repeated with the number in its
// name and hash (the names are all as long, so no length changes).
std::string bigFileList(const std::string& dir) {
    const std::string first = "track 100000 of a long shared list.mp3";
    FileList list;
    auto* record = new FileMeta();
    record->setName(first.c_str());
    record->setSize(1000);
    list.add(record);
    i4SelfCleaningRamFile wire(0, 4096);
    list.toNetwork(&wire);
    list.deleteAll();
    const std::string one(reinterpret_cast<const char*>(wire.memoryAt(0)) + 4, static_cast<size_t>(wire.size() - 4));
    const size_t name = one.find(first);
    std::string out = text(dir);
    scripted::put32(out, kListFiles);
    out.reserve(out.size() + one.size() * kListFiles);
    for (int i = 0; i < kListFiles; ++i) {
        std::string r = one;
        r.replace(name + 6, 6, std::to_string(100000 + i));
        for (int k = 0; k < 4; ++k) r[k] = static_cast<char>(i >> (8 * k));
        out += r;
    }
    return out;
}

// A stranger at the door: its own identity, its own source address.
struct Stranger {
    std::unique_ptr<ScriptedPeer> peer;
    bool answered = false;  // the client answered its hello
};

}  // namespace

TEST(ClientFrameMemory, UnfinishedFramesHoldABoundedAmountWhileHonestPeersAreServed) {
    TempDir home;
    const uint16_t door = friends_kit::freeDoor();
    ClientLaunch launch = launchIn(home, door);
    withoutQuarantine(launch);
    ClientProcess client(launch);
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
    ASSERT_TRUE(client.ask("verbose", "Verbose mode on.\n")) << client.output();

    // The friend answers ']' with one directory and '^' with its 20,000
    // files; the client opens the connection, before the strangers come.
    const std::string listFrame = bigFileList("shared/big");
    PeerOptions friendOptions;
    friendOptions.idSeed = 5;
    friendOptions.hook = [&](Session& s, const scripted::Packet& p) {
        if (p.opcode == peer_op::askSharedDirs) {
            std::string dirs;
            scripted::put32(dirs, 1);
            s.sendFrame(peer_op::sharedDirList, dirs + text("shared/big"));
            return true;
        }
        if (p.opcode == peer_op::askSharedFilesInDir) {
            s.sendFrame(peer_op::sharedFilesInDir, listFrame);
            return true;
        }
        return false;
    };
    ScriptedPeer friendPeer(friendOptions);
    ASSERT_TRUE(client.ask("afri 127.0.0.1 " + std::to_string(friendPeer.port()), "added friend.\n"));
    ASSERT_TRUE(client.ask("gfr 1", "fetching requested dirs...\n")) << client.output();
    ASSERT_TRUE(waitFor([&] { return client.ask("gfr 1", "1 directories:\n1) shared/big\n", 300ms); }, 20s))
        << client.output();
    const long before = processStatus(client.pid(), "VmRSS");
    ASSERT_GT(before, 0);

    // Each phase: its strangers connect and send at once; every send ends,
    // with the client reading the frame or closing the connection.
    const std::string attack = unfinishedFrame();
    std::vector<Stranger> strangers(2 * kPerPhase);
    auto runPhase = [&](int first, auto addressOf) {
        std::vector<std::thread> senders;
        std::atomic<int> done{0};
        for (int i = first; i < first + kPerPhase; ++i) {
            PeerOptions options;
            options.idSeed = 20;
            options.idNumber = static_cast<uint32_t>(i + 1);
            options.localAddress = addressOf(i);
            strangers[i].peer = std::make_unique<ScriptedPeer>(options);
            senders.emplace_back([&, i] {
                if (Session* session = strangers[i].peer->connectTo(door, 30s)) {
                    strangers[i].answered = true;
                    session->sendRaw(attack);
                }
                ++done;
            });
        }
        // The client's output is read meanwhile, so that its verbose lines
        // never stall it.
        const bool ended = waitFor([&] { return client.waitForOutput("\x01", 10ms), done == kPerPhase; }, 90s);
        if (!ended) client.signal(SIGKILL);  // ends every send
        for (std::thread& t : senders) t.join();
        return ended;
    };
    auto holding = [&](int first) {
        int n = 0;
        for (int i = first; i < first + kPerPhase; ++i) n += strangers[i].peer->sessionCount() > 0;
        return n;
    };

    // 30 from 127.0.0.2: the address's share of the memory holds two such
    // frames (and the door lets in only its share of the places).
    ASSERT_TRUE(runPhase(0, [](int) { return 0x7F000002u; })) << client.tail();
    EXPECT_TRUE(waitFor([&] { return holding(0) <= 2; }, 20s)) << holding(0) << " connections held";
    EXPECT_GE(holding(0), 1);
    EXPECT_TRUE(client.waitForOutput(
        ": frame of 16777216 bytes: unfinished frames of this address would hold more than 33554432 bytes\n"))
        << client.tail();
    // (Those closed for their frame give their door places back: how many
    // of them the door took in turn depends on the timing.)
    int answered = 0;
    // 30 from 127.0.0.10 to 127.0.0.39: the doors' share holds three; the
    // others wait their turn until the stalled ones lose their connections.
    ASSERT_TRUE(runPhase(kPerPhase, [](int i) { return 0x7F000000u + 10u + uint32_t(i - kPerPhase); }))
        << client.tail();
    EXPECT_TRUE(waitFor([&] { return holding(kPerPhase) <= 3; }, 20s)) << holding(kPerPhase) << " connections held";
    EXPECT_TRUE(client.waitForOutput(": frame of 16777216 bytes made no progress for ")) << client.tail();
    for (int i = kPerPhase; i < 2 * kPerPhase; ++i) answered += strangers[i].answered;
    EXPECT_GE(answered, kPerPhase * 9 / 10) << "hellos answered from an address each";

    // Meanwhile an honest peer at the door is answered...
    PeerOptions honestOptions;
    honestOptions.idSeed = 6;
    ScriptedPeer honest(honestOptions);
    Session* session = honest.connectTo(door, 30s);
    ASSERT_NE(session, nullptr) << client.tail();
    session->sendFrame(peer_op::askSharedDirs, "");
    EXPECT_TRUE(honest.waitForPacket(peer_op::sharedDirList)) << client.tail();

    // ...and the friend's list arrives whole on the client's own connection.
    ASSERT_TRUE(client.ask("gfr 1 1", "fetching requested files...\n")) << client.tail();
    EXPECT_TRUE(waitFor([&] { return client.ask("gfr 1 1", "20000 files:\n", 500ms); }, 60s)) << client.tail();
    // (The view holds a thousand lines.)
    const size_t table = client.output().rfind("20000 files:\n");
    EXPECT_TRUE(client.waitForOutput("(998) track 100997 of a long shared list.mp3\t1000", 20s, table))
        << client.tail();

    // The peak: every surviving stranger's frame is in by now (the list came
    // after them).
    const long peak = processStatus(client.pid(), "VmHWM");
    std::printf("resident before the strangers: %ld kB, peak: %ld kB\n", before, peak);
    if (kAddressSanitizer) {
        // What the client holds for unfinished frames is at most the doors'
        // 48 MiB plus 64 KiB a connection; the sanitizer adds an eighth in
        // shadow, and the list's 20,000 records their red zones. Without
        // the bound the strangers alone made it grow by over 800 MiB.
        EXPECT_LT(peak - before, 112 * kMiB);
    } else {
        EXPECT_LT(peak, 128 * kMiB);
    }
    EXPECT_TRUE(client.ask("echo alive", "alive\n"));
    ASSERT_TRUE(client.quit()) << client.tail();
}
