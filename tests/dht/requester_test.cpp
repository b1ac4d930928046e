// Requesters on a stepped clock, with the test standing in for the explorer
// (it hands out the destinations) and for the nodes asked (it delivers their
// answers).
#include "dht/requests/Requester.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProtocolTestNode.h"
#include "core/records/TagIdTable.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/node/FlockUI.h"
#include "dht/requests/HelloRequester.h"
#include "dht/requests/PublishRequester.h"
#include "dht/requests/SearchCallbacks.h"
#include "dht/requests/SearchRequester.h"
#include "dht/directory/ServicePublisher.h"

using namespace dhttest;

namespace {

// The same i gives the same id and address, so an answer delivered from peer(i) matches the
// destination handed out earlier.
Node peer(uint8_t i) { return Node(idOf(0x20, i), ipOf(60, 0, 0, i), 700, 0); }

std::string datagram(uint8_t opcode, const std::string& payload) { return std::string(1, char(0xE3)) + char(opcode) + payload; }

// Keeps copies of what each callback reports: descIds from the 17s, one End for a node whose 18
// was accepted, and the number of times the whole search was reported as over.
struct Results : ResultCallback {
    void onResult(const Service& entry) override { entries.push_back(entry.descId); }
    void gotResults(const ServiceSearch&, const Node& node, uint32_t next, uint32_t total) override
    {
        ends.push_back({node.id, next, total});
    }
    void searchDone(const Hash128&) override { ++done; }
    struct End {
        Hash128 node;
        uint32_t next, total;
    };
    std::vector<Hash128> entries;
    std::vector<End> ends;
    int done = 0;
};

// Keeps (count, index) pairs in the order of the calls, so a test can check both the count an
// answer carried and its position.
struct Acks : PublishCallback {
    void onPublished(const Service&, uint32_t count, uint32_t index) override { got.push_back({count, index}); }
    std::vector<std::pair<uint32_t, uint32_t>> got;
};

// A minimal entry with no tags: key decides whether a search takes it, and d tells entries under
// the same key apart.
std::string entryFrom(const Hash128& key, uint8_t d)
{
    Service s;
    s.serviceId = key;
    s.descId = idOf(0x30, d);
    return wire(s);
}

}  // namespace

TEST(Requester, HelloEndsAfterTheTwentiethDistinctAnswer)
{
    ProtocolNode node;
    auto* hello = new HelloRequester(node.context, 20);
    hello->start();
    // Destinations 21 to 25 find all 20 places taken, so nothing is sent to them.
    for (uint8_t i = 1; i <= 25; ++i) hello->onDestination(peer(i));
    EXPECT_EQ(20, hello->inFlight());  // never more than the maximum out
    const std::vector<Sent> sent = node.take();
    ASSERT_EQ(20u, sent.size());
    EXPECT_EQ(datagram(12, record(FlockServer::ownNode(node.context))), sent[0].bytes);

    node.deliver(datagram(13, ""), peer(30));  // not asked: ignored
    // Nineteen answers leave it one short. The second answer from peer 1 must not fill that place,
    // so done() stays at 19 until peer 20 answers.
    for (uint8_t i = 1; i <= 19; ++i) node.deliver(datagram(13, ""), peer(i));
    node.deliver(datagram(13, ""), peer(1));  // already done
    EXPECT_FALSE(hello->finished());
    EXPECT_EQ(19, hello->done());
    node.deliver(datagram(13, ""), peer(20));
    EXPECT_TRUE(hello->finished());
    // A finished requester can still be read until the next step, which removes it; do not use the
    // pointer after this.
    node.step(1);
    EXPECT_EQ(0u, node.requesters->size());
}

