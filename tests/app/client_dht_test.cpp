// The client's DHT with the real binary on 127.0.0.1: the UDP port and the
// contact file across a restart, raw datagrams from a test socket, and the
// DHT's console commands.
#include "DhtClientKit.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <string>
#include <vector>

using namespace dhtkit;
using namespace std::chrono_literals;

namespace {

// Gives -1 when the element is missing or holds no digits. No drawn port can equal that, so the
// caller's comparison fails instead of std::stoi throwing on an empty match.
int annexPortIn(const std::string& prefs)
{
    std::smatch match;
    if (!std::regex_search(prefs, match, std::regex("<annexPort>([0-9]+)</annexPort>"))) return -1;
    return std::stoi(match[1]);
}

}  // namespace

TEST(ClientDht, WithoutAnAnnexPortOneIsDrawnAndKeptAcrossARestart)
{
    // Absent, and the one port the DHT never uses.
    for (const std::string stored : {"", "4672"}) {
        SCOPED_TRACE("stored: '" + stored + "'");
        DhtClient client;
        client.writePrefs(stored);
        ASSERT_TRUE(client.start()) << client->output();
        // The running client is asked for its port first; the same number must then turn up in
        // pref.xml after the quit and again from the console after a restart.
        const int drawn = client.askNumber("uport");
        EXPECT_GE(drawn, 3000);
        EXPECT_LE(drawn, 12999);
        EXPECT_NE(4672, drawn);
        ASSERT_TRUE(client.quit()) << client->output();
        EXPECT_EQ(drawn, annexPortIn(readFile(client.settingsDir() + "/pref.xml")));

        // The preferences are not written again here, so the second run has only what the first
        // run stored to take its port from.
        ASSERT_TRUE(client.start()) << client->output();
        EXPECT_EQ(drawn, client.askNumber("uport"));
        ASSERT_TRUE(client.quit()) << client->output();
    }
}

TEST(ClientDht, ClientsStartedTogetherDrawDifferentPortsAndIds)
{
    std::vector<std::unique_ptr<DhtClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<DhtClient>());
        clients.back()->writePrefs("");
    }
    // All three are launched before any greeting is awaited, so their start-ups overlap. Waiting
    // for each in turn would spread them out, and draws that depend on the start time could no
    // longer collide.
    for (auto& client : clients) client->launch();
    std::vector<int> ports;
    std::vector<std::string> ids;
    for (auto& client : clients) {
        ASSERT_TRUE(client->process->waitForOutput(kGreeting)) << client->process->output();
        ports.push_back(client->askNumber("uport"));
        // The output length is noted before the command is sent, so that the ID is looked for only
        // in text printed from here on.
        const size_t from = client->process->output().size();
        ASSERT_TRUE(client->ask("g", "Users: "));
        std::smatch match;
        // The match keeps iterators into the searched string, so the text needs a named variable
        // that lives until match[1] has been copied.
        const std::string out = client->since(from);
        ASSERT_TRUE(std::regex_search(out, match, std::regex("ID: ([0-9a-f]{32})")));
        ids.push_back(match[1]);
    }
    // Two equal ports are tolerated as chance, since the draw is from a limited range: 5000, 5000,
    // 7000 passes and only three equal ports fail. The IDs below must differ in each pair.
    EXPECT_FALSE(ports[0] == ports[1] && ports[1] == ports[2]);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);
    for (auto& client : clients) ASSERT_TRUE(client->quit());
}

// A first start makes the user's identity, which is also the DHT node's ID.
// It is stored at once: killed before it ever saved its settings, the client
// comes back as the same node (not as a new one, with its old ID left in the
// other nodes' tables at its own address).
TEST(ClientDht, AFreshIdentityIsKeptWhenTheClientIsKilledBeforeItEverSaved)
{
    DhtClient client;
    client.writePrefs();
    // Both failure texts are shorter than 32 characters, so the length check on the first ID
    // catches them and two failed queries can't pass as the same node.
    auto nodeId = [&] {
        const size_t from = client->output().size();
        if (!client.ask("g", "Users: ")) return std::string("no status");
        std::smatch match;
        const std::string out = client.since(from);
        return std::regex_search(out, match, std::regex("ID: ([0-9a-f]{32})")) ? std::string(match[1])
                                                                               : std::string("no ID");
    };
    ASSERT_TRUE(client.start()) << client->output();
    const std::string first = nodeId();
    ASSERT_EQ(32u, first.size()) << first;
    // SIGKILL can't be caught, so the client gets no chance to save on its way out; what the next
    // start finds was on disk already.
    client->signal(SIGKILL);
    client.process.reset();

    ASSERT_TRUE(client.start()) << client->output();
    EXPECT_EQ(first, nodeId());
    ASSERT_TRUE(client.quit()) << client->output();
    // The second restart follows a normal quit, which shows that saving the settings on exit keeps
    // the identity too.
    ASSERT_TRUE(client.start()) << client->output();
    EXPECT_EQ(first, nodeId());
    ASSERT_TRUE(client.quit()) << client->output();
}

