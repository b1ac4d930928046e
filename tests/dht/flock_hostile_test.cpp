// Hostile datagrams against one complete node of an in-memory network: each
// is dropped or answered within bounds, and the node goes on answering
// others afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ProtocolTestNode.h"
#include "core/records/TagIdTable.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/requests/SearchCallbacks.h"
#include "dht/requests/SearchRequester.h"
#include "dht/directory/ServiceSearch.h"
#include "dht/sim/SimulatedNetwork.h"
#include "net/peer/HelloFormat.h"

using namespace dhttest;

namespace {

// A scripted peer of the network: sends what the test writes and keeps what
// it receives.
class Probe : public FlockDatagramSink {
public:
    // Registers itself as the receiver for its address. The network delivers to this object from
    // then on, so the loops that make many probes detach each one before it goes out of scope.
    Probe(MemoryNetwork& network, uint32_t ip, uint16_t port) : ip(ip), port(port)
    {
        endpoint = network.attach(ip, port, this);
    }
    void receiveDatagram(const uint8_t* bytes, int64_t size, const i4_address&) override
    {
        received.emplace_back(reinterpret_cast<const char*>(bytes), size_t(size));
    }
    void setHandler(uint8_t, UDPMessageHandler*) override {}
    void send(const SimNode& to, uint8_t opcode, const std::string& payload)
    {
        // The body begins with the opcode. The 0xE3 that leads each datagram on the wire is not
        // written here, so a test that needs full control over the bytes must go round this
        // method.
        const std::string body = std::string(1, char(opcode)) + payload;
        endpoint->sendDatagram(to.context.ownIp, to.context.ownPort, body.data(), int64_t(body.size()));
    }
    // Just the low byte of the port goes into the id: 7000 is 0x1B58 and gives 0x58. Probes on the
    // same port thus share an id even when their addresses differ.
    Node node() const { return Node(idOf(0x10, uint8_t(port)), ip, port, 0); }

    uint32_t ip;
    uint16_t port;
    FlockEndpoint* endpoint;
    std::vector<std::string> received;
};

// Puts one complete node on an in-memory network. Nothing moves by itself: datagrams travel when a
// test pumps the network, and time passes when it advances the clock.
class HostileFixture : public ::testing::Test {
protected:
    HostileFixture() : target(network, clock, idOf(0x80), ipOf(20, 0, 0, 1), 5000)
    {
        target.context.quiet = true;
    }

    // Delivers what is queued, then the answers.
    void settle() { network.pumpUntilQuiet(20); }

    // Whether a hello from a new address is still answered.
    bool answersOthers()
    {
        ++others;
        Probe other(network, ipOf(30, 0, uint8_t(others >> 8), uint8_t(others)), 6000);
        other.send(target, flock_op::kHello, record(other.node()));
        settle();
        network.detach(other.ip, other.port);
        // The answer must be one datagram of exactly two bytes, 0xE3 and 13.
        return other.received.size() == 1 && other.received[0] == std::string("\xE3\x0D", 2);
    }

    // The clock and the network come before the target, which is constructed from both and must be
    // destroyed first.
    SteppedFlockClock clock;
    MemoryNetwork network;
    SimNode target;
    uint32_t others = 0;
};

// Builds the whole datagram first, because the check runs over all 49 bytes including the header:
// 2 for the header, 4 for the number, 23 for the node record and 20 for the trailer.
std::string nodeCheck(uint8_t opcode, const Node& n, bool goodTrailer)
{
    std::string bytes = std::string(1, char(0xE3)) + char(opcode) + u32(1) + record(n) + std::string(20, 'r');
    // Turns the filler trailer into a valid one in place; flipping a bit of byte 47 afterwards
    // spoils it again.
    helloCheck(reinterpret_cast<uint8_t*>(bytes.data()), 49, flock_op::kNodeCheckSeed);
    if (!goodTrailer) bytes[47] ^= 1;
    // Leaves off 0xE3 and the opcode, since Probe::send supplies the opcode itself.
    return bytes.substr(2);
}

std::string searchWire(const Hash128& target)
{
    return raw(target) + u8(0) + u16(0) + u16(100);
}

}  // namespace