TEST(Requester, SearchEndsPerNodeByNextAndTotalAndBlackListsLiars)
{
    // next below total means that the node claims to have more. With 99 of 150 and not a single 17
    // sent, it is black-listed; two entries are enough to make the same claim acceptable, and 40
    // of 40 claims nothing further.
    struct Case {
        const char* what;
        int results;  // 17s before the 18
        uint32_t next, total;
        bool blackListed;
    } cases[] = {
        {"next equals total, no results", 0, 40, 40, false},
        {"more claimed, none sent", 0, 99, 150, true},
        {"more claimed, some sent", 2, 99, 150, false},
    };
    for (const Case& c : cases) {
        ProtocolNode node;
        node.context.quiet = false;
        struct Lines : FlockUI {} ui;
        node.context.ui = &ui;
        Results results;
        const ServiceSearch search("word");
        // A maximum of 2 keeps the search open after this one node, so done() and inFlight() can
        // still be read.
        auto* requester = new SearchRequester(node.context, search, &results, 2);
        requester->start();
        const Node asked = peer(1);
        // The node is made a contact first, so that its removal on black-listing can be seen.
        node.contacts->add(asked);
        requester->onDestination(asked);
        for (int i = 0; i < c.results; ++i) node.deliver(datagram(17, entryFrom(search.target, uint8_t(i))), asked);
        node.deliver(datagram(18, raw(search.target) + u16(c.next) + u16(c.total)), asked);

        EXPECT_EQ(size_t(c.results), results.entries.size()) << c.what;
        EXPECT_EQ(c.blackListed, node.blackList.findByAddress(asked.ip, asked.port) != nullptr) << c.what;
        std::vector<Node*> all;
        node.contacts->collectAll(all);
        EXPECT_EQ(c.blackListed ? 0u : 1u, all.size()) << c.what;
        // A black-listed node produces no gotResults call and does not count as done, but its
        // place in flight is freed in both outcomes.
        EXPECT_EQ(c.blackListed ? 0u : 1u, results.ends.size()) << c.what;
        EXPECT_EQ(c.blackListed ? 0 : 1, requester->done()) << c.what;
        EXPECT_EQ(0, requester->inFlight()) << c.what;
        if (c.blackListed) {
            // From now on its datagrams are dropped.
            node.take();
            // A hello would normally be answered with a 13. The take() before it cleared what the
            // requester had sent, so anything found now would be an answer to this datagram.
            node.deliver(datagram(12, record(asked)), asked);
            EXPECT_TRUE(node.take().empty());
        }
    }
}

TEST(Requester, SearchAnswersForOtherTargetsAreNotTaken)
{
    ProtocolNode node;
    Results results;
    const ServiceSearch search("word");
    auto* requester = new SearchRequester(node.context, search, &results, 1);
    requester->start();
    requester->onDestination(peer(1));
    node.deliver(datagram(17, entryFrom(idOf(0x77), 1)), peer(1));             // another key
    node.deliver(datagram(17, raw(search.target) + "short"), peer(1));         // unreadable
    node.deliver(datagram(18, raw(idOf(0x77)) + u16(0) + u16(0)), peer(1));   // another search's end
    // None of the three ends the wait for peer 1; with a maximum of 1, an accepted end would have
    // finished the search already.
    EXPECT_TRUE(results.entries.empty());
    EXPECT_FALSE(requester->finished());
    // next = total = 0 is a proper end from a node that has nothing, so it completes the single
    // place.
    node.deliver(datagram(18, raw(search.target) + u16(0) + u16(0)), peer(1));
    EXPECT_TRUE(requester->finished());
    EXPECT_EQ(1, results.done);
}

TEST(Requester, ANodeThatSentResultsButNoEndCountsAsDoneAtItsTimeOut)
{
    ProtocolNode node;
    Results results;
    const ServiceSearch search("word");
    auto* requester = new SearchRequester(node.context, search, &results, 2);
    requester->start();
    requester->onDestination(peer(1));
    requester->onDestination(peer(2));
    node.deliver(datagram(17, entryFrom(search.target, 1)), peer(1));
    // At 20001 ms the 20 s wait for peer 1 has run out. It had sent an entry, so it counts as
    // done, while peer 2 is still within its longer wait.
    node.step(20001);  // the wait for the next answer after a 17
    EXPECT_EQ(1, requester->done());
    EXPECT_EQ(1, requester->inFlight());
    // Now 30001 ms in all. Peer 2 never sent anything, so its place is freed without raising
    // done().
    node.step(10000);  // peer 2's 30 s
    EXPECT_EQ(0, requester->inFlight());
    EXPECT_EQ(1, requester->done());
}

