// The booter: greeting the boot nodes three at a time, its ends, and the
// hourly contact file.
#include <gtest/gtest.h>

#include "RoutingTestKit.h"
#include "TempDir.h"
#include "dht/node/FlockUI.h"

using namespace dhttest;

namespace {

constexpr int32_t kStep = 100;

class BootUI : public FlockUI {
public:
    void bootStarted() override { ++started; }
    void bootFinished(bool success) override { results.push_back(success); }
    int started = 0;
    std::vector<bool> results;
};

Node bootNode(uint32_t i, uint32_t failures)
{
    return Node(idOf(uint8_t(0x10 + i), 1), hostIp(i), 4300 + i, failures);
}

std::string fileOf(const std::vector<Node>& nodes)
{
    std::string bytes = u32(uint32_t(nodes.size()));
    for (const Node& node : nodes) bytes += record(node);
    return bytes;
}

struct BootNode : RoutingNode {
    BootNode()
    {
        context.contactPath = dir.file("contact.dat");
        context.ui = &ui;
    }
    void run(int64_t ms)
    {
        for (int64_t t = 0; t < ms; t += kStep) {
            now += kStep;
            clock.advance(kStep);
            booter.doTask(kStep);
        }
    }
    // The addresses greeted with 10 since the last call.
    std::vector<uint32_t> greeted()
    {
        std::vector<uint32_t> out;
        for (const Sent& s : take()) {
            if (s.opcode() != 10) continue;
            EXPECT_EQ(s.bytes.substr(2), record(FlockServer::ownNode(context)));
            out.push_back(s.ip);
        }
        return out;
    }
    // An answer 11 from `from` naming `count` new contacts.
    void answer(const Node& from, uint32_t count, uint32_t first = 100)
    {
        std::string bytes = u8(0xE3) + u8(11) + u16(count);
        for (uint32_t i = 0; i < count; ++i) bytes += record(Node(idOf(uint8_t(0x90 + first + i), 2), hostIp(first + i), 4400 + first + i, 0));
        deliver(bytes, from);
    }
    TempDir dir;
    BootUI ui;
    int64_t now = 0;
};

}  // namespace

TEST(Booter, GreetsSevenBootNodesThreeThreeOneAndFailsWhenTheyRunOut)
{
    BootNode node;
    std::vector<Node> nodes;
    for (uint32_t i = 0; i < 7; ++i) nodes.push_back(bootNode(i, 6 - i));  // stored worst first
    node.dir.write("contact.dat", fileOf(nodes));
    node.booter.loadContacts();
    EXPECT_EQ(node.ui.started, 1);
    // Sorted by ascending failures: node 6 (0 failures) first.
    EXPECT_EQ(node.greeted(), (std::vector<uint32_t>{hostIp(6), hostIp(5), hostIp(4)}));

    const struct {
        int64_t ms;
        std::vector<uint32_t> greeted;
    } steps[] = {
        {6000, {}},                                      // 6,000 ms: not yet
        {kStep, {hostIp(3), hostIp(2), hostIp(1)}},     // just over 6,000 ms
        {6000, {}},
        {kStep, {hostIp(0)}},
        {6000 + kStep, {}},                              // none left: failure
    };
    for (const auto& s : steps) {
        node.run(s.ms);
        EXPECT_EQ(node.greeted(), s.greeted) << "at " << node.now;
    }
    EXPECT_FALSE(node.booter.isBooting());
    EXPECT_EQ(node.ui.results, (std::vector<bool>{false}));
    // Every greeted node counts one more failure.
    for (Node* n : node.booter.bootList()) EXPECT_GE(n->failures, 1u);
}

TEST(Booter, AnAnswerFromAStrangerAddsNothing)
{
    BootNode node;
    node.booter.addBootNode(hostIp(1), 4301);
    node.answer(bootNode(2, 0), 6);
    EXPECT_EQ(node.contacts->count(), 0u);
    EXPECT_TRUE(node.booter.isBooting());
}

