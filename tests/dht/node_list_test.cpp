// Node records, node lists and the contact file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KillDuringLoop.h"
#include "RoutingTestKit.h"
#include "TempDir.h"
#include "dht/routing/Node.h"
#include "dht/routing/NodeList.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"

using namespace dhttest;

namespace {

// Fills the id from its first byte on and leaves the rest as the default constructor made it.
// There is no bound check, so pass at most 16 bytes.
Hash128 idFromBytes(std::initializer_list<uint8_t> bytes)
{
    Hash128 id;
    size_t i = 0;
    for (uint8_t b : bytes) id[i++] = b;
    return id;
}

// Builds a contact file without going through NodeList::save: a 4-byte count, then 23 bytes per
// node. Two nodes give 4 + 46 = 50 bytes.
std::string fileOf(const std::vector<Node>& nodes)
{
    std::string bytes = u32(uint32_t(nodes.size()));
    for (const Node& node : nodes) bytes += record(node);
    return bytes;
}

}  // namespace

TEST(NodeRecord, IsTwentyThreeLittleEndianBytesWithTheLowFailureByte)
{
    Hash128 id("000102030405060708090a0b0c0d0e0f");
    const Node node(id, ipOf(1, 2, 3, 4), 0x1234, 300);
    // The address goes out in reading order, the port 0x1234 low byte first, and of the 300
    // failures only 300 & 0xFF = 44 fits the last byte.
    const std::string expected = raw(id) + std::string("\x01\x02\x03\x04\x34\x12", 6) + u8(300 & 0xFF);
    EXPECT_EQ(record(node), expected);

    // The stream is laid over the string's own buffer, so the string has to stay alive and
    // unchanged while it is read.
    i4_ram_file_class stream(const_cast<char*>(expected.data()), int64_t(expected.size()), 0);
    Node read;
    read.fromNetwork(stream);
    EXPECT_EQ(read.id, id);
    EXPECT_EQ(read.ip, ipOf(1, 2, 3, 4));
    EXPECT_EQ(read.port, 0x1234u);
    EXPECT_EQ(read.failures, 44u);
    // print() shows the full counter of the original node, 300, and the port in decimal: 0x1234 is
    // 4660.
    EXPECT_EQ(node.print(), "300) 1.2.3.4:4660 (000102030405060708090a0b0c0d0e0f)");
}

TEST(NodeRecord, AShortRecordRaisesAndLeavesTheNodeAlone)
{
    // One byte short: id, address and port are all there and only the failure byte is missing.
    const std::string bytes(22, '\x07');
    i4_ram_file_class stream(const_cast<char*>(bytes.data()), int64_t(bytes.size()), 0);
    Node node(idOf(1), ipOf(9, 9, 9, 9), 9, 9);
    EXPECT_THROW(node.fromNetwork(stream), i4_err);
    // The four address bytes could have been read, so an unchanged ip shows that the fields are
    // not overwritten one by one before the record turns out to be short.
    EXPECT_EQ(node.ip, ipOf(9, 9, 9, 9));
}

TEST(NodeList, SortsByXorDistanceFromTheTopBitUnsigned)
{
    struct Case {
        const char* name;
        Hash128 target;
        std::vector<Hash128> ids;  // expected order
    };
    // Distances are compared from the first byte down. In the last case the target AA 00 is 00 01
    // away from AA 01, 00 80 from AA 80 and 80 00 from 2A 00, so the difference in the first byte
    // outweighs the rest.
    const Case cases[] = {
        {"equal id first", idOf(0x42, 7), {idOf(0x42, 7), idOf(0x42, 6), idOf(0x43, 7)}},
        {"last bit decides", idOf(0x10, 0x00), {idOf(0x10, 0x00), idOf(0x10, 0x01)}},
        // 0x80 ^ 0x00 is the largest distance: a signed byte comparison
        // would put it first.
        {"high bit is far", idOf(0x00), {idOf(0x01), idOf(0x7F), idOf(0x80), idOf(0xFF)}},
        {"later byte after equal first byte", idFromBytes({0xAA, 0x00}),
         {idFromBytes({0xAA, 0x01}), idFromBytes({0xAA, 0x80}), idFromBytes({0x2A, 0x00})}},
    };
    for (const Case& c : cases) {
        NodeList list;
        // Appended in the reverse of the expected order, so a sort that does nothing fails.
        for (auto it = c.ids.rbegin(); it != c.ids.rend(); ++it) list.append(new Node(*it, 0, 0));
        list.sortByDistance(c.target);
        ASSERT_EQ(list.count(), c.ids.size()) << c.name;
        for (uint32_t i = 0; i < list.count(); ++i) EXPECT_EQ(list.at(i)->id, c.ids[i]) << c.name << " at " << i;
    }
}