TEST_F(HostileFixture, EveryRequestOneByteShortIsDroppedAndWithTrailingBytesIsAnswered)
{
    Probe peer(network, ipOf(40, 0, 0, 1), 7000);
    Service entry;
    entry.serviceId = idOf(0x44);
    entry.descId = idOf(0x45);
    entry.setOrAddTagById(TAGID_NAME, "file.ogg");
    struct Case {
        uint8_t opcode;
        std::string payload;
        size_t answers;  // datagrams answering the whole payload
    } cases[] = {
        {flock_op::kBootRequest, record(peer.node()), 1},
        {flock_op::kHello, record(peer.node()), 1},
        {flock_op::kFindNodes, u8(5) + raw(idOf(0x33)), 1},
        {flock_op::kSearch, searchWire(idOf(0x44)), 2},  // the stored entry, then the end
        {flock_op::kPublish, wire(entry), 1},
        {flock_op::kNodeCheck, nodeCheck(31, peer.node(), true), 1},
        {flock_op::kNodeCheckAnswer, nodeCheck(32, peer.node(), true), 0},
        {flock_op::kNodeFailed, record(Node(idOf(0x70), ipOf(50, 0, 0, 1), 80, 0)), 0},
    };
    // Gives the search case its one entry to find. The directory receives a separate heap copy, so
    // the local entry can still be put on the wire by the publish case.
    target.directory.add(new Service(entry), clock.epochSeconds());
    for (const Case& c : cases) {
        // Emptied before each of the three sends, so every count belongs to one form of the
        // request: whole, one byte short, or with eight bytes too many.
        peer.received.clear();
        peer.send(target, c.opcode, c.payload);
        settle();
        EXPECT_EQ(c.answers, peer.received.size()) << "whole " << int(c.opcode);

        peer.received.clear();
        peer.send(target, c.opcode, c.payload.substr(0, c.payload.size() - 1));
        settle();
        EXPECT_TRUE(peer.received.empty()) << "short " << int(c.opcode);

        peer.received.clear();
        peer.send(target, c.opcode, c.payload + "trailing");
        settle();
        EXPECT_EQ(c.answers, peer.received.size()) << "long " << int(c.opcode);
        EXPECT_TRUE(answersOthers()) << int(c.opcode);
    }
    // Reply opcodes nobody asked for are ignored.
    for (uint8_t opcode : {13, 15, 17, 18, 20, 25, 26, 38, 35, 11}) {
        peer.received.clear();
        // With every byte at 0xFF, any count read from the payload comes out as the largest its
        // field can hold.
        peer.send(target, opcode, std::string(40, '\xFF'));
        settle();
        EXPECT_TRUE(peer.received.empty()) << int(opcode);
    }
    EXPECT_TRUE(answersOthers());
}

TEST_F(HostileFixture, DatagramsOfZeroOneAndTwoBytes)
{
    i4_tcpip_address from(ipOf(40, 0, 0, 2), 7000);
    const uint8_t bytes[] = {0xE3, flock_op::kHello};
    // Handed straight to the dispatcher, because Probe::send always writes an opcode and so cannot
    // produce a datagram of zero or one byte.
    target.dispatch.receiveDatagram(bytes, 0, from);
    target.dispatch.receiveDatagram(bytes, 1, from);
    target.dispatch.receiveDatagram(nullptr, 0, from);
    target.dispatch.receiveDatagram(bytes, 2, from);  // a hello without its node
    settle();
    // Checked before answersOthers, whose own hello and answer would add to the number sent.
    EXPECT_EQ(0u, network.sent());
    EXPECT_TRUE(answersOthers());
}

