// The IPv4 block list: line format, prefix tree, merging and loading.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/TempDir.h"
#include "../support/WaitFor.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_socket.h"
#include "i4min/threads/i4_threads.h"
#include "net/PersistedBlacklist.h"

namespace {

// The system's value of a dotted address: first octet in the lowest byte.
uint32_t ip(int a, int b, int c, int d)
{
    // ip(1, 2, 3, 4) is 0x04030201. Each octet is cast before its shift because 128 or more
    // shifted left by 24 does not fit a signed int.
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

// Replaces whatever the list held with the ranges in the text, so callers can reuse one list
// without clearing it.
void loadLines(PersistedBlacklist& list, const std::string& text)
{
    list.loadText(text.data(), int64_t(text.size()));
}

struct Probe {
    uint32_t address;
    bool allowed;
};

// One line of list text and the addresses to ask about while it is the only line loaded.
struct LineCase {
    std::string line;
    std::vector<Probe> probes;
};

TEST(Blacklist, EachLineBlocksExactlyItsRange)
{
    // The address takes 7 characters, so the padding makes lines of exactly 300 and 255
    // characters. The first must be ignored whole and the second must still block.
    const std::string overlong = "1.2.3.4" + std::string(300 - 7, ' ');
    const std::string longest = "1.2.3.4" + std::string(255 - 7, ' ');
    const std::vector<LineCase> cases = {
        {"10.0.0.0/8", {{ip(10, 1, 2, 3), false}, {ip(10, 0, 0, 0), false}, {ip(10, 255, 255, 255), false},
                        {ip(9, 255, 255, 255), true}, {ip(11, 0, 0, 1), true}}},
        {" 1 0 . 0\t. 0 . 0 / 8 \r", {{ip(10, 1, 2, 3), false}, {ip(11, 0, 0, 1), true}}},
        {"192.168.1.128/25", {{ip(192, 168, 1, 128), false}, {ip(192, 168, 1, 255), false},
                              {ip(192, 168, 1, 127), true}, {ip(192, 168, 2, 0), true}}},
        {"1.2.3.4", {{ip(1, 2, 3, 4), false}, {ip(1, 2, 3, 3), true}, {ip(1, 2, 3, 5), true},
                     {ip(4, 3, 2, 1), true}}},
        {"1.2.3.4/0", {{ip(1, 2, 3, 4), true}, {ip(0, 0, 0, 0), true}}},
        {"1.2.3.4/40", {{ip(1, 2, 3, 4), false}, {ip(1, 2, 3, 5), true}}},
        {"1.2.3.4/100", {{ip(1, 2, 3, 4), false}, {ip(1, 2, 3, 5), true}}},
        {"1.2.3.4/32", {{ip(1, 2, 3, 4), false}, {ip(1, 2, 3, 5), true}}},
        {"1.2.3.4/1", {{ip(1, 2, 3, 4), false}, {ip(127, 255, 255, 255), false}, {ip(128, 0, 0, 0), true}}},
        {"1.2.3.4/3x", {{ip(1, 2, 3, 4), true}, {ip(0, 0, 0, 1), true}}},
        {"1.2.3", {{ip(1, 2, 3, 0), true}, {ip(1, 2, 0, 3), true}}},
        {"300.1.1.1", {{ip(44, 1, 1, 1), true}, {ip(255, 1, 1, 1), true}}},
        {"-1.2.3.4", {{ip(1, 2, 3, 4), true}, {ip(255, 2, 3, 4), true}}},
        {"# 1.2.3.4", {{ip(1, 2, 3, 4), true}}},
        {"1.2.3.4 # a note", {{ip(1, 2, 3, 4), false}, {ip(1, 2, 3, 5), true}}},
        {"1..2.3.4", {{ip(1, 2, 3, 4), true}}},
        {overlong, {{ip(1, 2, 3, 4), true}}},
        {longest, {{ip(1, 2, 3, 4), false}}},
        {"0.0.0.0/8", {{ip(0, 0, 0, 0), false}, {ip(0, 255, 255, 255), false}, {ip(1, 0, 0, 0), true}}},
        {"255.255.255.255", {{ip(255, 255, 255, 255), false}, {ip(255, 255, 255, 254), true}}},
    };
    PersistedBlacklist list;
    for (const LineCase& c : cases) {
        loadLines(list, c.line);
        for (const Probe& p : c.probes) {
            EXPECT_EQ(list.isAllowed(p.address), p.allowed)
                << "line \"" << c.line.substr(0, 40) << "\", address "
                << PersistedBlacklist::entryText(p.address, 32).c_str();
        }
    }
}

TEST(Blacklist, ParseLineReportsAddressAndPrefix)
{
    // Neither output is expected to be 1 below, so the checks also show that parseLine writes
    // both.
    uint32_t address = 1, prefix = 1;
    EXPECT_TRUE(PersistedBlacklist::parseLine("10.1.2.3/16", address, prefix));
    EXPECT_EQ(address, ip(10, 1, 2, 3));
    EXPECT_EQ(prefix, 16u);
    EXPECT_FALSE(PersistedBlacklist::parseLine("1.2.3", address, prefix));
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(prefix, 32u);
    EXPECT_FALSE(PersistedBlacklist::parseLine(nullptr, address, prefix));
    // Text output limits the prefix as well, so 40 is written as 32.
    EXPECT_EQ(std::string(PersistedBlacklist::entryText(ip(192, 168, 0, 0), 40).c_str()), "192.168.0.0/32");
}

TEST(Blacklist, SiblingRangesMergeIntoTheirParent)
{
    PersistedBlacklist list;
    loadLines(list, "192.168.0.0/24\n192.168.1.0/24\n");
    EXPECT_EQ(list.rangeCount(), 1u) << "two /24 become one /23";
    EXPECT_FALSE(list.isAllowed(ip(192, 168, 0, 7)));
    EXPECT_FALSE(list.isAllowed(ip(192, 168, 1, 255)));
    EXPECT_TRUE(list.isAllowed(ip(192, 168, 2, 0)));
    EXPECT_TRUE(list.isAllowed(ip(192, 167, 255, 255)));

    // Merging climbs: four quarters of a /24 are one range, but a lone /25
    // next to a missing sibling stays as it is.
    loadLines(list, "5.6.7.0/26\n5.6.7.64/26\n5.6.7.128/26\n5.6.7.192/26\n8.8.8.0/25\n");
    EXPECT_EQ(list.rangeCount(), 2u);
    EXPECT_FALSE(list.isAllowed(ip(5, 6, 7, 200)));
    EXPECT_TRUE(list.isAllowed(ip(8, 8, 8, 128)));

    // Both halves of the address space stay two ranges: the whole list is
    // not mistaken for an empty one.
    loadLines(list, "0.0.0.0/1\n128.0.0.0/1\n");
    EXPECT_EQ(list.rangeCount(), 2u);
    EXPECT_FALSE(list.isAllowed(ip(1, 1, 1, 1)));
    EXPECT_FALSE(list.isAllowed(ip(200, 1, 1, 1)));
}

TEST(Blacklist, WiderRangesSwallowNarrowerOnesInEitherOrder)
{
    PersistedBlacklist list;
    list.add(ip(10, 1, 0, 0), 16, false);
    list.add(ip(10, 0, 0, 0), 8, false);
    // The /8 covers the /16 added before it, so the narrower range is absorbed instead of counted
    // beside it.
    EXPECT_EQ(list.rangeCount(), 1u);
    list.add(ip(10, 1, 0, 0), 16, true);
    EXPECT_EQ(list.rangeCount(), 1u);
    EXPECT_FALSE(list.isAllowed(ip(10, 200, 0, 1)));

    list.add(ip(20, 0, 0, 0), 0, true);
    EXPECT_EQ(list.rangeCount(), 1u) << "a prefix length of 0 is ignored";
    list.clear();
    EXPECT_TRUE(list.isEmpty());
    EXPECT_TRUE(list.isAllowed(ip(10, 1, 1, 1)));
}

TEST(Blacklist, FileWithMixedLineEndsAndAMissingFile)
{
    TempDir dir;
    // A lone carriage return has to end a line too: otherwise "garbage" would run into the /24
    // before it and spoil that entry. Empty lines add nothing, and the last address counts without
    // a line end, which leaves three ranges.
    dir.write("blacklist.txt", "\r\n\r\n1.2.3.4\r\r\n\n5.6.7.0/24\rgarbage\n9.9.9.9");
    PersistedBlacklist list;
    ASSERT_TRUE(list.load(dir.file("blacklist.txt").c_str()));
    EXPECT_EQ(list.rangeCount(), 3u);
    EXPECT_FALSE(list.isAllowed(ip(1, 2, 3, 4)));
    EXPECT_FALSE(list.isAllowed(ip(5, 6, 7, 99)));
    EXPECT_FALSE(list.isAllowed(ip(9, 9, 9, 9)));

    // Loading replaces; a file that is missing leaves the list empty.
    EXPECT_FALSE(list.load(dir.file("nothing.txt").c_str()));
    EXPECT_TRUE(list.isEmpty());
    EXPECT_TRUE(list.isAllowed(ip(1, 2, 3, 4)));
}

TEST(Blacklist, AddressObjectsAreTestedOnTheSameValue)
{
    PersistedBlacklist list;
    loadLines(list, "1.2.3.4\n");
    i4_tcpip_address listed(1, 2, 3, 4, 4662);
    // The same octets in reverse: this address would be the blocked one if address objects and
    // list text disagreed on byte order.
    i4_tcpip_address mirror(4, 3, 2, 1, 4662);
    EXPECT_FALSE(list.isAllowed(&listed));
    EXPECT_TRUE(list.isAllowed(&mirror));
    EXPECT_EQ(list.isAllowed(listed.ip()), list.isAllowed(&listed));
}

TEST(Blacklist, BlockPeerListsTheConnectedPeer)
{
    std::unique_ptr<i4_protocol> protocol(i4_new_tcpip_protocol());
    std::unique_ptr<i4_socket> door(protocol->listen(0, 0, I4_SOCK_STREAM, nullptr));
    ASSERT_TRUE(door);
    // No fixed port is requested, so the one the listener really got is read back for the client
    // to connect to.
    std::unique_ptr<i4_address> local(door->localAddress());
    i4_tcpip_address to(127, 0, 0, 1, local->port());
    std::unique_ptr<i4_socket> client(protocol->connect(&to, I4_SOCK_STREAM, true, 0, 0));
    ASSERT_TRUE(client);

    PersistedBlacklist list;
    EXPECT_TRUE(list.blockPeer(client.get(), 8));
    EXPECT_FALSE(list.isAllowed(ip(127, 9, 9, 9)));
    EXPECT_TRUE(list.isAllowed(ip(128, 0, 0, 1)));
    EXPECT_FALSE(list.blockPeer(door.get(), 32)) << "a listening socket has no peer";
}

TEST(Blacklist, TheLoaderThreadFillsTheProcessList)
{
    TempDir dir;
    dir.write("blacklist.txt", "3.3.3.0/24\n");
    // Read before start(): taken later, the count could already include the loader, and the wait
    // below would end before the file was loaded.
    const uint32_t running = i4_get_running_thread_count();
    LoadBlacklistThread loader(dir.file("blacklist.txt").c_str());
    loader.start();
    // The thread has let go of the object once it no longer counts as running.
    ASSERT_TRUE(waitFor([&] { return i4_get_running_thread_count() == running; }));
    EXPECT_TRUE(loader.loaded());
    EXPECT_FALSE(theBlacklist.isAllowed(ip(3, 3, 3, 3)));
    // theBlacklist is shared by the whole process, so the range is removed again to keep it out of
    // tests that run later.
    theBlacklist.clear();
}

}  // namespace
