// Real clients on 127.0.0.1, one of them unreachable: its door port is held
// by a socket of the test that never listens, so no tester can connect to
// it. Its testers judge it firewalled, it finds a buddy among the others, a
// file it alone shares is found by another client's search and downloaded
// through the call-back its buddy relays (24 -> 'Z' -> it connects back),
// a retest ends firewalled again with the buddy kept, and when the buddy
// quits it finds another one.
#include "DhtClientKit.h"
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
constexpr int kDownloader = 2;
constexpr auto kSettleLimit = 180s;
const std::string kFileName = "quokka_relay_payload.bin";
constexpr uint64_t kFileSize = 1'300'000;

std::string shareListEntry(const std::string& path)
{
    return std::string{char(path.size() & 0xFF), char(path.size() >> 8)} + path;
}

// A TCP port on 127.0.0.1 bound by the test and never listened on.
class DeadPort {
public:
    DeadPort()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~DeadPort() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

std::string status(DhtClient& client)
{
    const size_t from = client->output().size();
    if (!client.ask("g", "Users: ", 10s)) return "";
    client->waitForOutput("\n", 2s, client->output().find("Users: ", from));
    return client.since(from);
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

int clientWithDoor(const std::vector<std::unique_ptr<DhtClient>>& clients, int door)
{
    for (int i = 0; i < int(clients.size()); ++i)
        if (i != kHidden && clients[i]->door == door) return i;
    return -1;
}

}  // namespace

TEST(ClientBuddy, UnreachableClientGetsABuddyAndServesThroughCallBacks)
{
    DeadPort dead;
    std::vector<std::unique_ptr<DhtClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<DhtClient>());
        clients.back()->writePrefs();
    }
    DhtClient& hidden = *clients[kHidden];
    hidden.door = dead.port();
    hidden.home.write(".wendrel/pref.xml", "<AppOptions><doorPort>" + std::to_string(dead.port()) +
                                               "</doorPort><annexPort>" + std::to_string(hidden.annex) +
                                               "</annexPort></AppOptions>\n");
    const std::string shared = hidden.home.file("shared");
    ASSERT_EQ(0, ::mkdir(shared.c_str(), 0755));
    transferkit::writeRandomFile(shared + "/" + kFileName, kFileSize, 77);
    hidden.home.write(".wendrel/share.dat", shareListEntry(shared));
    const std::string content = transferkit::readFile(shared + "/" + kFileName);
    ASSERT_EQ(kFileSize, content.size());

    for (auto& client : clients) client->launch();
    for (auto& client : clients) ASSERT_TRUE(client->process->waitForOutput(kGreeting)) << client->process->output();
    for (int i = 1; i < kClients; ++i)
        clients[i]->process->send("boot 127.0.0.1 " + std::to_string(clients[0]->annex) + "\n");

    // The others end open; the hidden one firewalled, with a buddy.
    std::vector<bool> open(kClients, false);
    int buddyDoor = 0;
    std::string hiddenId;
    const bool settled = waitFor(
        [&] {
            bool all = true;
            for (int i = 0; i < kClients; ++i) {
                if (i == kHidden) continue;
                if (!open[i]) open[i] = isOpen(*clients[i]);
                all = all && open[i];
            }
            if (buddyDoor == 0) buddyDoor = buddyOf(hidden, &hiddenId);
            return all && buddyDoor != 0;
        },
        kSettleLimit, 200ms);
    ASSERT_TRUE(settled) << "buddy " << buddyDoor << "\n" << hidden->output();
    const int buddy = clientWithDoor(clients, buddyDoor);
    ASSERT_GE(buddy, 0) << "the buddy is one of the clients: " << buddyDoor;
    ASSERT_EQ(32u, hiddenId.size());

    // Its file is found by another client's search...
    DhtClient& downloader = *clients[kDownloader == buddy ? 1 : kDownloader];
    bool found = false;
    for (int attempt = 0; attempt < 30 && !found; ++attempt) {
        const size_t from = downloader->output().size();
        downloader->send("s quokka\n");
        found = downloader->waitForOutput("Got results. (1,1)", 4s, from);
    }
    if (!found) {
        hidden.ask("vs", "");
        for (int i = 0; i < kClients; ++i) {
            if (i == kHidden) continue;
            clients[i].get()->ask("master", "");
            clients[i].get()->ask("dir", "");
            std::cerr << "---- client " << i << "\n" << (*clients[i])->output() << "\n";
        }
    }
    ASSERT_TRUE(found) << downloader->output() << "\n---- hidden\n" << hidden->output();
    ASSERT_TRUE(downloader.ask("vr 1", kFileName)) << downloader->output();

    // ...and downloaded from it through its buddy: the source names the
    // hidden client by ID and its buddy's address.
    Hash128 hash;
    md4HashBuffer(hash, content.data(), content.size());
    const std::string locator = "bcp://" + hiddenId + ":127.0.0.1:" + std::to_string(clients[buddy]->annex) + ":" +
                                std::to_string(clients[buddy]->door);
    downloader->send("dllink ql4z://|file|" + kFileName + "|" + std::to_string(kFileSize) + "|" +
                     hash.toHexString() + "|s=" + locator + "|\n");
    const std::string target = downloader.home.file(".wendrel/incoming/" + kFileName);
    const bool arrived = waitFor([&] { return transferkit::readFile(target).size() == kFileSize; }, 120s, 200ms);
    if (!arrived) {
        downloader.ask("vd", "");
        downloader.ask("vp", "");
        hidden.ask("vp", "");
        hidden.ask("vu", "");
        clients[buddy]->ask("vp", "");
        std::cerr << "---- buddy\n" << (*clients[buddy])->output() << "\n";
    }
    ASSERT_TRUE(arrived) << downloader->output() << "\n---- hidden\n" << hidden->output();
    EXPECT_TRUE(transferkit::readFile(target) == content) << "the file arrived changed";

    // A retest ends firewalled again, with the same buddy.
    ASSERT_TRUE(hidden.ask("retest", "Retesting the firewall..."));
    EXPECT_TRUE(waitFor([&] { return buddyOf(hidden) == buddyDoor; }, 120s, 500ms)) << hidden->output();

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
    EXPECT_GE(clientWithDoor(clients, next), 0);

    for (int i = 0; i < kClients; ++i)
        if (i != buddy) EXPECT_TRUE(clients[i]->quit()) << clients[i]->process->output();
}
