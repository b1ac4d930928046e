// Real clients on 127.0.0.1, one of them unreachable: its door port is held
// by a socket of the test that never listens, so no tester can connect to
// it. Its testers judge it firewalled, it finds a buddy among the others, a
// file it alone shares is found by another client's search and downloaded
// through the call-back its buddy relays (24 -> 'Z' -> it connects back).
// Firewalled itself, it downloads from a firewalled source through that
// source's buddy ('o' over TCP, 'p' back: it connects to the address told).
// A retest ends firewalled again with the buddy kept, and when the buddy
// quits it finds another one.
#include "DhtClientKit.h"
#include "ScriptedPeer.h"
#include "TransferClientKit.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"

using namespace dhtkit;
using namespace std::chrono_literals;

namespace {

constexpr int kClients = 4;
constexpr int kHidden = 3;      // the client nobody can reach
constexpr auto kSettleLimit = 180s;
const std::string kFileName = "quokka_relay_payload.bin";
constexpr uint64_t kFileSize = 1'300'000;

// A TCP port on 127.0.0.1 bound by the test and never listened on.
class DeadPort {
public:
    DeadPort()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        port_ = bindAnyPort(fd_, INADDR_ANY);
    }
    ~DeadPort() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The client's door port becomes the dead one (its UDP port stays).
void useDeadDoor(DhtClient& client, const DeadPort& dead)
{
    client.door = dead.port();
    client.home.write(".wendrel/pref.xml", "<AppOptions><doorPort>" + std::to_string(dead.port()) +
                                               "</doorPort><annexPort>" + std::to_string(client.annex) +
                                               "</annexPort></AppOptions>\n");
}

bool isOpen(DhtClient& client)
{
    return status(client).find("(open)\n") != std::string::npos;
}

// The buddy's TCP port when the client is firewalled with a buddy, else 0.
int buddyOf(DhtClient& client, std::string* id = nullptr)
{
    const std::string text = status(client);
    if (text.find("(firewalled)\n") == std::string::npos) return 0;
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\\(127\\.0\\.0\\.1:([0-9]+)\\)"))) return 0;
    if (id) {
        std::smatch idMatch;
        if (std::regex_search(text, idMatch, std::regex("ID: ([0-9a-f]{32})"))) *id = idMatch[1];
    }
    return std::stoi(m[1]);
}

// Whether one of the open clients stores an entry whose listing ("dir")
// holds every needle.
bool stored(std::vector<std::unique_ptr<DhtClient>>& clients, int skip, const std::vector<std::string>& needles)
{
    for (int i = 0; i < int(clients.size()); ++i) {
        if (i == kHidden || i == skip) continue;
        DhtClient& client = *clients[i];
        const size_t from = client->output().size();
        if (!client.ask("dir", "Service Directory:", 10s)) continue;
        client.ask("echo", "");
        const std::string listing = client.since(from);
        bool all = true;
        for (const std::string& needle : needles) all = all && listing.find(needle) != std::string::npos;
        if (all) return true;
    }
    return false;
}

std::string locatorOf(const std::string& id, const DhtClient& buddy)
{
    return "bcp://" + id + ":127.0.0.1:" + std::to_string(buddy.annex) + ":" + std::to_string(buddy.door);
}

int clientWithDoor(const std::vector<std::unique_ptr<DhtClient>>& clients, int door)
{
    for (int i = 0; i < int(clients.size()); ++i)
        if (i != kHidden && clients[i]->door == door) return i;
    return -1;
}

}  // namespace

