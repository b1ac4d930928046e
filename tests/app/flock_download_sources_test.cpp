// A download's source search in the DHT: when it is due by the number of
// sources it has, that it waits for the firewall verdict, that long pauses
// never wrap its counter, which entries name a source, and that what a
// search finds in a simulated network goes to the download that asked, and
// nowhere once that download's search is gone.
#include "ProtocolTestNode.h"
#include "RoutingTestKit.h"
#include "app/FlockDownloadSources.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "dht/requests/PublishRequester.h"
#include "dht/requests/Requester.h"
#include "dht/sim/SimulatedNetwork.h"
#include "share/records/FileMeta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace dhttest;

// The download's side: the locators its search found.
class RecordingSink : public FoundSourceSink {
public:
    void sourceFound(const char* locator) override { found.emplace_back(locator); }
    // Each locator once, sorted (several nodes may hold the same entry).
    std::vector<std::string> distinct() const
    {
        std::vector<std::string> out = found;
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
    std::vector<std::string> found;
};

FileMeta fileOf(const Hash128& hash) {
    FileMeta meta;
    meta.setHash(hash);
    return meta;
}

// A node with a few contacts, so that a search has somebody to ask.
struct SearchingNode : RoutingNode {
    SearchingNode() {
        for (uint32_t i = 0; i < 8; ++i) contacts->add(Node(idOf(uint8_t(0x10 + i)), hostIp(i), 5000 + i, 0));
    }
    // Searches started so far (each sends its first lookups at once).
    size_t searches() const { return requesters->size(); }
};

TEST(FlockDownloadSources, FirstTickSearchesOnceTheFirewallHasAVerdict) {
    const struct {
        FirewallState state;
        size_t searches;
    } cases[] = {{FirewallState::open, 1}, {FirewallState::firewalled, 1}, {FirewallState::unclear, 0}};
    for (const auto& c : cases) {
        SearchingNode node;
        node.context.firewall = c.state;
        RecordingSink sink;
        FlockDownloadSources sources(node.context, sink);
        sources.tick(fileOf(idOf(0x42, 7)), 0);
        EXPECT_EQ(node.searches(), c.searches) << int(c.state);
    }
}

TEST(FlockDownloadSources, SearchesSoonerTheFewerSourcesTheDownloadHas) {
    // Sources held -> ms from one search to the next.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 600000},  {1, 720000},  {2, 840000},  {3, 960000},
                                                   {4, 1080000}, {5, 1200000}, {6, 1200000}, {500, 1200000}};
    for (const auto& [sourceCount, interval] : cases) {
        SearchingNode node;
        RecordingSink sink;
        FlockDownloadSources sources(node.context, sink);
        const FileMeta file = fileOf(idOf(0x42, 7));
        sources.tick(file, sourceCount);
        ASSERT_EQ(node.searches(), 1u);

        // Passed in the steps a download ticks with.
        for (uint32_t passed = 0; passed + 601 <= interval - 1; passed += 601) sources.addElapsed(601);
        sources.addElapsed(int32_t((interval - 1) % 601));
        sources.tick(file, sourceCount);
        EXPECT_EQ(node.searches(), 1u) << sourceCount << " sources, 1 ms early";
        sources.addElapsed(1);
        sources.tick(file, sourceCount);
        EXPECT_EQ(node.searches(), 2u) << sourceCount << " sources, on time";
        // The time starts over with each search.
        sources.tick(file, sourceCount);
        EXPECT_EQ(node.searches(), 2u) << sourceCount << " sources";
    }
}

TEST(FlockDownloadSources, LongPausesStayDueAndSearchSoonMakesTheNextTickSearch) {
    SearchingNode node;
    RecordingSink sink;
    FlockDownloadSources sources(node.context, sink);
    const FileMeta file = fileOf(idOf(0x42, 7));
    sources.tick(file, 9);
    ASSERT_EQ(node.searches(), 1u);

    // A week of elapsed time in the largest steps there are: never wraps.
    for (int i = 0; i < 300; ++i) sources.addElapsed(INT_MAX);
    EXPECT_EQ(sources.sinceLastSearch(), FlockDownloadSources::kSearchInterval + 1);
    // Negative steps are no time at all.
    sources.addElapsed(-5);
    EXPECT_EQ(sources.sinceLastSearch(), FlockDownloadSources::kSearchInterval + 1);
    sources.tick(file, 9);
    EXPECT_EQ(node.searches(), 2u);

    sources.searchSoon();
    sources.tick(file, 9);
    EXPECT_EQ(node.searches(), 3u);

    // While the verdict is open again, nothing, however long it has been.
    node.context.firewall = FirewallState::unclear;
    sources.searchSoon();
    sources.tick(file, 0);
    EXPECT_EQ(node.searches(), 3u);
}