TEST(Requester, PublishAnswersCarryTheirCountOnlyWhenSeventeenBytesLong)
{
    ProtocolNode node;
    Acks acks;
    Service entry;
    entry.serviceId = idOf(0x44);
    entry.descId = idOf(0x45);
    auto* requester = new PublishRequester(node.context, entry, &acks, 3);
    requester->start();
    for (uint8_t i = 1; i <= 3; ++i) requester->onDestination(peer(i));
    const std::vector<Sent> sent = node.take();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(datagram(19, wire(entry)), sent[0].bytes);

    node.deliver(datagram(20, raw(idOf(0x99)) + u8(9)), peer(1));  // another key
    node.deliver(datagram(20, raw(entry.serviceId)), peer(1));
    // 16 key bytes and one count byte make 17, so the 7 is read. The 16-byte answer before it and
    // the 18-byte one after it still acknowledge the entry, but with count 0.
    node.deliver(datagram(20, raw(entry.serviceId) + u8(7)), peer(2));
    node.deliver(datagram(20, raw(entry.serviceId) + u8(7) + "x"), peer(3));
    // The indexes run 0, 1, 2 over accepted answers. The answer for another key used none and left
    // peer 1 free to answer properly afterwards.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 0}, {7, 1}, {0, 2}};
    EXPECT_EQ(expected, acks.got);
    EXPECT_TRUE(requester->finished());
}

TEST(Requester, PoorlyAcknowledgedPublicationsAreMarkedForRepublishing)
{
    // Tries 0 to 4 acknowledgements out of 4 to find the limit: 0, 1 and 2 lead to republishing, 3
    // and 4 do not.
    for (int acknowledged = 0; acknowledged <= 4; ++acknowledged) {
        ProtocolNode node;
        ServicePublisher publisher(node.context);
        node.context.publisher = &publisher;
        Service entry;
        entry.serviceId = idOf(0x44);
        entry.descId = idOf(0x45);
        publisher.add(entry, false, 1.0, nullptr, 4);
        node.clock.advance(1001);
        publisher.doTask(1001);  // published: a requester starts (no explorer here)
        ASSERT_EQ(1u, publisher.published());
        // A non-zero publishTime means published; the end of a poorly acknowledged requester sets
        // it back to 0, which is what marked tests below.
        ASSERT_NE(0, publisher.publishedAt(0)->publishTime);

        // The publisher's requester waits for an explorer that is not
        // there; a second requester for the same entry, whose destinations
        // the test hands out, shows what an end does.
        ASSERT_EQ(1u, node.requesters->size());
        auto* requester = new PublishRequester(node.context, entry, nullptr, 4);
        requester->start();
        for (uint8_t i = 1; i <= 4; ++i) requester->onDestination(peer(i));
        for (int i = 1; i <= acknowledged; ++i) node.deliver(datagram(20, raw(entry.serviceId) + u8(1)), peer(uint8_t(i)));
        // With four acknowledgements the requester has finished by itself. With fewer, the
        // time-outs free the places but more destinations could still come, so it ends only once
        // told that there are none.
        if (acknowledged < 4) {
            node.step(30001);               // the others time out
            requester->noMoreDestinations();  // and the explorer has nothing more
        }
        EXPECT_TRUE(requester->finished()) << acknowledged;
        const bool marked = publisher.publishedAt(0)->publishTime == 0;
        EXPECT_EQ(acknowledged < 3, marked) << acknowledged;
        // The finished requester is cleared away while the publisher is still set in the context.
        // The pointer is reset after that, because publisher goes out of scope at the end of each
        // round.
        node.step(1);
        node.context.publisher = nullptr;
    }
}