TEST_F(HostileFixture, CountsLargerThanTheDatagram)
{
    Probe peer(network, ipOf(40, 0, 0, 3), 7000);

    // 11 claiming 65535 nodes and carrying 2, from a boot node.
    target.booter.addBootNode(peer.ip, peer.port);
    settle();
    const Node a(idOf(0x21), ipOf(60, 0, 0, 1), 100, 0), b(idOf(0x22), ipOf(60, 0, 0, 2), 100, 0);
    // 65535 records of 23 bytes would take 1,507,305 bytes; the datagram carries 46.
    peer.send(target, flock_op::kBootAnswer, u16(65535) + record(a) + record(b));
    settle();
    EXPECT_TRUE(answersOthers());

    // 15 claiming 255 nodes and carrying 1, to the node's own lookup.
    target.contacts.add(peer.node());
    struct Results : ResultCallback {
        void onResult(const Service&) override { ++results; }
        int results = 0;
    } results;
    auto* search = new SearchRequester(target.context, idOf(0x55), &results, 2);
    search->start();
    settle();
    peer.send(target, flock_op::kFoundNodes, raw(idOf(0x55)) + u8(255) + record(a));
    settle();
    EXPECT_TRUE(answersOthers());

    // 17 claiming 2^32 - 1 tags, to a search asking the probe alone.
    auto* fixed = new SearchRequester(target.context, peer.node(), ServiceSearch(idOf(0x56)), &results);
    fixed->start();
    settle();
    peer.send(target, flock_op::kSearchResult, raw(idOf(0x56)) + raw(idOf(0x57)) + u32(0xFFFFFFFF) + "xy");
    // The second count is the largest positive value of a signed 32-bit number, while the first
    // would turn into -1 there. Together they cover a reader that treats the count as signed.
    peer.send(target, flock_op::kSearchResult, raw(idOf(0x56)) + raw(idOf(0x57)) + u32(0x7FFFFFFF) + "xy");
    settle();
    EXPECT_TRUE(answersOthers());
    // Four node ids are named to the target in this test: a, b, the probe's, and the single one
    // shared by all probes of answersOthers, which use the same port.
    EXPECT_LE(target.contacts.count(), 4u);
}

TEST_F(HostileFixture, DeepExpressionsAndWideNodeRequests)
{
    Probe peer(network, ipOf(40, 0, 0, 4), 7000);
    // Where searchWire puts 0 after the id, this puts 1 and lets an expression follow: 1400 pairs
    // of zero bytes nest it, and the last two bytes close it.
    std::string deep = raw(idOf(0x44)) + u8(1);
    for (int i = 0; i < 1400; ++i) deep += u8(0) + u8(0);
    deep += u8(4) + u8(4);
    peer.send(target, flock_op::kSearch, deep);
    settle();
    // Nothing at all comes back, not even a search end.
    EXPECT_TRUE(peer.received.empty());

    for (uint8_t i = 1; i <= 40; ++i) target.contacts.add(Node(idOf(uint8_t(i * 6), i), ipOf(70, 0, 0, i), 100, 0));
    peer.send(target, flock_op::kFindNodes, u8(255) + raw(idOf(0x33)));
    settle();
    ASSERT_EQ(1u, peer.received.size());
    // A request for 255 nodes gets twenty: 2 header bytes, 17 for the id and the count, and 20
    // records of 23 bytes make 479.
    EXPECT_EQ(2u + 17 + 20 * 23, peer.received[0].size());
    EXPECT_TRUE(answersOthers());
}

