// Floods of hostile datagrams against the real client on 127.0.0.1: answers
// cut short to one of its own searches, and firewall-test requests that
// would make it connect out. The client stays flat and keeps answering an
// honest node and its console throughout.
#include "DhtClientKit.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <string>

using namespace dhtkit;
using namespace std::chrono_literals;

namespace {

constexpr int kFlood = 100000;
constexpr int kBatch = 10000;

// A fresh client whose ASan keeps (almost) no freed memory back, so that its
// resident size follows what it holds.
void startFlat(DhtClient& client)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    client.environment = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=1"}};
    client.writePrefs();
    ASSERT_TRUE(client.start()) << client->output();
}

// Answers what the client asked the peer so far: hellos with 13; a node
// lookup with no nodes. Returns the target of a search (16) when one came.
std::string answerClient(const UdpPeer& peer, uint16_t annex, std::chrono::milliseconds wait = 0ms)
{
    std::string target;
    for (std::string d = peer.receive(wait); !d.empty(); d = peer.receive(0ms)) {
        if (d.size() < 2) continue;
        if (d[1] == '\x0C') peer.send(annex, "\xE3\x0D");
        if (d[1] == '\x0E' && d.size() >= 19) peer.send(annex, std::string("\xE3\x0F") + d.substr(3, 16) + '\0');
        if (d[1] == '\x10' && d.size() >= 18) target = d.substr(2, 16);
    }
    return target;
}

// An honest node's hello is answered within a second (asked up to three
// times: the flood may fill the client's receive buffer).
bool answersHello(const DhtClient& client, uint8_t id)
{
    UdpPeer honest;
    for (int attempt = 0; attempt < 3; ++attempt) {
        honest.send(client.annex, std::string("\xE3\x0C") + nodeRecord(id, kLoopback, honest.port()));
        if (honest.receive(1s) == std::string("\xE3\x0D")) return true;
    }
    return false;
}

// The console answers within a second.
bool consoleAnswers(DhtClient& client, int n)
{
    const std::string word = "alive" + std::to_string(n);
    return client.ask("echo " + word, word + "\n", 1s);
}

}  // namespace

TEST(ClientDhtHostile, SearchEndsCutShortLeaveTheClientFlatAndAnswering)
{
    DhtClient client;
    startFlat(client);
    UdpPeer node;
    node.send(client.annex, std::string("\xE3\x0C") + nodeRecord(0x5A, kLoopback, node.port()));
    ASSERT_EQ(std::string("\xE3\x0D"), node.receive());

    // The client searches through the node (its only contact).
    client->send("s alpha\n");
    std::string target;
    waitFor([&] { return !(target = answerClient(node, client.annex, 200ms)).empty(); }, 20s);
    ASSERT_EQ(16u, target.size()) << client->output();

    // 21 bytes: a search end for that search, cut after one count byte.
    const std::string cut = std::string("\xE3\x12") + target + le16(0) + std::string(1, '\0');
    ASSERT_EQ(21u, cut.size());
    long firstRss = -1;
    for (int sent = 0; sent < kFlood;) {
        for (int i = 0; i < kBatch; ++i, ++sent) node.send(client.annex, cut);
        answerClient(node, client.annex);
        EXPECT_TRUE(answersHello(client, uint8_t(sent / kBatch))) << sent;
        EXPECT_TRUE(consoleAnswers(client, sent)) << sent;
        // Measured from half way: the allocator's caches have grown by then.
        if (sent == kFlood / 2) firstRss = processStatus(client->pid(), "VmRSS");
    }
    const long lastRss = processStatus(client->pid(), "VmRSS");
    ASSERT_GT(firstRss, 0);
    EXPECT_LT(lastRss - firstRss, 4096) << "kB grown over the last 50,000 datagrams";
    ASSERT_TRUE(client.quit()) << client->output();
}

TEST(ClientDhtHostile, AFloodOfFirewallTestRequestsOpensAFewConnectionsAtMost)
{
    DhtClient client;
    startFlat(client);
    const pid_t pid = client->pid();
    // The door the requests name: the test accepts and closes at once.
    const int door = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(door, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, ::listen(door, 64));
    socklen_t len = sizeof sa;
    ::getsockname(door, reinterpret_cast<sockaddr*>(&sa), &len);
    const uint16_t doorPort = ntohs(sa.sin_port);
    int accepted = 0;
    const auto acceptAll = [&] {
        for (int fd; (fd = ::accept(door, nullptr, nullptr)) >= 0; ++accepted) ::close(fd);
    };

    ASSERT_TRUE(answersHello(client, 0x70));
    ASSERT_TRUE(consoleAnswers(client, 0));
    const int idleFds = openDescriptors(pid);
    const long idleThreads = processStatus(pid, "Threads");
    ASSERT_GT(idleFds, 0);

    // One host: its flooding port answers the client's hellos; the others
    // only send. Doors vary: the listening one, and ports where nothing is.
    UdpPeer flooder;
    UdpPeer others[4];
    int maxThreads = 0;
    for (int sent = 0; sent < kFlood;) {
        for (int i = 0; i < kBatch; ++i, ++sent) {
            const uint16_t tcp = i % 3 == 0 ? doorPort : uint16_t(1 + (sent * 7) % 1000);
            const UdpPeer& from = i % 5 == 0 ? flooder : others[i % 4];
            from.send(client.annex, std::string("\xE3\x1B") + le16(tcp));
        }
        answerClient(flooder, client.annex);
        acceptAll();
        maxThreads = std::max(maxThreads, int(processStatus(pid, "Threads")));
        EXPECT_TRUE(consoleAnswers(client, sent)) << sent;
        EXPECT_TRUE(answersHello(client, uint8_t(sent / kBatch))) << sent;
    }
    // A few test connects at most (one per address every ten seconds).
    EXPECT_LE(maxThreads, idleThreads + 4);
    acceptAll();
    EXPECT_LE(accepted, 3);
    // Descriptors and threads come back to their idle count.
    EXPECT_TRUE(waitFor(
        [&] {
            acceptAll();
            answerClient(flooder, client.annex);
            return openDescriptors(pid) <= idleFds && processStatus(pid, "Threads") <= idleThreads;
        },
        20s))
        << openDescriptors(pid) << " descriptors (idle " << idleFds << "), " << processStatus(pid, "Threads")
        << " threads (idle " << idleThreads << ")";
    EXPECT_TRUE(consoleAnswers(client, kFlood));
    ::close(door);
    ASSERT_TRUE(client.quit()) << client->output();
}