TEST(ClientDht, ContactFileComesBackWithoutThePort4672NodeAndOneMoreFailureEach)
{
    DhtClient client;
    client.writePrefs();
    // Three nodes on 127.0.0.1 ports where nobody answers; one is on 4672.
    const auto silentA = uint16_t(freePort(SOCK_DGRAM)), silentB = uint16_t(freePort(SOCK_DGRAM));
    // A four-byte count, then 23 bytes for each node, whose last argument is the failure count: 4
    // + 3 * 23 = 73 bytes.
    const std::string fixture = le32(3) + nodeRecord(0x11, kLoopback, silentA, 2) +
                                nodeRecord(0x22, kLoopback, 4672, 0) + nodeRecord(0x33, kLoopback, silentB, 0);
    // The file has to be in place before the start. It is read back only after the quit, when the
    // client has written its own list.
    client.home.write(".wendrel/contact.dat", fixture);
    ASSERT_TRUE(client.start()) << client->output();
    ASSERT_TRUE(client.quit()) << client->output();

    const std::string saved = readFile(client.settingsDir() + "/contact.dat");
    // Nobody answers during the run, so the failures go from 2 to 3 and from 0 to 1, and the count
    // drops from 3 to 2. The comparison is byte for byte, so it also fixes the order: 0x33 with
    // one failure comes before 0x11 with three.
    const std::string expected =
        le32(2) + nodeRecord(0x33, kLoopback, silentB, 1) + nodeRecord(0x11, kLoopback, silentA, 3);
    EXPECT_EQ(expected, saved) << "saved " << saved.size() << " bytes";
}

TEST(ClientDht, RawDatagramsAreAnsweredAndGarbageIsDropped)
{
    DhtClient client;
    client.writePrefs();
    ASSERT_TRUE(client.start()) << client->output();
    UdpPeer peer;
    const std::string own = nodeRecord(0x5A, kLoopback, peer.port(), 0);

    // 12 (hello): exactly E3 0D, and the sender becomes a contact.
    peer.send(client.annex, std::string("\xE3\x0C") + own);
    EXPECT_EQ(std::string("\xE3\x0D"), peer.receive());
    ASSERT_TRUE(client.ask("vc", "127.0.0.1:" + std::to_string(peer.port()))) << client->output();

    // 10 (boot request): 11 with the client's own node last.
    peer.send(client.annex, std::string("\xE3\x0A") + own);
    const std::string boot = peer.receive();
    // At least one record must be there: the code below takes the last 23 bytes, and on a shorter
    // answer that subtraction would wrap around.
    ASSERT_GE(boot.size(), 4u + 23u);
    EXPECT_EQ('\xE3', boot[0]);
    EXPECT_EQ('\x0B', boot[1]);
    // The count is little-endian, so 2C 01 means 300. The casts to uint8_t keep bytes from 80 up
    // from turning negative where char is signed.
    const uint32_t count = uint8_t(boot[2]) | uint32_t(uint8_t(boot[3])) << 8;
    ASSERT_EQ(4u + 23u * count, boot.size());
    const std::string last = boot.substr(boot.size() - 23);
    // In a record the ID fills bytes 0 to 15 and the port, low byte first, bytes 20 and 21.
    EXPECT_EQ(le16(client.annex), last.substr(20, 2)) << "the own node comes last";
    size_t from = client->output().size();
    ASSERT_TRUE(client.ask("g", "Users: "));
    std::smatch match;
    const std::string status = client.since(from);
    ASSERT_TRUE(std::regex_search(status, match, std::regex("ID: ([0-9a-f]{32})")));
    // The status prints the ID as 32 lowercase hex digits, so the 16 raw bytes are turned into the
    // same form. The width of two keeps leading zeros: 0A becomes "0a".
    std::string hexId;
    for (size_t i = 0; i < 16; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", uint8_t(last[i]));
        hexId += two;
    }
    EXPECT_EQ(match[1].str(), hexId);

    // 34: 35 with the number of buddies, and a console line.
    from = client->output().size();
    peer.send(client.annex, "\xE3\x22");
    EXPECT_EQ(std::string("\xE3\x23") + le32(0), peer.receive());
    EXPECT_TRUE(client->waitForOutput("INODE_GETNUMBUDDIES: 127.0.0.1 : " + std::to_string(peer.port()), 10s, from));

    // 19 (publish) whose entry cannot be read.
    from = client->output().size();
    peer.send(client.annex, std::string("\xE3\x13") + std::string(20, '\x01'));
    EXPECT_TRUE(client->waitForOutput("Bad Service from: 127.0.0.1 " + std::to_string(peer.port()), 10s, from))
        << client->output();

    // Garbage: no answer, and the client still runs.
    for (const std::string& junk : {std::string("\x00", 1), std::string("\xE3"), std::string("\x7F\x0C\x01"),
                                    std::string("\xE3\x0C\x01\x02"), std::string("\xE3\xFF") + std::string(600, 'z')})
        peer.send(client.annex, junk);
    // An empty string means that nothing came within the wait. The unreadable publish above was
    // not followed by a receive either, so a reply to that would show up here as well.
    EXPECT_EQ("", peer.receive(300ms));
    EXPECT_TRUE(client.ask("echo still here", "still here")) << client->output();
    ASSERT_TRUE(client.quit()) << client->output();
}