// A restarted client may reach its first source search before it knows any
// node: that search is not counted, and the first contact brings it on.
TEST(FlockDownloadSources, ASearchWithNobodyToAskStaysDueUntilTheFirstContact) {
    RoutingNode node;
    RecordingSink sink;
    FlockDownloadSources sources(node.context, sink);
    const FileMeta file = fileOf(idOf(0x42, 7));
    ContactList* table = node.context.contacts;

    // No routing table at all, then an empty one, for a minute of ticks.
    node.context.contacts = nullptr;
    sources.tick(file, 0);
    node.context.contacts = table;
    for (int i = 0; i < 100; ++i) {
        sources.addElapsed(601);
        sources.tick(file, 0);
    }
    EXPECT_EQ(node.requesters->size(), 0u);
    EXPECT_GT(sources.sinceLastSearch(), FlockDownloadSources::kSearchInterval - 1);

    table->add(Node(idOf(0x10), hostIp(1), 5001, 0));
    sources.tick(file, 0);
    EXPECT_EQ(node.requesters->size(), 1u);
    EXPECT_EQ(sources.sinceLastSearch(), 0u);
    // That one counts: the next waits its interval.
    sources.addElapsed(601);
    sources.tick(file, 0);
    EXPECT_EQ(node.requesters->size(), 1u);
}

TEST(FlockDownloadSources, OnlyAnEntryWithALocatorTextNamesASource)
{
    Service withText;
    withText.setOrAddTag("loc", "bcp://1.2.3.4:4662", TAG_STRING);
    Service none;
    Service empty;
    empty.setOrAddTag("loc", "", TAG_STRING);
    Service number;
    uint32_t seven = 7;
    number.setOrAddTag("loc", &seven, TAG_INT);
    Service otherTag;
    otherTag.setOrAddTag("loca", "bcp://1.2.3.4:4662", TAG_STRING);

    ASSERT_NE(FlockDownloadSources::locatorOf(withText), nullptr);
    EXPECT_STREQ(FlockDownloadSources::locatorOf(withText), "bcp://1.2.3.4:4662");
    for (const Service* entry : {&none, &empty, &number, &otherTag})
        EXPECT_EQ(FlockDownloadSources::locatorOf(*entry), nullptr);
}

// Three downloads search at once: two for one file on the same node, one for
// another file. The first is ended (its search object and sink destroyed)
// while its search still runs; the search lives on and its finds go nowhere.
// The others each get the locators of their own file, the entries without a
// locator text bringing nothing.
TEST(FlockDownloadSources, FindsGoToTheDownloadThatAskedAndALateFindOfAnEndedOneGoesNowhere)
{
    SimulatedNetwork net({60, 3, 0.0});
    net.settle();

    Hash128 shared;
    shared.randomize();
    Hash128 other;
    other.randomize();
    const std::vector<std::string> sharedLocators = {"bcp://10.0.0.1:4662", "bcp://10.0.0.2:5000"};
    const std::vector<std::string> otherLocators = {"bcp://10.0.0.3:4662"};
    uint32_t publisher = 10;
    auto publish = [&](const Hash128& file, const char* locator) {
        Service entry;
        entry.serviceId = file;
        entry.descId = net.node(publisher).context.ownId;
        if (locator) entry.setOrAddTag("loc", locator, TAG_STRING);
        (new PublishRequester(net.node(publisher++).context, entry, nullptr))->start();
    };
    for (const std::string& locator : sharedLocators) publish(shared, locator.c_str());
    for (const std::string& locator : otherLocators) publish(other, locator.c_str());
    publish(shared, nullptr);
    net.advance(60000);

    auto endedSink = std::make_unique<RecordingSink>();
    auto ended = std::make_unique<FlockDownloadSources>(net.node(40).context, *endedSink);
    RecordingSink sameFileSink;
    FlockDownloadSources sameFile(net.node(40).context, sameFileSink);
    RecordingSink otherFileSink;
    FlockDownloadSources otherFile(net.node(41).context, otherFileSink);

    const size_t before = net.node(40).requesters.live();
    ended->tick(fileOf(shared), 0);
    sameFile.tick(fileOf(shared), 0);
    otherFile.tick(fileOf(other), 0);
    ASSERT_EQ(net.node(40).requesters.live(), before + 2);
    ended.reset();
    endedSink.reset();
    EXPECT_EQ(net.node(40).requesters.live(), before + 2);

    for (int waited = 0; waited < 130 && (sameFileSink.distinct().size() < sharedLocators.size() ||
                                          otherFileSink.distinct().size() < otherLocators.size());
         ++waited)
        net.advance(1000);
    EXPECT_EQ(sameFileSink.distinct(), sharedLocators);
    EXPECT_EQ(otherFileSink.distinct(), otherLocators);
    // Every search runs to its end, the ended one's too, reporting to nobody.
    net.advance(Requester::kMaxLifeMs);
}

}  // namespace