TEST(Requester, EveryRequesterEndsWithinTwoMinutes)
{
    ProtocolNode node;
    Results results;
    auto* search = new SearchRequester(node.context, ServiceSearch("word"), &results, 2);
    search->start();
    search->onDestination(peer(1));
    // The target follows from the word, so a fresh ServiceSearch("word") gives the key that the
    // running search accepts.
    node.deliver(datagram(17, entryFrom(ServiceSearch("word").target, 1)), peer(1));
    // 119 steps of 1000 ms, then 999 and 1, reach 120000 ms exactly. Peer 1 times out long before
    // that and counts as done, but with a maximum of 2 the search keeps waiting.
    for (int i = 0; i < 119; ++i) node.step(1000);
    EXPECT_FALSE(search->finished());
    EXPECT_EQ(0, results.done);
    node.step(999);
    EXPECT_FALSE(search->finished());
    node.step(1);
    // From here on only the callback and the counts are read, not search itself. live() drops at
    // once, while size() needs one more step to reach 0.
    EXPECT_EQ(1, results.done);
    EXPECT_EQ(0u, node.requesters->live());
    node.step(1);
    EXPECT_EQ(0u, node.requesters->size());
}

TEST(Requester, EndsWhenTheExplorerHasNothingMoreAndNothingIsInFlight)
{
    ProtocolNode node;
    Results results;
    auto* search = new SearchRequester(node.context, ServiceSearch("word"), &results, 2);
    search->start();
    search->onDestination(peer(1));
    // Running out of destinations does not cut off a node already asked: the search ends with peer
    // 1's answer, and its result is still reported.
    search->noMoreDestinations();
    EXPECT_FALSE(search->finished());  // one still in flight
    node.deliver(datagram(18, raw(ServiceSearch("word").target) + u16(0) + u16(0)), peer(1));
    EXPECT_TRUE(search->finished());
    EXPECT_EQ(1, results.done);
    EXPECT_EQ(1u, results.ends.size());
}

TEST(Requester, AFixedNodeSearchAsksThatNodeAlone)
{
    ProtocolNode node;
    Results results;
    ServiceSearch search("word");
    search.start = 100;
    // This constructor takes the node in place of a maximum. start() sends the request itself,
    // with no onDestination() call.
    auto* requester = new SearchRequester(node.context, peer(9), search, &results);
    requester->start();
    const std::vector<Sent> sent = node.take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(peer(9).ip, sent[0].ip);
    // After the target and a zero byte come the start, set to 100 above, and the count, which is
    // 100 because the test leaves it alone.
    EXPECT_EQ(datagram(16, raw(search.target) + u8(0) + u16(100) + u16(100)), sent[0].bytes);
    EXPECT_EQ(1, requester->maxNodes());
}

TEST(Requester, NoNodeGetsMoreEntriesTakenThanTheSearchAskedFor)
{
    ProtocolNode node;
    Results results;
    ServiceSearch search("word");
    search.count = 3;
    auto* requester = new SearchRequester(node.context, search, &results, 2);
    requester->start();
    requester->onDestination(peer(1));
    requester->onDestination(peer(2));
    // The limit of 3 holds per node: three of these ten are taken, and peer 2's single entry still
    // gets in, which makes 4.
    for (uint8_t i = 0; i < 10; ++i) node.deliver(datagram(17, entryFrom(search.target, i)), peer(1));
    node.deliver(datagram(17, entryFrom(search.target, 50)), peer(2));
    EXPECT_EQ(4u, results.entries.size());
    // next = 3 of total = 10 claims more, but this node did send entries, so it counts as done and
    // is not black-listed.
    node.deliver(datagram(18, raw(search.target) + u16(3) + u16(10)), peer(1));
    EXPECT_EQ(1, requester->done());
    EXPECT_EQ(nullptr, node.blackList.findByAddress(peer(1).ip, peer(1).port));
}
