// The DHT facade without a running client: a TCP 'd' decides only while the
// firewall test runs, the locator follows the own address, a stored source
// entry brings its keyword entries, the store count reaches its listener and
// the user estimate has its factor, opcode 31 carries a valid check, and the
// facade's retest holds back every shared file's source entry while the
// console's retest message does not.
#include "dht/FlockGateway.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ProtocolTestNode.h"
#include "RoutingTestKit.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "core/records/TagIdTable.h"
#include "dht/FlockMessages.h"
#include "dht/reach/FlockConMessageHandler.h"
#include "net/peer/PeerOpcodes.h"
#include "dht/node/FlockSettings.h"
#include "dht/directory/ServicePublisher.h"
#include "i4min/file/i4_ram_file.h"
#include "net/peer/HelloFormat.h"
#include "net/ConnectionOptions.h"
#include "net/peer/BWConnection.h"
#include "share/records/FileMeta.h"
#include "share/store/BCPAccessGateway.h"

using namespace dhttest;

namespace {

// Drives a gateway built on null arguments: the constructor sets the context's endpoint and own id
// by hand, so what the facade sends can be read back from the recording endpoint. Tests that lend
// it a local object, such as a store, a contact list or a report, set the pointer back to null at
// their end, because locals die before the fixture's gateway does.
class GatewayFixture : public ::testing::Test {
protected:
    GatewayFixture() : gateway(nullptr, nullptr)
    {
        initSpecialTagTable();
        gateway.context().endpoint = &endpoint;
        gateway.context().ownId = idOf(0x77);
        // The port goes into the connection options, not into the gateway; the locator test
        // expects it back as ":4711".
        theConnectionOptions().you().setPort(4711);
    }

    // Feeds one peer message through a fresh handler, with null as its connection. The stream
    // takes a writable pointer, hence the const_cast on the payload's own buffer, and it lives
    // only as long as the call.
    void tcp(uint8_t opcode, const std::string& payload)
    {
        FlockConMessageHandler handler(gateway);
        i4_ram_file_class stream(const_cast<char*>(payload.data()), int64_t(payload.size()), 0);
        handler.handleMessage(nullptr, opcode, &stream);
    }