TEST(Booter, FiveContactsFromAnAnswerEndBootingWithSuccess)
{
    const struct {
        uint32_t named;
        bool ended;
    } cases[] = {{4, false}, {5, true}, {22, true}};
    for (const auto& c : cases) {
        BootNode node;
        const Node boot = bootNode(1, 0);
        node.booter.addBootNode(boot.ip, uint16_t(boot.port));
        node.answer(boot, c.named);
        EXPECT_EQ(node.contacts->count(), c.named);
        EXPECT_EQ(!node.booter.isBooting(), c.ended) << c.named;
        EXPECT_EQ(node.booter.bootList().at(0)->failures, 0u);  // it answered
        if (c.ended) {
            EXPECT_EQ(node.ui.results, (std::vector<bool>{true}));
        }
    }
}

// A client killed within its first hour must find its contacts again: the
// contact file is written as soon as booting succeeds, or as soon as a
// contact arrives after booting failed, not only hourly.
TEST(Booter, TheFirstContactsToBootFromAreWrittenAtOnce)
{
    const struct {
        const char* what;
        uint32_t named;   // contacts the boot node's answer names
        bool written;
    } cases[] = {{"success after an answer", 5, true}, {"still booting", 4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BootNode node;
        const Node boot = bootNode(1, 0);
        node.booter.addBootNode(boot.ip, uint16_t(boot.port));
        node.answer(boot, c.named);
        const std::string bytes = node.dir.read("contact.dat");
        if (!c.written) {
            EXPECT_TRUE(bytes.empty());
            continue;
        }
        // The boot node (it answered: 0 failures) and the five it named.
        ASSERT_EQ(bytes.size(), 4u + 6u * 23u);
        EXPECT_EQ(bytes.substr(0, 4), u32(6));
        EXPECT_NE(bytes.find(u32(boot.ip) + u16(boot.port) + u8(0)), std::string::npos);

        // Loaded by the next run, it boots from them.
        BootNode next;
        next.dir.write("contact.dat", bytes);
        next.booter.loadContacts();
        EXPECT_EQ(next.booter.bootList().count(), 6u);
        EXPECT_EQ(next.greeted().size(), 3u);
    }
    // Booting fails (its boot node never answers): nothing to write, until
    // another node finds this one.
    BootNode failed;
    failed.booter.addBootNode(hostIp(1), 4301);
    failed.contacts->add(Node(idOf(0x40, 3), hostIp(10), 5000, 0));
    failed.run(6000);
    EXPECT_TRUE(failed.dir.read("contact.dat").empty()) << "written while booting";
    failed.contacts->remove(idOf(0x40, 3));
    failed.run(kStep);
    ASSERT_FALSE(failed.booter.isBooting());
    EXPECT_EQ(failed.ui.results, (std::vector<bool>{false}));
    failed.run(60000);
    EXPECT_TRUE(failed.dir.read("contact.dat").empty());
    failed.contacts->add(Node(idOf(0x41, 3), hostIp(11), 5001, 0));
    failed.run(kStep);
    const std::string first = failed.dir.read("contact.dat");
    EXPECT_EQ(first.substr(0, 4), u32(2));  // the contact and the boot node
    // Later contacts wait for the hour.
    failed.contacts->add(Node(idOf(0x50, 3), hostIp(20), 5020, 0));
    failed.run(60000);
    EXPECT_EQ(failed.dir.read("contact.dat"), first);
}

TEST(Booter, AnswersWhoseCountExceedsTheDatagramAreDropped)
{
    BootNode node;
    const Node boot = bootNode(1, 0);
    node.booter.addBootNode(boot.ip, uint16_t(boot.port));
    std::string bytes = u8(0xE3) + u8(11) + u16(65535) + record(Node(idOf(0x99, 1), hostIp(50), 4450, 0));
    node.deliver(bytes, boot);
    node.deliver(u8(0xE3) + u8(11) + u8(1), boot);
    EXPECT_EQ(node.contacts->count(), 0u);
    EXPECT_EQ(node.booter.bootList().at(0)->failures, 2u);  // 1 from scratch, 1 for the greeting
}

TEST(Booter, MoreThanTenContactsAfterAStepEndBootingWithSuccess)
{
    BootNode node;
    for (uint32_t i = 0; i < 11; ++i) node.contacts->add(Node(idOf(uint8_t(0x90 + i), 3), hostIp(200 + i), 5000, 0));
    node.booter.addBootNode(hostIp(1), 4301);
    EXPECT_FALSE(node.booter.isBooting());
    EXPECT_TRUE(node.booter.succeeded());
}

TEST(Booter, AddingAKnownBootAddressOnlyRestarts)
{
    BootNode node;
    node.booter.addBootNode(hostIp(1), 4301);
    node.booter.addBootNode(hostIp(2), 4302);
    node.booter.addBootNode(hostIp(1), 4301);
    EXPECT_EQ(node.booter.bootList().count(), 2u);
    EXPECT_EQ(node.ui.started, 3);
    EXPECT_EQ(node.booter.bootList().at(0)->ip, hostIp(2));
}

TEST(Booter, ReportsAMissingContactFileAndAClosedPort)
{
    BootNode node;
    node.booter.loadContacts();
    EXPECT_EQ(node.report.errors, (std::vector<std::string>{"Error loading contact list\n"}));
    EXPECT_EQ(node.ui.results, (std::vector<bool>{false}));

    node.report.errors.clear();
    node.context.endpoint = nullptr;
    node.booter.addBootNode(hostIp(1), 4301);
    EXPECT_EQ(node.report.errors, (std::vector<std::string>{"ERROR: UDP port not open.\n"}));
}

TEST(Booter, SavesAtMost500ContactsByAscendingFailuresEveryHour)
{
    BootNode node;
    // 600 in the boot list with many failures, 30 contacts with few.
    std::vector<Node> stored;
    for (uint32_t i = 0; i < 600; ++i)
        stored.push_back(Node(idOf(uint8_t(i), uint8_t(i >> 8)), ipOf(30, 0, uint8_t(i >> 8), uint8_t(i)), 6000, 3 + i % 5));
    node.dir.write("contact.dat", fileOf(stored));
    node.booter.loadContacts();
    for (uint32_t i = 0; i < 30; ++i) node.contacts->add(Node(idOf(uint8_t(0x90 + i), 7), hostIp(i), 5000 + i, i % 3));
    node.run(6000 * 201 + kStep);  // more than 10 contacts: booting ends
    ASSERT_FALSE(node.booter.isBooting());
    // Written when booting succeeded; the hour's save writes it again.
    node.dir.write("contact.dat", "");
    const std::string before = node.dir.read("contact.dat");
    node.run(3600000 + kStep);
    const std::string bytes = node.dir.read("contact.dat");
    ASSERT_NE(bytes, before);
    ASSERT_EQ(bytes.size(), 4u + 500u * 23u);
    EXPECT_EQ(bytes.substr(0, 4), u32(500));
    uint32_t previous = 0;
    for (uint32_t i = 0; i < 500; ++i) {
        const auto failures = uint8_t(bytes[4 + i * 23 + 22]);
        EXPECT_GE(failures, previous) << i;
        previous = failures;
    }
    // The contacts, with their few failures, lead the file.
    EXPECT_EQ(uint8_t(bytes[4 + 22]), 0);
}

TEST(Booter, SavingWhereTheFileCannotBeWrittenSaysSo)
{
    BootNode node;
    node.context.contactPath = node.dir.file("no/such/dir/contact.dat");
    EXPECT_FALSE(node.booter.saveContacts(*node.contacts));
    EXPECT_EQ(node.report.errors, (std::vector<std::string>{"Error saving contact list\n"}));
}