TEST(NodeList, AddOrUpdateTakesTheWholeNodeAndCopiesOtherwise)
{
    NodeList list;
    const Node first(idOf(1), ipOf(1, 1, 1, 1), 1, 1);
    list.addCopy(&first, false);
    Node update(idOf(1), ipOf(2, 2, 2, 2), 2, 7);
    // The id is already in the list, so address, port and failures are replaced in the existing
    // entry and the count stays 1.
    Node* kept = list.addOrUpdate(update);
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ(kept->ip, ipOf(2, 2, 2, 2));
    EXPECT_EQ(kept->failures, 7u);
    // One new node goes to the front and the next to the end, which gives the order 3, 1, 4;
    // truncate(1) then keeps id 3.
    list.addOrUpdateFront(Node(idOf(3), 0, 3));
    list.addOrUpdate(Node(idOf(4), 0, 4));
    EXPECT_EQ(list.at(0)->id, idOf(3));
    EXPECT_EQ(list.at(2)->id, idOf(4));
    list.truncate(1);
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ(list.addCopy(nullptr, true), nullptr);
}

class ContactFile : public ::testing::Test {
protected:
    FlockContext context;
    CaptureReport report;
    TempDir dir;
    void SetUp() override { context.report = &report; }
};

TEST_F(ContactFile, SavesAtMostMaxRecordsInListOrder)
{
    NodeList list;
    // Beyond 255 the first id byte starts again at 0, so i >> 8 goes into the second argument to
    // keep the 700 ids apart.
    for (uint32_t i = 0; i < 700; ++i) list.append(new Node(idOf(uint8_t(i), uint8_t(i >> 8)), hostIp(i), 5000 + i, i));
    ASSERT_TRUE(list.save(dir.file("contact.dat").c_str(), 500, context));
    const std::string bytes = dir.read("contact.dat");
    // 4 + 500 * 23 = 11504: the count field holds the number written, not the 700 in the list.
    ASSERT_EQ(bytes.size(), 11504u);
    EXPECT_EQ(bytes.substr(0, 4), u32(500));
    EXPECT_EQ(bytes.substr(4, 23), record(*list.at(0)));
    EXPECT_EQ(bytes.substr(4 + 499 * 23, 23), record(*list.at(499)));
    EXPECT_FALSE(dir.exists("contact.dat.tmp"));
}

TEST_F(ContactFile, LoadLeavesOutPort4672AndKeepsTheRest)
{
    const std::vector<Node> nodes = {
        Node(idOf(1), ipOf(1, 2, 3, 4), 4000, 0),
        Node(idOf(2), ipOf(5, 6, 7, 8), 4672, 0),
        Node(idOf(3), ipOf(9, 9, 9, 9), 4673, 3),
        Node(idOf(4), ipOf(200, 1, 1, 1), 4672, 3),
    };
    dir.write("contact.dat", fileOf(nodes));
    NodeList list;
    // Skipped nodes are no error: the file announces four, two are kept, and load still answers
    // true without a message. Port 4673 stays, so only the exact port is left out.
    EXPECT_TRUE(list.load(dir.file("contact.dat").c_str(), context));
    ASSERT_EQ(list.count(), 2u);
    EXPECT_EQ(list.at(0)->id, idOf(1));
    EXPECT_EQ(list.at(1)->id, idOf(3));
    EXPECT_EQ(list.at(1)->failures, 3u);
    EXPECT_TRUE(report.lines.empty());
}