    // Declared before the gateway so that it is destroyed after it: the gateway's context holds
    // its address.
    RecordingEndpoint endpoint;
    FlockGateway gateway;
};

TEST_F(GatewayFixture, TcpTestedOpenCountsOnlyWhileTesting)
{
    const std::string seen = u32(ipOf(30, 1, 2, 3));
    tcp(peer_op::testedOpen, seen);
    EXPECT_EQ(FirewallTask::kWait, gateway.firewall().state());
    // The facade reports the state in numbers of its own: 2 while the task still waits, 0 once the
    // 'd' has decided it.
    EXPECT_EQ(2u, gateway.firewallState());

    gateway.retest();
    ASSERT_EQ(FirewallTask::kTesting, gateway.firewall().state());
    tcp(peer_op::testedOpen, seen);
    EXPECT_EQ(FirewallTask::kDone, gateway.firewall().state());
    EXPECT_EQ(0u, gateway.firewallState());

    // Once decided, another 'd' changes nothing either.
    tcp(peer_op::testedOpen, seen);
    EXPECT_EQ(FirewallTask::kDone, gateway.firewall().state());
}

TEST_F(GatewayFixture, LocatorFollowsTheOwnAddress)
{
    gateway.setOwnIp(ipOf(30, 4, 5, 6));
    EXPECT_EQ("bcp://30.4.5.6:4711", gateway.getLocator());
    EXPECT_EQ(ipOf(30, 4, 5, 6), gateway.context().ownIp);
    // The connection options tell the facade too.
    theConnectionOptions().setOwnIp(ipOf(30, 7, 8, 9));
    EXPECT_EQ("bcp://30.7.8.9:4711", gateway.getLocator());
    // The context has no contact list here, so both estimates are 0 and do not fail.
    EXPECT_EQ(0u, gateway.estimateUsers());
    EXPECT_EQ(0u, gateway.estimateFiles());
}

TEST_F(GatewayFixture, AStoredSourceEntryBringsItsKeywordsOnce)
{
    BCPAccessGateway store(nullptr);
    gateway.setShareStore(&store);
    FileMeta file;
    // Of the four parts of this name only "best" is expected to give a keyword entry; the second
    // entry comes from the "pkey" text set below.
    file.setName("The_Best.of.mp3");
    file.setSize(1000);
    const Hash128 hash = idOf(0xF1, 0x01);
    file.setHash(hash);
    const i4_str key = MetaTag::makeFlaggedName(0xFD, "pkey");
    file.setOrAddTag(key.c_str(), "Own Key", TAG_STRING);
    store.addFile(&file);

    Service source;
    source.serviceId = hash;
    // The queue is compared with its length at this point, so the test does not depend on what it
    // held before.
    const size_t before = gateway.publisher().queued();
    // Only the first storing node's answer counts.
    gateway.onPublished(source, 3, 1);
    EXPECT_EQ(before, gateway.publisher().queued());
    gateway.onPublished(source, 3, 0);
    // "best" and the key text.
    EXPECT_EQ(before + 2, gateway.publisher().queued());
    FileMeta* shared = store.findSharedByHash(hash);
    ASSERT_NE(nullptr, shared);
    // The 3 passed to onPublished must be found again as the shared file's availability tag.
    uint32_t availability = 0;
    EXPECT_TRUE(shared->getTagU32(specialTagName(TAGID_AVAILABILITY), availability));
    EXPECT_EQ(3u, availability);

    // A file that is not shared publishes nothing.
    Service stranger;
    stranger.serviceId = idOf(0xF2);
    gateway.onPublished(stranger, 0, 0);
    EXPECT_EQ(before + 2, gateway.publisher().queued());
    // The store is a local of this test, so the gateway lets go of it before it is destroyed.
    gateway.setShareStore(nullptr);
}

TEST_F(GatewayFixture, TheStoreCountReachesItsListenerAndTheUserEstimateHasItsFactor)
{
    std::vector<int32_t> counts;
    gateway.directory().setCountListener([&counts](int32_t count) { counts.push_back(count); });
    const int64_t now = 1700000000;
    for (uint8_t i = 1; i <= 2; ++i) {
        auto* entry = new Service();
        entry->serviceId = idOf(0x40, i);
        entry->descId = idOf(0x41, i);
        // The first entry is stored at now, the second 30000 seconds earlier. The expiry at 21600
        // seconds therefore drops just the second, and the listener hears 1, 2 and then 1.
        gateway.directory().add(entry, now - 30000 * (i - 1));
    }
    gateway.directory().expire(now, 21600);
    EXPECT_EQ(counts, (std::vector<int32_t>{1, 2, 1}));
    // The listener captures the local vector by reference, so it is removed while the vector still
    // exists.
    gateway.directory().setCountListener(nullptr);

    ContactList table(gateway.context());
    for (uint8_t i = 1; i <= 8; ++i) table.add(Node(idOf(i), ipOf(20, 0, 0, uint8_t(i + 1)), 5000 + i, 0));
    gateway.context().contacts = &table;
    EXPECT_EQ(35u, gateway.estimateUsers());  // 8 x 4.375
    gateway.context().contacts = nullptr;
}

TEST_F(GatewayFixture, TheContactTreeIsDumpedOnlyWhileThereIsAContactList)
{
    CaptureReport report;
    gateway.context().report = &report;
    gateway.dumpContacts();
    EXPECT_TRUE(report.lines.empty()) << "no contact list: nothing";

    // Enough contacts on both sides of the own id to split the root.
    ContactList table(gateway.context());
    // The ids begin with 1, 11, 21 and so on up to 231: twelve lie below the own 0x77 (119) and
    // twelve above.
    for (uint8_t i = 0; i < 24; ++i) table.add(Node(idOf(uint8_t(i * 10 + 1)), ipOf(20, 0, 0, uint8_t(i + 1)), 5000 + i, 0));
    // The list is dumped directly first, into the same report through the shared context. Those
    // lines are the pattern that the facade's dump must repeat exactly.
    table.dump();
    const std::vector<std::string> tree = report.lines;
    ASSERT_GE(tree.size(), 5u);
    EXPECT_EQ("(0)", tree[2]) << "the root split";
    // Emptied so that the comparison below sees the facade's lines alone.
    report.lines.clear();

    gateway.context().contacts = &table;
    gateway.dumpContacts();
    EXPECT_EQ(tree, report.lines);
    gateway.context().contacts = nullptr;
    gateway.context().report = nullptr;
}

TEST_F(GatewayFixture, RetestQueuesTheSourceEntryOfEverySharedFile)
{
    BCPAccessGateway store(nullptr);
    gateway.setShareStore(&store);
    for (uint8_t n : {0xE1, 0xE2}) {
        FileMeta file;
        file.setName(n == 0xE1 ? "one.mp3" : "two.mp3");
        file.setSize(1000);
        file.setHash(idOf(n));
        store.addFile(&file);
    }
    // The console's retest starts the test over and queues nothing.
    FlockRetestFWMessage().execute();
    EXPECT_EQ(FirewallTask::kTesting, gateway.firewall().state());
    EXPECT_EQ(0u, gateway.firewall().waitingCount());

    gateway.firewall().restart();
    gateway.retest();
    EXPECT_EQ(FirewallTask::kTesting, gateway.firewall().state());
    // One waiting entry for each of the two files, whose hashes differ.
    EXPECT_EQ(2u, gateway.firewall().waitingCount());
    gateway.setShareStore(nullptr);
}

TEST_F(GatewayFixture, IdentifyWithSendsACheckedOwnRecord)
{
    EXPECT_FALSE(gateway.identifyWith("nowhere", 5000));
    ASSERT_TRUE(gateway.identifyWith("30.1.1.1", 5000));
    // Exactly one datagram in total, so the refused "nowhere" sent none.
    ASSERT_EQ(1u, endpoint.sent.size());
    const Sent& sent = endpoint.sent[0];
    EXPECT_EQ(ipOf(30, 1, 1, 1), sent.ip);
    EXPECT_EQ(5000, sent.port);
    ASSERT_EQ(50u, sent.bytes.size());
    EXPECT_EQ(31, sent.opcode());
    // The own id starts at byte 6, after the two header bytes and four more.
    EXPECT_EQ(raw(idOf(0x77)), sent.bytes.substr(6, 16));
    // helloCheck works on a writable buffer, so the first 49 bytes are copied out of the recorded
    // datagram. The fiftieth byte lies outside the check.
    std::string copy = sent.bytes.substr(0, 49);
    EXPECT_TRUE(helloCheck(reinterpret_cast<uint8_t*>(copy.data()), 49, 15));
}

}  // namespace
