// Every request of the DHT datagram protocol as a scripted peer on
// 127.0.0.1 sends it to one node's real UDP socket, with the exact bytes of
// the answer the peer receives.
#include "dht/rpc/FlockServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "../net/NetTestKit.h"
#include "ProtocolTestNode.h"
#include "core/lists/LL.h"
#include "core/ui/AppUI.h"
#include "core/records/TagIdTable.h"
#include "dht/rpc/BlackUDPAnnex.h"
#include "dht/reach/BuddyList.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/directory/ServiceSearch.h"
#include "net/ConnectionOptions.h"
#include "net/peer/HelloFormat.h"

using namespace dhttest;
using namespace nettest;

namespace {

// Console lines of one node.
class LineRecorder : public ReportingMechanism {
public:
    // Verbose and log-only output is dropped; only vprintLine, vprintAndLog and vprintRaw reach
    // lines, so a test that checks the number of lines counts console output alone.
    void setLogFile(const char*, bool) override {}
    void setVerbose(bool) override {}
    bool isVerbose() const override { return false; }
    void vprintLine(const char* format, va_list args) override { record(format, args); }
    void vprintAndLog(const char* format, va_list args) override { record(format, args); }
    void vprintVerbose(const char*, va_list) override {}
    void vprintRaw(const char* format, va_list args) override { record(format, args); }
    void vlog(const char*, va_list) override {}
    void appendToLogFile(const void*, size_t) override {}
    std::vector<std::string> lines;

private:
    // Formats into a fixed buffer: text beyond 511 characters is cut, and a newline in the format
    // stays part of the recorded line.
    void record(const char* format, va_list args)
    {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        lines.emplace_back(text);
    }
};

// One node on a real socket, and a raw UDP socket playing the peer.
class SocketFixture : public ::testing::Test {
protected:
    // Port 0 leaves the choice to the system, so ownPort can only be filled in once the annex
    // exists and localPort() can be asked.
    void SetUp() override
    {
        annex = new BlackUDPAnnex(node.context, 0);
        pool.addConnection(annex);
        pool.processPending();
        node.context.endpoint = annex;
        node.context.ownIp = kLoopbackIp;
        node.context.ownPort = uint16_t(annex->localPort());
        node.context.quiet = false;
        node.context.report = &lines;

        // The peer socket is made non-blocking below because exchange() drains it until recv
        // fails; a blocking one would hang there as soon as nothing is waiting.
        peer = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa = loopback(0);
        ASSERT_EQ(0, ::bind(peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
        peerPort = boundPort(peer);
        ::fcntl(peer, F_SETFL, O_NONBLOCK);
    }
    void TearDown() override { ::close(peer); }

    // Sends one datagram from the peer and collects what comes back until n
    // datagrams have arrived (or, for n = 0, until the node has handled it).
    std::vector<std::string> exchange(const std::string& request, size_t n)
    {
        sockaddr_in to = loopback(uint16_t(annex->localPort()));
        EXPECT_EQ(ssize_t(request.size()),
                  ::sendto(peer, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
        // Taken before the pool is pumped, so the first datagram the node handles or drops from
        // here on pushes the sum above it.
        const uint64_t before = node.dispatch->handled() + node.dispatch->dropped();
        std::vector<std::string> got;
        pumpUntil({&pool}, [&] {
            char buffer[4096];
            for (;;) {
                ssize_t r = ::recv(peer, buffer, sizeof buffer, 0);
                if (r < 0) break;
                got.emplace_back(buffer, size_t(r));
            }
            // Read by the node (a foreign datagram never reaches its dispatch).
            const bool handled = node.dispatch->handled() + node.dispatch->dropped() > before ||
                                  pendingBytes(static_cast<i4_tcpip_sock*>(annex->socket())->descriptor()) == 0;
            // With n = 0 an answer still queued in the annex counts as unfinished; without that
            // check an empty result could merely mean the answer had not left yet. With n > 0 the
            // number is a minimum, so callers check the size or compare the whole vector.
            return n == 0 ? handled && annex->queuedPackets() == 0 : got.size() >= n;
        });
        // Nothing more follows.
        for (int i = 0; i < 5; ++i) pool.doTask(1);
        char buffer[4096];
        // A surplus datagram is added to the result rather than thrown away, so an unexpected
        // second answer fails the caller's comparison. Only a negative recv ends the loop; an
        // empty datagram would be kept as an empty string.
        for (ssize_t r; (r = ::recv(peer, buffer, sizeof buffer, 0)) >= 0;) got.emplace_back(buffer, size_t(r));
        return got;
    }

    // The id is the same on each call and only the address varies, so tests can look the sender up
    // with idOf(0x01, 0x77) whatever address it claimed.
    Node peerNode(uint32_t ip, uint32_t port) const { return Node(idOf(0x01, 0x77), ip, port, 0); }
    std::string request(uint8_t opcode, const std::string& payload) const
    {
        return std::string(1, char(0xE3)) + char(opcode) + payload;
    }
    // Returns a pointer borrowed from the node's contacts, or null if the id is not among them;
    // tests assert on it before they read its fields.
    const Node* contact(const Hash128& id) const
    {
        std::vector<Node*> all;
        node.contacts->collectAll(all);
        for (Node* n : all)
            if (n->id == id) return n;
        return nullptr;
    }

    // Members are destroyed from the bottom up, so the pool and its annex go before the node whose
    // context the annex was built with. Keep the node first.
    ProtocolNode node;
    LineRecorder lines;
    BudgetedPool pool;
    BlackUDPAnnex* annex = nullptr;  // the pool's
    int peer = -1;
    uint16_t peerPort = 0;
};

// Builds a 49-byte check datagram: 2 bytes of protocol and opcode, 4 of value, a 23-byte record,
// 16 filler bytes and a 4-byte trailer. The same layout serves opcode 31 and its answer 32.
std::string nodeCheck(uint8_t opcode, uint32_t value, const Node& n, bool goodTrailer)
{
    std::string bytes = std::string(1, char(0xE3)) + char(opcode) + u32(value) + record(n) +
                        std::string(16, 'r') + std::string(4, '\0');
    // Called for its effect: it turns the four zero bytes at 45 to 48 into the trailer. It has to
    // come after everything else is in place, since the check runs over the 49 bytes as a whole.
    helloCheck(reinterpret_cast<uint8_t*>(bytes.data()), 49, flock_op::kNodeCheckSeed);
    // Flipping one bit of the last trailer byte spoils the check and leaves the value and the
    // record readable.
    if (!goodTrailer) bytes[48] ^= 0x40;
    return bytes;
}

}  // namespace

TEST_F(SocketFixture, BootRequestAddsTheSenderAtItsSourceAddressAndAnswersContactsThenOwnNode)
{
    const Node known(idOf(0x90, 1), ipOf(5, 5, 5, 5), 7000, 0);
    node.contacts->add(known);
    const std::string asked = request(10, record(peerNode(ipOf(5, 6, 7, 8), peerPort)));
    const std::vector<std::string> got = exchange(asked, 1);
    ASSERT_EQ(1u, got.size());

    // The record claimed 5.6.7.8; the contact is kept at the source address.
    const Node* added = contact(idOf(0x01, 0x77));
    ASSERT_NE(nullptr, added);
    EXPECT_EQ(kLoopbackIp, added->ip);
    EXPECT_EQ(peerPort, added->port);

    const Node asSeen(idOf(0x01, 0x77), kLoopbackIp, peerPort, 0);
    const std::string own = record(FlockServer::ownNode(node.context));
    // The count of 3 includes the node's own record, which comes last. The order of the two
    // contacts is not fixed, so both orders are accepted.
    const std::string a = request(11, u16(3) + record(known) + record(asSeen) + own);
    const std::string b = request(11, u16(3) + record(asSeen) + record(known) + own);
    EXPECT_TRUE(got[0] == a || got[0] == b) << got[0].size() << " bytes";
}

TEST_F(SocketFixture, HelloAddsTheNodeAsSentAndIsAnsweredWith13)
{
    const Node claimed = peerNode(ipOf(5, 6, 7, 8), peerPort);
    EXPECT_EQ(std::vector<std::string>{request(13, "")}, exchange(request(12, record(claimed)), 1));
    ASSERT_NE(nullptr, contact(claimed.id));
    EXPECT_EQ(ipOf(5, 6, 7, 8), contact(claimed.id)->ip);

    // UDP port 4672 is answered but never becomes a contact.
    const Node classic(idOf(0x02), ipOf(5, 6, 7, 9), flock_op::kRefusedPort, 0);
    EXPECT_EQ(std::vector<std::string>{request(13, "")}, exchange(request(12, record(classic)), 1));
    EXPECT_EQ(nullptr, contact(classic.id));
}

TEST_F(SocketFixture, FindNodesAnswersAtMostABucketWhatever255Asks)
{
    // Thirty contacts with first id bytes 0, 8, 16 up to 232, which stays below 256, so no id
    // repeats and there are more than the 20 that fit an answer.
    for (uint8_t i = 0; i < 30; ++i) node.contacts->add(Node(idOf(uint8_t(i * 8), i), ipOf(5, 5, 5, uint8_t(i + 1)), 7000, 0));
    const Hash128 target = idOf(0x40, 0x40);
    const std::vector<std::string> got = exchange(request(14, u8(255) + raw(target)), 1);
    ASSERT_EQ(1u, got.size());
    const std::string& a = got[0];
    // 2 header bytes, the 16-byte target, a count byte and 20 records of 23 bytes make 479. The
    // count byte holds 20, the number sent, and not the 255 asked for.
    ASSERT_EQ(2u + 16 + 1 + 20 * 23, a.size());
    EXPECT_EQ(request(15, raw(target) + u8(20)), a.substr(0, 19));

    // Exactly what findClosest gives for 20.
    std::vector<Node*> closest;
    node.contacts->findClosest(target, 20, closest);
    std::string records;
    for (Node* n : closest) records += record(*n);
    EXPECT_EQ(records, a.substr(19));

    // Below the limit the request decides: 3 records give 2 + 17 + 69 = 88 bytes.
    const std::vector<std::string> three = exchange(request(14, u8(3) + raw(target)), 1);
    ASSERT_EQ(1u, three.size());
    EXPECT_EQ(2u + 17 + 3 * 23, three[0].size());
}

TEST_F(SocketFixture, SearchIsAnsweredWithOne17PerEntryThenThe18)
{
    ServiceSearch search("Word");
    std::vector<std::string> entries;
    for (uint8_t i = 0; i < 3; ++i) {
        auto* s = new Service();
        s->serviceId = search.target;
        s->descId = idOf(0x30, i);
        const uint32_t size = 1000 + i;
        s->setOrAddTagById(TAGID_SIZE, &size);
        // The expected bytes are taken before the directory gets the pointer, so they do not
        // depend on what it does with the entry. The test does not delete s afterwards.
        entries.push_back(wire(*s));
        node.directory.add(s, 1);
    }
    i4SelfCleaningRamFile wireForm(64, 64);
    // The request body comes from the search's own toNetwork, so this also covers the form a real
    // asker sends.
    search.toNetwork(&wireForm);
    const std::string payload(reinterpret_cast<const char*>(wireForm.memoryAt(0)), size_t(wireForm.size()));
    // Four datagrams: three 17s in the order the entries were added, then the 18 that ends the
    // answer with next = 3 and total = 3.
    const std::vector<std::string> got = exchange(request(16, payload), 4);
    ASSERT_EQ(4u, got.size());
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(request(17, entries[i]), got[i]);
    EXPECT_EQ(request(18, raw(search.target) + u16(3) + u16(3)), got[3]);

    // An unknown key: the end alone.
    const std::vector<std::string> none = exchange(request(16, raw(idOf(9)) + u8(0) + u16(0) + u16(100)), 1);
    EXPECT_EQ(std::vector<std::string>{request(18, raw(idOf(9)) + u16(0) + u16(0))}, none);
}

TEST_F(SocketFixture, PublishStoresAndAnswersTheCountUnlessFirewalled)
{
    Service s;
    s.serviceId = idOf(0x44);
    s.descId = idOf(0x45);
    s.setOrAddTagById(TAGID_NAME, "song.mp3");
    // The last byte of the answer is the number of entries now held under the key, here 1.
    EXPECT_EQ(std::vector<std::string>{request(20, raw(s.serviceId) + u8(1))}, exchange(request(19, wire(s)), 1));
    EXPECT_EQ(1u, node.directory.countFor(s.serviceId));

    // Unreadable: an error line, no answer.
    EXPECT_TRUE(exchange(request(19, wire(s).substr(0, 40)), 0).empty());
    ASSERT_FALSE(lines.lines.empty());
    EXPECT_EQ("Bad Service from: 127.0.0.1 " + std::to_string(peerPort) + "\n", lines.lines.back());

    node.context.firewall = FirewallState::firewalled;
    // A new descId makes this a different entry, so a count that stays at 1 shows that nothing was
    // stored, not that the first one was replaced.
    s.descId = idOf(0x46);
    EXPECT_TRUE(exchange(request(19, wire(s)), 0).empty());
    EXPECT_EQ(1u, node.directory.countFor(s.serviceId));
}

TEST_F(SocketFixture, NodeCheckIsAnsweredWithTheAskerAsSeenAndAValidTrailer)
{
    uint32_t version = 10300;
    // The version is set on theConnectionOptions(), which is not part of the fixture, and comes
    // back as the first four bytes of the answer's payload.
    theConnectionOptions().you().setOrAddTagById(TAGID_VERSION, &version);
    const Node asker = peerNode(ipOf(9, 9, 9, 9), 1);
    const std::vector<std::string> got = exchange(nodeCheck(31, 77, asker, true), 1);
    ASSERT_EQ(1u, got.size());
    std::string a = got[0];
    ASSERT_EQ(50u, a.size());
    EXPECT_EQ(request(32, u32(10300) + record(Node(asker.id, kLoopbackIp, peerPort, 0))), a.substr(0, 29));
    // The answer is 50 bytes long, but the check covers the first 49 only, as in the request.
    EXPECT_TRUE(helloCheck(reinterpret_cast<uint8_t*>(a.data()), 49, flock_op::kNodeCheckSeed));

    // A wrong trailer, or one byte short of the 49: no answer.
    EXPECT_TRUE(exchange(nodeCheck(31, 77, asker, false), 0).empty());
    EXPECT_TRUE(exchange(nodeCheck(31, 77, asker, true).substr(0, 48), 0).empty());
}

TEST_F(SocketFixture, NodeCheckAnswerIsReportedValidOrInvalid)
{
    const Node you(idOf(3), ipOf(1, 2, 3, 4), 4321, 0);
    // In a 32 the record tells this node how the other side sees it, hence "You are" in the line.
    // An invalid one still gets a line, but without that address, and neither is answered.
    EXPECT_TRUE(exchange(nodeCheck(32, 5, you, true), 0).empty());
    EXPECT_TRUE(exchange(nodeCheck(32, 6, you, false), 0).empty());
    const std::string port = std::to_string(peerPort);
    ASSERT_EQ(2u, lines.lines.size());
    EXPECT_EQ("Valid Node (5): 127.0.0.1 " + port + " You are: (1.2.3.4:4321)", lines.lines[0]);
    EXPECT_EQ("Invalid Node (6): 127.0.0.1 " + port, lines.lines[1]);
}

TEST_F(SocketFixture, FailedNodeReportCountsAFailure)
{
    const Node known(idOf(0x90, 1), ipOf(5, 5, 5, 5), 7000, 0);
    node.contacts->add(known);
    EXPECT_TRUE(exchange(request(33, record(known)), 0).empty());
    ASSERT_NE(nullptr, contact(known.id));
    // The contact starts at 0 failures; one report raises it to 1 and does not yet remove it.
    EXPECT_EQ(1u, contact(known.id)->failures);
}

TEST_F(SocketFixture, BuddyCountIsAnswered)
{
    // Two nodes have asked this one to be their buddy.
    BuddyList buddies(node.context);
    buddies.registerHandlers(*node.dispatch);
    node.context.buddies = &buddies;
    for (uint8_t n = 1; n <= 2; ++n)
        ASSERT_EQ(1u, exchange(request(21, raw(idOf(0x50, n)) + u32(0) + u16(0) + u8(0)), 1).size());
    EXPECT_EQ(std::vector<std::string>{request(35, u32(2))}, exchange(request(34, ""), 1));
    // buddies is local to this test while the context belongs to the fixture and outlives it, so
    // the pointer is cleared first.
    node.context.buddies = nullptr;
    ASSERT_EQ(1u, lines.lines.size());
    EXPECT_EQ("INODE_GETNUMBUDDIES: 127.0.0.1 : " + std::to_string(peerPort) + "\n", lines.lines[0]);
}

TEST_F(SocketFixture, ABlackListedSenderIsIgnored)
{
    // The entry has id 7 while the hello below carries another id, so the match has to come from
    // the address and port of the sender.
    node.blackList.addOrUpdate(Node(idOf(7), kLoopbackIp, peerPort, 0));
    EXPECT_TRUE(exchange(request(34, ""), 0).empty());
    EXPECT_TRUE(exchange(request(12, record(peerNode(ipOf(5, 6, 7, 8), peerPort))), 0).empty());
}

TEST_F(SocketFixture, DatagramsOfAnotherProtocolAreNotTheNodes)
{
    std::string foreign = request(12, record(peerNode(ipOf(5, 6, 7, 8), peerPort)));
    // Only the first byte differs from a valid hello. The dispatch counters do not move for it, so
    // exchange() returns once the node's socket has no bytes pending.
    foreign[0] = char(0xC5);
    EXPECT_TRUE(exchange(foreign, 0).empty());
    EXPECT_EQ(nullptr, contact(idOf(0x01, 0x77)));
    // The same hello with 0xE3 is answered, so the silence before was due to the protocol byte
    // alone.
    EXPECT_EQ(std::vector<std::string>{request(13, "")},
              exchange(request(12, record(peerNode(ipOf(5, 6, 7, 8), peerPort))), 1));
}