TEST_F(HostileFixture, PublicationFloodsFromTenThousandSourcesStayWithinTheBounds)
{
    // Distinct keys: 10,000 sources publish 21 entries each.
    uint32_t sent = 0;
    for (uint32_t source = 0; source < 10000; ++source) {
        Probe peer(network, ipOf(80, uint8_t(source >> 16), uint8_t(source >> 8), uint8_t(source)), 9000);
        for (uint32_t k = 0; k < 21; ++k) {
            Service s;
            // The key is made of k and both bytes of the source number, while the entry's own id
            // stays 0x99, so this flood strains the total limit and not the limit for one key.
            s.serviceId = idOf(uint8_t(k), uint8_t(source));
            s.serviceId[1] = uint8_t(source >> 8);
            s.descId = idOf(0x99);
            peer.send(target, flock_op::kPublish, wire(s));
            ++sent;
        }
        // Delivers this source's entries before its probe is detached and destroyed.
        network.pump();
        network.detach(peer.ip, peer.port);
    }
    settle();
    EXPECT_EQ(210000u, sent);
    // Equality shows both that the directory stops at its limit and that it fills up to it. With
    // one entry under each key, the table's count must agree.
    EXPECT_EQ(uint64_t(ServiceDirectory::kDefaultTotalLimit), target.directory.entries());
    EXPECT_EQ(uint64_t(ServiceDirectory::kDefaultTotalLimit), target.directory.table().count());
    EXPECT_LE(target.server.budget().sources(), AnswerBudget::Limits().maxSources);

    // Distinct entries under one key from 10,000 more sources.
    ServiceDirectory& directory = target.directory;
    // Empties the directory by naming a time 100000 seconds ahead. The clock itself does not move,
    // so the answer budget gets no refill from this.
    directory.expire(clock.epochSeconds() + 100000, ServiceDirectory::kMaxAgeSeconds);
    EXPECT_EQ(0u, directory.entries());
    EXPECT_EQ(0u, directory.table().count());
    for (uint32_t source = 0; source < 10000; ++source) {
        Probe peer(network, ipOf(81, uint8_t(source >> 16), uint8_t(source >> 8), uint8_t(source)), 9000);
        Service s;
        s.serviceId = idOf(0x42);
        // Now the key is fixed and the entry id varies with both bytes of the source number, which
        // aims the flood at the limit for one key.
        s.descId = idOf(uint8_t(source), uint8_t(source >> 8));
        peer.send(target, flock_op::kPublish, wire(s));
        network.pump();
        network.detach(peer.ip, peer.port);
    }
    settle();
    EXPECT_EQ(uint32_t(ServiceDirectory::kDefaultPerKeyLimit), directory.countFor(idOf(0x42)));

    // The budget for unverified senders refills with time.
    clock.advance(5000);
    EXPECT_TRUE(answersOthers());
}

// Node requests from 10,000 ports of one address, 1,000 a second for ten
// seconds: the answers to that address stay within its one budget (each
// answer is some 25 times its request), and another address is answered
// throughout.
TEST_F(HostileFixture, RequestsFromEveryPortOfOneAddressGetThatAddresssBudget)
{
    for (uint8_t i = 1; i <= 40; ++i) target.contacts.add(Node(idOf(uint8_t(i * 6), i), ipOf(70, 0, 0, i), 100, 0));
    // The request is 19 bytes on the wire and a full answer 479, as twenty of the forty contacts
    // fit in it.
    const std::string request = u8(20) + raw(idOf(0x33));
    uint64_t sentBytes = 0;
    uint64_t answeredBytes = 0;
    for (uint32_t n = 0; n < 10000; ++n) {
        Probe peer(network, ipOf(90, 0, 0, 1), uint16_t(1024 + n));
        peer.send(target, flock_op::kFindNodes, request);
        // The 2 stands for 0xE3 and the opcode, which are not part of the payload string.
        sentBytes += 2 + request.size();
        settle();
        for (const std::string& answer : peer.received) answeredBytes += answer.size();
        network.detach(peer.ip, peer.port);
        // One millisecond for each request makes 1,000 a second, and the 10,000 rounds last the
        // ten seconds used in the bound below.
        clock.advance(1);
        if (n % 1000 == 999) { EXPECT_TRUE(answersOthers()) << n; }
    }
    const AnswerBudget::Limits limits;
    // The most one address can draw is its burst plus ten seconds of refill, however many ports it
    // uses. Answering every request in full would have taken 4,790,000 bytes.
    EXPECT_LE(answeredBytes, uint64_t(limits.perHostBurst + 10 * limits.perHostBytesPerSecond));
    // The second bound ties the answers to what was received: 10,000 requests of 19 bytes are
    // 190,000 bytes, times the factor, plus the starting credit.
    EXPECT_LE(answeredBytes, uint64_t(limits.answerFactor) * sentBytes + uint64_t(limits.creditBurst));
    // Without this, a node that answered nothing would meet both bounds.
    EXPECT_GT(answeredBytes, 0u);
}