// The open clients settle before the unreachable one starts, so it tests
// none of them: the only connections it has are the ones it makes to its
// buddy candidates, to buddies it asks, and the call-backs.
TEST(ClientBuddy, UnreachableClientGetsABuddyAndServesThroughCallBacks)
{
    const auto began = std::chrono::steady_clock::now();
    auto phase = [&](const char* name) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
        std::cerr << "[phase] " << name << " after " << seconds << " s\n";
    };
    DeadPort dead;
    std::vector<std::unique_ptr<DhtClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<DhtClient>());
        clients.back()->writePrefs();
    }
    DhtClient& hidden = *clients[kHidden];
    useDeadDoor(hidden, dead);
    const std::string shared = hidden.home.file("shared");
    ASSERT_EQ(0, ::mkdir(shared.c_str(), 0755));
    transferkit::writeRandomFile(shared + "/" + kFileName, kFileSize, 77);
    hidden.home.write(".wendrel/share.dat", shareListEntry(shared));
    const std::string content = transferkit::readFile(shared + "/" + kFileName);
    ASSERT_EQ(kFileSize, content.size());

    // The open clients first, with a helper that nobody can reach either:
    // it tests them over TCP (the open ones can't all test each other, since
    // a tester already connected to the tested node says nothing), and it
    // quits once they are open.
    DeadPort helperDoor;
    DhtClient helper;
    helper.writePrefs();
    useDeadDoor(helper, helperDoor);
    helper.launch();
    for (int i = 0; i < kClients; ++i)
        if (i != kHidden) clients[i]->launch();
    ASSERT_TRUE(helper->waitForOutput(kGreeting)) << helper->output();
    for (int i = 0; i < kClients; ++i) {
        if (i == kHidden) continue;
        ASSERT_TRUE(clients[i]->process->waitForOutput(kGreeting)) << clients[i]->process->output();
    }
    for (int i = 0; i < kClients; ++i) {
        if (i == kHidden) continue;
        helper->send("boot 127.0.0.1 " + std::to_string(clients[i]->annex) + "\n");
        clients[i]->process->send("boot 127.0.0.1 " + std::to_string(helper.annex) + "\n");
        for (int j = 0; j < kClients; ++j)
            if (i != j && j != kHidden)
                clients[i]->process->send("boot 127.0.0.1 " + std::to_string(clients[j]->annex) + "\n");
    }
    std::vector<bool> open(kClients, false);
    const bool allOpen = waitFor(
        [&] {
            bool all = true;
            for (int i = 0; i < kClients; ++i) {
                if (i == kHidden) continue;
                if (!open[i]) open[i] = isOpen(*clients[i]);
                all = all && open[i];
            }
            return all;
        },
        kSettleLimit, 200ms);
    if (!allOpen) {
        for (int i = 0; i < kClients; ++i)
            if (i != kHidden && !open[i])
                ADD_FAILURE() << "client " << i << " not open:\n" << (*clients[i])->output() << "\n---- errors\n"
                              << (*clients[i])->errors();
        FAIL() << "helper errors:\n" << helper->errors();
    }
    ASSERT_TRUE(helper.quit()) << helper->output() << "\n---- errors\n" << helper->errors();
    phase("open");

    // The unreachable one: its testers judge it firewalled and it gets a buddy.
    ASSERT_TRUE(hidden.start()) << hidden->output();
    for (int j = 0; j < kClients; ++j)
        if (j != kHidden) hidden->send("boot 127.0.0.1 " + std::to_string(clients[j]->annex) + "\n");
    int buddyDoor = 0;
    std::string hiddenId;
    const bool settled = waitFor([&] { return (buddyDoor = buddyOf(hidden, &hiddenId)) != 0; }, kSettleLimit, 200ms);
    ASSERT_TRUE(settled) << hidden->output();
    phase("settled");
    const int buddy = clientWithDoor(clients, buddyDoor);
    ASSERT_GE(buddy, 0) << "the buddy is one of the clients: " << buddyDoor;
    ASSERT_EQ(32u, hiddenId.size());

    // The network holds its buddy entry (key: its ID; value ID: 0x40 and
    // zeros) and its file's source entry with the locator naming the buddy.
    Hash128 hash;
    md4HashBuffer(hash, content.data(), content.size());
    for (int i = 0; i < kClients; ++i)
        if (i != kHidden) clients[i]->ask("master", "");
    const std::string locator = locatorOf(hiddenId, *clients[buddy]);
    EXPECT_TRUE(waitFor(
        [&] {
            return stored(clients, -1,
                          {"ServiceID: " + hiddenId + "\nDescID: 40000000000000000000000000000000",
                           ": " + std::to_string(clients[buddy]->annex) + "\n",
                           ": " + std::to_string(clients[buddy]->door) + "\n"});
        },
        60s, 500ms))
        << "no buddy entry stored";
    EXPECT_TRUE(waitFor([&] { return stored(clients, -1, {"ServiceID: " + hash.toHexString(), locator}); }, 60s,
                        500ms))
        << "no source entry with " << locator;

    phase("entries stored");
    // An open client other than the buddy (it has no connection to the
    // unreachable one) finds the file by a search and downloads it: the
    // source entry names the buddy, which relays the call-back.
    DhtClient& downloader = *clients[buddy == 0 ? 1 : 0];
    bool found = false;
    for (int attempt = 0; attempt < 30 && !found; ++attempt) {
        const size_t from = downloader->output().size();
        downloader->send("s quokka\n");
        found = downloader->waitForOutput("Got results. (1,1)", 4s, from);
    }
    ASSERT_TRUE(found) << downloader->output() << "\n---- hidden\n" << hidden->output();
    ASSERT_TRUE(downloader.ask("vr 1", kFileName)) << downloader->output();

    phase("found");
    downloader->send("d 1\n");
    const std::string target = downloader.home.file(".wendrel/incoming/" + kFileName);
    const bool arrived = waitFor([&] { return transferkit::readFile(target).size() == kFileSize; }, 120s, 200ms);
    ASSERT_TRUE(arrived) << "downloads:\n" << downloader->command("vd") << "peers:\n" << downloader->command("vp")
                         << "hidden's peers:\n" << hidden->command("vp") << "hidden's uploads:\n"
                         << hidden->command("vu") << "buddy's peers:\n" << (*clients[buddy])->command("vp")
                         << "\n---- downloader\n" << downloader->output() << "\n---- hidden\n" << hidden->output()
                         << "\n---- buddy\n" << (*clients[buddy])->output() << "\n---- errors D\n"
                         << downloader->errors() << "\n---- errors H\n" << hidden->errors() << "\n---- errors B\n"
                         << (*clients[buddy])->errors();
    EXPECT_TRUE(transferkit::readFile(target) == content) << "the file arrived changed";

    phase("downloaded");
    // The firewalled client downloads from a firewalled source: a scripted
    // peer that is the client of an open client's buddy list. Two firewalled
    // peers on one host can't reach each other's doors, so the source
    // listens; it is named only by its ID and its buddy, as in the DHT.
    {
        DhtClient& sourceBuddy = downloader;
        TempDir files;
        const std::string sourceName = "bilby_behind_two_walls.bin";
        transferkit::writeRandomFile(files.file(sourceName), 600'000, 41);
        scripted::PeerOptions options;
        options.path = files.file(sourceName);
        options.idSeed = 9;
        scripted::ScriptedPeer source(options);
        const Hash128& sourceId = source.record().userId();
        const std::string idText(reinterpret_cast<const char*>(sourceId.data()), 16);
        UdpPeer node;
        node.send(sourceBuddy.annex, std::string("\xE3\x24") + le16(2) + idText + le32(kLoopback) +
                                         le16(node.port()) + std::string(1, '\0'));
        ASSERT_EQ(std::string("\xE3\x16") + le16(sourceBuddy.door), node.receive(20s));
        ASSERT_NE(nullptr, source.connectTo(sourceBuddy.door));
        ASSERT_TRUE(waitFor([&] { return source.count('c') > 0; }, 20s, 50ms)) << "the buddy took no client";

        hidden->send("dllink ql4z://|file|" + sourceName + "|" + std::to_string(source.fileSize()) + "|" +
                     source.fileHash().toHexString() + "|s=bcp://" + sourceId.toHexString() + ":127.0.0.1:" +
                     std::to_string(node.port()) + ":" + std::to_string(sourceBuddy.door) + "|\n");
        const std::string got = hidden.home.file(".wendrel/incoming/" + sourceName);
        ASSERT_TRUE(waitFor([&] { return transferkit::readFile(got).size() == source.fileSize(); }, 120s, 200ms))
            << "downloads:\n" << hidden->command("vd") << "\n---- hidden\n" << hidden->output()
            << "\n---- errors H\n" << hidden->errors() << "\n---- buddy\n" << sourceBuddy->output();
        EXPECT_TRUE(transferkit::readFile(got) == transferkit::readFile(files.file(sourceName)));
        // The buddy passed the request on: 'Z' with the address the hidden
        // client's own buddy reported and the version byte 1.
        bool relayed = false;
        for (const scripted::Packet& packet : source.packets())
            if (packet.opcode == 'Z')
                relayed = relayed || (packet.payload.size() == 7 && packet.payload.substr(0, 4) == le32(kLoopback) &&
                                      packet.payload[6] == '\x01');
        EXPECT_TRUE(relayed) << "no 'Z' relayed to the source";
    }
    phase("downloaded through the source's buddy");
    // A retest ends firewalled again, with the same buddy, and a file shared
    // afterwards is published with the buddy's locator.
    ASSERT_TRUE(hidden.ask("retest", "Retesting the firewall..."));
    EXPECT_TRUE(waitFor([&] { return buddyOf(hidden) == buddyDoor; }, 120s, 500ms)) << hidden->output();
    const std::string later = hidden.home.file("later");
    ASSERT_EQ(0, ::mkdir(later.c_str(), 0755));
    const std::string laterContent(70'000, 'w');
    hidden.home.write("later/wombat_after_retest.bin", laterContent);
    Hash128 laterHash;
    md4HashBuffer(laterHash, laterContent.data(), laterContent.size());
    hidden->send("a " + later + "\n");
    EXPECT_TRUE(waitFor([&] { return stored(clients, -1, {"ServiceID: " + laterHash.toHexString(), locator}); },
                        90s, 500ms))
        << "the file shared after the retest is not published";

    phase("retested");
    // The buddy quits: another client becomes the buddy.
    ASSERT_TRUE(clients[buddy]->quit());
    int next = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            next = buddyOf(hidden);
            return next != 0 && next != buddyDoor;
        },
        150s, 500ms))
        << hidden->output();
    const int nextIndex = clientWithDoor(clients, next);
    ASSERT_GE(nextIndex, 0) << next;
    DhtClient* nextBuddy = clients[nextIndex].get();
    // Its locator and buddy entry name the new buddy.
    EXPECT_TRUE(waitFor(
        [&] {
            return stored(clients, buddy,
                          {"ServiceID: " + laterHash.toHexString(), locatorOf(hiddenId, *nextBuddy)}) &&
                   stored(clients, buddy,
                          {"ServiceID: " + hiddenId + "\nDescID: 40000000000000000000000000000000",
                           ": " + std::to_string(nextBuddy->door) + "\n"});
        },
        120s, 500ms))
        << "the entries still name the old buddy";

    phase("new buddy");
    for (int i = 0; i < kClients; ++i)
        if (i != buddy) {
            EXPECT_TRUE(clients[i]->quit()) << clients[i]->process->output();
        }
}