TEST(ClientDht, ConsoleCommandsOfTheDht)
{
    DhtClient client;
    client.writePrefs();
    ASSERT_TRUE(client.start()) << client->output();

    struct Case {
        const char* line;
        const char* expect;
    };
    // The cases run in this order against one client. The ports sit on or past the limits: 0,
    // 65536 as the first value that doesn't fit 16 bits, and 70000. "-Audio" is refused like the
    // two-letter "ab" although it is longer, so its length doesn't count as search text.
    const Case cases[] = {
        {"uport 70000", "Invalid Arguments\n"},
        {"boot 127.0.0.1", "Invalid arguments\n"},
        {"boot 127.0.0.1 0", "Invalid arguments\n"},
        {"boot 127.0.0.1 65536", "Invalid arguments\n"},
        {"boot 300.1.1.1 4000", "Invalid arguments\n"},
        {"boot nowhere 4000", "Invalid arguments\n"},
        {"s ab", "Search string must be longer than 2 characters.\n"},
        {"s -Audio", "Search string must be longer than 2 characters.\n"},
        {"retest", "Retesting the firewall...\n"},
        {"vc", "Contact List:\n"},
        {"g", "(unclear)\n"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.line);
        EXPECT_TRUE(client.ask(test.line, test.expect)) << client->output();
    }
    // "dir" is a master word.
    size_t from = client->output().size();
    // No output is expected, so there is nothing to wait for. The echo sent afterwards marks the
    // point by which a reply to "dir" would have been printed; without it the check could run too
    // early and pass for nothing.
    client->send("dir\n");
    ASSERT_TRUE(client.ask("echo mark", "mark"));
    EXPECT_EQ(std::string::npos, client.since(from).find("Indexing:"));
    ASSERT_TRUE(client.ask("master", "Master")) << client->output();
    EXPECT_TRUE(client.ask("dir", "Indexing: 0\n")) << client->output();

    // A new UDP port takes effect at once; the old one is given up.
    const uint16_t old = client.annex;
    const auto fresh = uint16_t(freePort(SOCK_DGRAM));
    EXPECT_TRUE(client.ask("uport " + std::to_string(fresh), "UDP port changed to " + std::to_string(fresh) + "\n"));
    // Polled, because the old socket may close a little after the console has confirmed the
    // change.
    EXPECT_TRUE(waitFor([&] { return udpPortFree(old); }, 10s)) << "the old socket is closed";
    UdpPeer peer;
    // A hello to the new port shows that the DHT itself answers there, not just that the console
    // reports the number.
    peer.send(fresh, std::string("\xE3\x0C") + nodeRecord(0x5A, kLoopback, peer.port(), 0));
    EXPECT_EQ(std::string("\xE3\x0D"), peer.receive());
    EXPECT_EQ(fresh, client.askNumber("uport"));
    // 4672 is never used: another port is drawn and printed.
    from = client->output().size();
    ASSERT_TRUE(client.ask("uport 4672", "UDP port changed to "));
    // The wait above can end as soon as the words before the number are out. Waiting for the
    // line's end makes sure the number has arrived; otherwise the search for 4672 could pass on a
    // line cut short.
    ASSERT_TRUE(client->waitForOutput("\n", 5s, client->output().find("UDP port changed to ", from)));
    const std::string line = client.since(client->output().find("UDP port changed to ", from));
    // Only the first line is searched, so later output that happens to contain these digits can't
    // fail the test.
    EXPECT_EQ(std::string::npos, line.substr(0, line.find('\n')).find("4672")) << line;
    ASSERT_TRUE(client.quit()) << client->output();
}