TEST_F(ContactFile, MissingShortAndDamagedFiles)
{
    const Node a(idOf(1), ipOf(1, 2, 3, 4), 4000, 0);
    const Node b(idOf(2), ipOf(1, 2, 3, 5), 4000, 0);
    struct Case {
        const char* name;
        std::string bytes;  // empty: no file at all
        bool result;
        uint32_t nodes;
        bool message;
    };
    // True needs at least one node and as many records as the count announces; an empty list gives
    // false but no message. A damaged file keeps the whole records read before the damage, and a
    // huge count ends where the data ends.
    const Case cases[] = {
        {"missing", "", false, 0, false},
        {"count only", u32(0), false, 0, false},
        {"count larger than the records", u32(3) + record(a) + record(b), false, 2, true},
        {"half a record", u32(2) + record(a) + record(b).substr(0, 10), false, 1, true},
        {"no count", std::string("\x01\x00", 2), false, 0, true},
        {"count of 2^32-1", u32(0xFFFFFFFF) + record(a), false, 1, true},
        {"trailing bytes ignored", u32(1) + record(a) + "xyz", true, 1, false},
    };
    for (const Case& c : cases) {
        report.lines.clear();
        // The index in the table gives each case its own file, so the "missing" case cannot pick
        // up one written by another.
        const std::string name = std::string("c") + std::to_string(&c - cases) + ".dat";
        if (!c.bytes.empty()) dir.write(name, c.bytes);
        NodeList list;
        EXPECT_EQ(list.load(dir.file(name).c_str(), context), c.result) << c.name;
        EXPECT_EQ(list.count(), c.nodes) << c.name;
        ASSERT_EQ(report.lines.size(), c.message ? 1u : 0u) << c.name;
        if (c.message) {
            EXPECT_EQ(report.lines[0], "error loading NodeList") << c.name;
        }
    }
}

TEST_F(ContactFile, SaveThatCannotWriteAnswersFalse)
{
    NodeList list;
    list.append(new Node(idOf(1), ipOf(1, 2, 3, 4), 4000, 0));
    EXPECT_FALSE(list.save(dir.file("missing/dir/contact.dat").c_str(), 500, context));
    // A directory in the way of the file.
    ASSERT_EQ(::mkdir(dir.file("taken").c_str(), 0755), 0);
    EXPECT_FALSE(list.save(dir.file("taken").c_str(), 500, context));
}

// A child rewrites the contact file again and again, alternating between
// two lists, and is killed at a random moment: the file always holds one of
// the two lists whole.
TEST_F(ContactFile, SurvivesAKillWhileSaving)
{
    auto listOf = [](uint32_t n, uint8_t tag) {
        std::vector<Node> nodes;
        // Only the low byte of i enters the id, so node 256 has the id of node 0 with another
        // port. fileOf expects all 500, so addCopy has to keep such repeats here.
        for (uint32_t i = 0; i < n; ++i) nodes.emplace_back(idOf(tag, uint8_t(i)), hostIp(i), 4000 + i, tag);
        return nodes;
    };
    const std::vector<Node> first = listOf(500, 1);
    // The lengths differ, 11504 bytes against 4 + 321 * 23 = 7387, and so do the tags, so a
    // mixture of both lists cannot pass for either.
    const std::vector<Node> second = listOf(321, 2);
    const std::string path = dir.file("contact.dat");
    // A fixed seed makes the number of whole saves before each kill the same on every run.
    std::srand(1234);
    for (int round = 0; round < 12; ++round) {
        dir.write("contact.dat", fileOf(first));
        // Killed within a save after a random number of whole ones.
        ASSERT_TRUE(killDuringLoop(
            [&, i = uint64_t(0)]() mutable {
                FlockContext quiet;
                quiet.quiet = true;
                NodeList list;
                // i starts at 0, which picks second, so the first save already replaces the first
                // list that the round put on disk.
                for (const Node& node : (i++ % 2) ? first : second) list.addCopy(&node, false);
                list.save(path.c_str(), 500, quiet);
            },
            std::rand() % 8));
        const std::string bytes = dir.read("contact.dat");
        EXPECT_TRUE(bytes == fileOf(first) || bytes == fileOf(second)) << "round " << round << ": " << bytes.size();
    }
}
